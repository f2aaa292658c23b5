# The URL parser's tests: GoogleTest cases, and a differential run of the
# url_probe program against the whatwg-url npm package (tests/node).
# Included from tests/CMakeLists.txt, which has found GTest and GoogleTest.

add_executable(url_test unit/url_test.cpp)
target_link_libraries(url_test PRIVATE velko_common GTest::gtest_main)
gtest_discover_tests(url_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)

# Kept in <build>/tests/unit so that the node test finds it without VELKO_URL_PROBE.
add_executable(url_probe unit/url_probe.cpp)
target_link_libraries(url_probe PRIVATE velko_common nlohmann_json::nlohmann_json)
set_target_properties(url_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/unit)

add_test(NAME url_differential
         COMMAND ${VELKO_NODE_EXECUTABLE} --test ${CMAKE_CURRENT_SOURCE_DIR}/node/url-differential.test.mjs)
set_tests_properties(url_differential PROPERTIES
  ENVIRONMENT "VELKO_URL_PROBE=$<TARGET_FILE:url_probe>"
  LABELS differential
  TIMEOUT 300)
