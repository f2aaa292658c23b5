# The learning notebook: unit tests, and a benchmark that is built but not run
# as a test.

velko_unit_test(learning_test
  ${CMAKE_CURRENT_LIST_DIR}/unit/learning_notebook_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit/learning_observation_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit/learning_cards_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unit/learning_commands_test.cpp
)

if(benchmark_FOUND)
  add_executable(learning_bench ${CMAKE_CURRENT_LIST_DIR}/bench/learning_bench.cpp)
  target_include_directories(learning_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(learning_bench PRIVATE velko_core benchmark::benchmark)
endif()
