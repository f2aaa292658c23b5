# The system functions on X11: global shortcuts, key state, injected keys,
# the clipboard and its change counter, the active window and its process.
find_package(Qt6 REQUIRED COMPONENTS Gui)
find_package(X11 REQUIRED)
if(NOT X11_Xtst_FOUND OR NOT X11_xcb_FOUND OR NOT X11_xcb_xfixes_FOUND)
  message(FATAL_ERROR "velko_x11 needs libXtst, libxcb and libxcb-xfixes (libxtst-dev, libxcb1-dev, libxcb-xfixes0-dev)")
endif()

# Which process made a window: the X-Resource extension.
find_path(VELKO_XCB_RES_INCLUDE xcb/res.h)
find_library(VELKO_XCB_RES_LIB xcb-res)
if(NOT VELKO_XCB_RES_INCLUDE OR NOT VELKO_XCB_RES_LIB)
  message(FATAL_ERROR "velko_x11 needs libxcb-res (libxcb-res0-dev)")
endif()

add_library(velko_x11 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/shortcut_uses.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/x11/x11_clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/x11/x11_connections.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/x11/x11_copy_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/x11/x11_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/x11/x11_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/x11/x11_system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/x11/pty_master.cpp
)
target_include_directories(velko_x11 PRIVATE ${VELKO_XCB_RES_INCLUDE})
target_link_libraries(velko_x11
  PUBLIC velko_desktop Qt6::Gui
  PRIVATE X11::X11 X11::Xtst X11::xcb X11::xcb_xfixes ${VELKO_XCB_RES_LIB})
