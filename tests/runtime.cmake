# The task runtime's tests: once in the ordinary (or AddressSanitizer) build,
# and once more under ThreadSanitizer, built straight from the runtime's
# sources since ThreadSanitizer cannot be mixed with AddressSanitizer.

velko_unit_test(runtime_test unit/runtime_test.cpp)

if(NOT VELKO_SANITIZE)
  find_package(Threads REQUIRED)
  add_executable(runtime_tsan_test
    ${PROJECT_SOURCE_DIR}/src/runtime/cancel_token.cpp
    ${PROJECT_SOURCE_DIR}/src/runtime/pool.cpp
    ${PROJECT_SOURCE_DIR}/src/runtime/runtime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit/runtime_test.cpp
  )
  target_include_directories(runtime_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR})
  target_compile_options(runtime_tsan_test PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(runtime_tsan_test PRIVATE -fsanitize=thread)
  target_link_libraries(runtime_tsan_test PRIVATE GTest::gtest_main Threads::Threads)
  add_test(NAME runtime_tsan_test COMMAND runtime_tsan_test)
  set_tests_properties(runtime_tsan_test PROPERTIES
    LABELS nosan
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1"
    TIMEOUT 300
  )
endif()
