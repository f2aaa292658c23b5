# The system functions on X11: global shortcuts, key state, injected keys,
# the clipboard and its change counter, the active window.
find_package(Qt6 REQUIRED COMPONENTS Gui)
find_package(X11 REQUIRED)
if(NOT X11_Xtst_FOUND OR NOT X11_xcb_FOUND OR NOT X11_xcb_xfixes_FOUND)
  message(FATAL_ERROR "velko_x11 needs libXtst, libxcb and libxcb-xfixes (libxtst-dev, libxcb1-dev, libxcb-xfixes0-dev)")
endif()

add_library(velko_x11 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/shortcut_uses.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/x11/x11_clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/x11/x11_connections.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/x11/x11_copy_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/x11/x11_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/x11/x11_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/desktop/x11/x11_system.cpp
)
target_link_libraries(velko_x11
  PUBLIC velko_desktop Qt6::Gui
  PRIVATE X11::X11 X11::Xtst X11::xcb X11::xcb_xfixes)
