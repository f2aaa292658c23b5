# The writing engine: the model-server stand-in (a static library other tests
# may link), the engine's tests, and a benchmark that is built but not run as
# a test. Included from tests/CMakeLists.txt, which has found GTest and
# GoogleTest and defines velko_unit_test.

find_package(Threads REQUIRED)
add_library(velko_model_server STATIC ${CMAKE_CURRENT_LIST_DIR}/support/model_server.cpp)
target_include_directories(velko_model_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velko_model_server PUBLIC Threads::Threads)

velko_unit_test(engine_test
  ${CMAKE_CURRENT_LIST_DIR}/unit/engine_http_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit/engine_chat_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit/engine_models_test.cpp
)
target_link_libraries(engine_test PRIVATE velko_model_server)

# The app's model job (src/app/job.cpp) against the same stand-in.
velko_unit_test(job_test ${CMAKE_CURRENT_LIST_DIR}/integration/job_test.cpp)
target_link_libraries(job_test PRIVATE velko_model_server)

# Every reader of outside JSON text, the model server's replies among them.
velko_unit_test(strict_readers_test ${CMAKE_CURRENT_LIST_DIR}/integration/strict_readers_test.cpp)
target_link_libraries(strict_readers_test PRIVATE velko_model_server)

if(benchmark_FOUND)
  add_executable(engine_bench ${CMAKE_CURRENT_LIST_DIR}/bench/engine_bench.cpp)
  target_link_libraries(engine_bench PRIVATE velko_core velko_model_server benchmark::benchmark)
endif()
