# The page of the Moxal window (ui/): its pure scripts (geometry and texts)
# under node's test runner, and the page itself in Debian's Chromium
# (/usr/bin/chromium, or VELKO_CHROMIUM) driven by playwright-core from
# tests/node/node_modules (npm ci in tests/node). Included from
# tests/CMakeLists.txt.

set(VELKO_PAGE_TESTS ${CMAKE_CURRENT_LIST_DIR}/page)

add_test(NAME page_scripts
         COMMAND ${VELKO_NODE_EXECUTABLE} --test ${VELKO_PAGE_TESTS}/geometry.test.mjs ${VELKO_PAGE_TESTS}/i18n.test.mjs)
set_tests_properties(page_scripts PROPERTIES
  LABELS "page;nosan"
  TIMEOUT 120)

# Screenshots of the radial menu and the three panels are kept in
# <build>/tests/page-output. Each file runs in its own node process with its
# own browser, the three side by side whatever the number of cores (node
# would run them one after the other on two).
add_test(NAME page_browser
         COMMAND ${VELKO_NODE_EXECUTABLE} --test --test-concurrency=3
                 ${VELKO_PAGE_TESTS}/radial.test.mjs ${VELKO_PAGE_TESTS}/panels.test.mjs ${VELKO_PAGE_TESTS}/fit.test.mjs)
set_tests_properties(page_browser PROPERTIES
  LABELS "page;nosan"
  ENVIRONMENT "VELKO_TEST_OUTPUT=${CMAKE_CURRENT_BINARY_DIR}/page-output"
  # About a minute on an idle machine, two on two cores beside eight busy
  # loops; the limit leaves room for a slower machine that also runs the
  # other suites.
  TIMEOUT 900)
