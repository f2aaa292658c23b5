# Tests of the single-instance check (src/desktop/qt/single_instance.cpp) on
# real sockets, locks and folders. Run as root, they also squat as a second
# user that they create with useradd and remove; otherwise those tests skip.
if(TARGET velko)
  add_executable(single_instance_test
    ${CMAKE_CURRENT_LIST_DIR}/unit/single_instance_test.cpp
    ${VELKO_QT_DIR}/single_instance.cpp
  )
  target_include_directories(single_instance_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(single_instance_test PRIVATE Qt6::Core Qt6::Network GTest::gtest)
  gtest_discover_tests(single_instance_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "nosan;instance" TIMEOUT 60)
endif()
