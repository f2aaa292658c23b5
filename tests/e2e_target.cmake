# The editor the end-to-end tests copy from and paste into
# (tests/e2e/target_editor.cpp): a Qt Widgets program, built with the desktop
# program. Its path reaches the tests as VELKO_TARGET_EDITOR.
#
# Include this file after e2e.cmake, so that the test e2e.program exists.
if(TARGET Qt6::Widgets)
  add_executable(velko_target_editor ${CMAKE_CURRENT_LIST_DIR}/e2e/target_editor.cpp)
  target_link_libraries(velko_target_editor PRIVATE Qt6::Core Qt6::Gui Qt6::Widgets)

  if(TEST e2e.program)
    set_property(TEST e2e.program APPEND PROPERTY ENVIRONMENT "VELKO_TARGET_EDITOR=$<TARGET_FILE:velko_target_editor>")
  endif()
endif()
