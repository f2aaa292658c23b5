# The soak test: thousands of sessions on the fake desktop with the real
# runtime, HTTP client and the model-server stand-in. Once in the ordinary (or
# AddressSanitizer) build, and once more, shorter, under ThreadSanitizer,
# built straight from the core's sources since ThreadSanitizer cannot be
# mixed with AddressSanitizer. Included from tests/CMakeLists.txt after
# engine.cmake (for velko_model_server).
#
# VELKO_SOAK_SESSIONS scales the run (default 2000 sessions, about 20 s in a
# Debug build); VELKO_SOAK_SEED repeats one.

velko_unit_test(soak_test ${CMAKE_CURRENT_LIST_DIR}/integration/soak_test.cpp)
target_link_libraries(soak_test PRIVATE velko_model_server)

if(NOT VELKO_SANITIZE)
  find_package(Threads REQUIRED)
  set(velko_core_sources)
  foreach(folder_target velko_common velko_runtime velko_engine velko_learning velko_app)
    get_target_property(folder_sources ${folder_target} SOURCES)
    list(TRANSFORM folder_sources PREPEND ${PROJECT_SOURCE_DIR}/)
    list(APPEND velko_core_sources ${folder_sources})
  endforeach()
  add_executable(soak_tsan_test
    ${velko_core_sources}
    ${PROJECT_SOURCE_DIR}/src/desktop/fake/fake_desktop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/model_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/integration/soak_test.cpp
  )
  target_include_directories(soak_tsan_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR})
  # -O1 under ThreadSanitizer makes GCC 12 see a maybe-uninitialized optional in
  # capture.cpp that is not there.
  target_compile_options(soak_tsan_test PRIVATE -fsanitize=thread -O1 -g -Wno-maybe-uninitialized)
  target_link_options(soak_tsan_test PRIVATE -fsanitize=thread)
  target_link_libraries(soak_tsan_test PRIVATE
    GTest::gtest_main nlohmann_json::nlohmann_json ICU::uc ICU::i18n CURL::libcurl Threads::Threads)
  add_test(NAME soak_tsan_test COMMAND soak_tsan_test)
  set_tests_properties(soak_tsan_test PROPERTIES
    LABELS nosan
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1;VELKO_SOAK_SESSIONS=300"
    TIMEOUT 600
  )
endif()
