# End-to-end tests of the desktop program on its own Xvfb display (node's
# test runner; the DevTools client takes `ws` from tests/node). They skip,
# saying so, when Xvfb, trayer, xdotool or xwininfo is missing, except under
# CI (CI set), where they fail.
if(TARGET velko)
  file(GLOB VELKO_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/e2e/*.test.mjs)
  add_test(NAME e2e.program COMMAND ${VELKO_NODE_EXECUTABLE} --test ${VELKO_E2E_TESTS})
  set_tests_properties(e2e.program PROPERTIES
    ENVIRONMENT "VELKO_BIN=$<TARGET_FILE:velko>;VELKO_UI_DIR=${CMAKE_CURRENT_LIST_DIR}/../ui"
    LABELS "nosan;e2e"
    # Alone: the real desktop's timings should not depend on the other suites.
    RUN_SERIAL TRUE
    # On two cores node runs the files one after the other: the focus rounds
    # alone take over two minutes there, and the whole suite took 647 s on a
    # busy two-core machine. Each file's suites have a limit of their own,
    # which names the test that hangs; this one only has to hold for the
    # slowest machine, with room to spare.
    TIMEOUT 1800
  )
endif()
