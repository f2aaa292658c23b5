# Tests of the X11 system functions. The system test starts its own Xvfb (and
# openbox for one test) and drives it with xdotool and xclip: packages xvfb,
# xdotool, xclip, openbox, and for the clipboard tests tk (wish) and parcellite.
#
# gtest_add_tests (tests read from the sources at configure time) rather than
# gtest_discover_tests: only the former keeps a list of labels intact.
if(TARGET velko_x11)
  add_executable(x11_keys_test ${CMAKE_CURRENT_LIST_DIR}/x11/x11_keys_test.cpp)
  target_link_libraries(x11_keys_test PRIVATE velko_x11 GTest::gtest_main)
  gtest_add_tests(TARGET x11_keys_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11/x11_keys_test.cpp
    TEST_LIST x11_keys_tests)
  set_tests_properties(${x11_keys_tests} PROPERTIES LABELS "nosan;x11")

  # A stand-in clipboard manager, run by the system test. It is written with
  # Xlib and its XFixes library, apart from the product's xcb code.
  if(NOT X11_Xfixes_FOUND)
    message(FATAL_ERROR "the stand-in clipboard manager needs libXfixes (libxfixes-dev)")
  endif()
  add_executable(x11_clipboard_manager ${CMAKE_CURRENT_LIST_DIR}/x11/clipboard_manager.cpp)
  target_link_libraries(x11_clipboard_manager PRIVATE X11::X11 X11::Xfixes)
  # A stand-in terminal that no list of names knows, in a process of its own.
  add_executable(x11_terminal_stand_in ${CMAKE_CURRENT_LIST_DIR}/x11/terminal_stand_in.cpp)
  target_link_libraries(x11_terminal_stand_in PRIVATE X11::X11)

  # The cost of telling a terminal by its process (scripts/bench runs it).
  add_executable(terminal_check_bench ${CMAKE_CURRENT_LIST_DIR}/bench/terminal_check_bench.cpp)
  target_link_libraries(terminal_check_bench PRIVATE velko_x11)

  add_executable(x11_system_test
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_system_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_test_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_test_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x11/x11_test_support.cpp
  )
  target_include_directories(x11_system_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/x11 ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(x11_system_test PRIVATE
    VELKO_CLIPBOARD_MANAGER="$<TARGET_FILE:x11_clipboard_manager>"
    VELKO_TERMINAL_STAND_IN="$<TARGET_FILE:x11_terminal_stand_in>")
  add_dependencies(x11_system_test x11_clipboard_manager x11_terminal_stand_in)
  target_link_libraries(x11_system_test PRIVATE velko_x11 velko_app Qt6::Gui X11::X11 X11::Xtst GTest::gtest)
  # Each test runs in a process of its own, on an Xvfb of its own.
  gtest_add_tests(TARGET x11_system_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11/x11_system_test.cpp
    TEST_LIST x11_system_tests)
  set_tests_properties(${x11_system_tests} PROPERTIES LABELS "nosan;x11" TIMEOUT 120)
endif()
