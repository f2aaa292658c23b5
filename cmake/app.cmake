# The desktop program: the core on Qt 6 (Widgets, WebEngine, WebChannel) and X11.
#
# Targets:
#   velko_gen_config  build-time tool: embeds config/velko.json and hashes the page scripts
#   velko_x11         the X11 system functions (src/desktop/x11, from cmake/x11.cmake)
#   velko_qt          the Qt layer (src/desktop/qt)
#   velko             the program (src/app/main.cpp)

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network WebEngineCore WebEngineWidgets WebChannel Quick QuickWidgets)
find_package(X11 REQUIRED)

set(VELKO_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(VELKO_QT_DIR ${PROJECT_SOURCE_DIR}/src/desktop/qt)

# The page files, compiled in. The scripts named by hash in the content
# security policy come in the order the policy lists them.
set(VELKO_PAGE_SCRIPTS
  ${VELKO_UI_DIR}/moxal-geometry.js
  ${VELKO_UI_DIR}/i18n.js
  ${VELKO_UI_DIR}/moxal.js
)
set(VELKO_PAGE_FILES
  ${VELKO_UI_DIR}/index.html
  ${VELKO_UI_DIR}/moxal.css
  ${VELKO_PAGE_SCRIPTS}
)

# The configuration header, generated from the files exactly as compiled in.
add_executable(velko_gen_config tools/gen_app_config.cpp)
target_link_libraries(velko_gen_config PRIVATE Qt6::Core)
set(VELKO_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(VELKO_CONFIG_HEADER ${VELKO_GENERATED_DIR}/velko/app_config_data.h)
add_custom_command(
  OUTPUT ${VELKO_CONFIG_HEADER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELKO_GENERATED_DIR}/velko
  COMMAND velko_gen_config ${VELKO_CONFIG_HEADER} ${PROJECT_SOURCE_DIR}/config/velko.json ${VELKO_PAGE_SCRIPTS}
  DEPENDS velko_gen_config ${PROJECT_SOURCE_DIR}/config/velko.json ${VELKO_PAGE_SCRIPTS}
  COMMENT "Embedding the application configuration and hashing the page scripts"
  VERBATIM
)

# The system functions: Windows' on Windows, X11's elsewhere.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/win32.cmake)
  set(VELKO_SYSTEM_TARGET velko_win32)
else()
  if(NOT TARGET velko_x11)
    include(${CMAKE_CURRENT_LIST_DIR}/x11.cmake)
  endif()
  set(VELKO_SYSTEM_TARGET velko_x11)
endif()

# The Qt layer: window, page, bridge, tray, single instance, the UI thread
# and run_program, which main() (src/app/main.cpp) calls.
add_library(velko_qt STATIC
  ${VELKO_QT_DIR}/program.cpp
  ${VELKO_QT_DIR}/app_config.cpp
  ${VELKO_QT_DIR}/app_window.cpp
  ${VELKO_QT_DIR}/bridge.cpp
  ${VELKO_QT_DIR}/page_scheme.cpp
  ${VELKO_QT_DIR}/qt_framework.cpp
  ${VELKO_QT_DIR}/web_engine_settings.cpp
  ${VELKO_QT_DIR}/screens.cpp
  ${VELKO_QT_DIR}/single_instance.cpp
  ${VELKO_QT_DIR}/startup_marks.cpp
  ${VELKO_QT_DIR}/termination.cpp
  ${VELKO_QT_DIR}/tray_icon.cpp
  ${VELKO_CONFIG_HEADER}
)
set_target_properties(velko_qt PROPERTIES AUTOMOC ON)
target_include_directories(velko_qt PRIVATE ${VELKO_GENERATED_DIR})
target_link_libraries(velko_qt
  PUBLIC velko_desktop
  PRIVATE Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::WebEngineCore Qt6::WebEngineWidgets Qt6::WebChannel
          Qt6::Quick Qt6::QuickWidgets)

# The program: main() with the app, on the Qt layer and the platform chosen
# above (the one place where it is chosen).
add_executable(velko ${PROJECT_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(velko PRIVATE velko_app velko_qt ${VELKO_SYSTEM_TARGET})

# Page files under ":/ui" (served by the page scheme), compressed; the bridge
# script under ":/velko" (injected, never served).
qt_add_resources(velko velko_page
  PREFIX /ui
  BASE ${VELKO_UI_DIR}
  FILES ${VELKO_PAGE_FILES}
  OPTIONS -compress 9 -threshold 0
)
qt_add_resources(velko velko_bridge
  PREFIX /velko
  BASE ${VELKO_QT_DIR}
  FILES ${VELKO_QT_DIR}/bridge.js
  OPTIONS -compress 9 -threshold 0
)
