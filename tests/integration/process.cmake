# The Linux process system against real processes (a Node.js test server).
add_executable(process_test_launcher ${CMAKE_CURRENT_LIST_DIR}/process_test_launcher.cpp)
target_link_libraries(process_test_launcher PRIVATE pellix_host_linux PkgConfig::GLIB)

# The helper program of the child-process contract (tests/contract), which process_test instantiates.
add_executable(posix_child_helper ${PROJECT_SOURCE_DIR}/tests/contract/posix_child_helper.cpp)

add_executable(process_test ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/contract/linux_child_contract_test.cpp)
target_link_libraries(process_test PRIVATE pellix_host_linux PkgConfig::GLIB nlohmann_json::nlohmann_json
  GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(process_test PRIVATE
  PELLIX_TEST_NODE="${NODE_EXECUTABLE}"
  PELLIX_TEST_SERVER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/fixtures/test-server.js"
  PELLIX_TEST_LAUNCHER="$<TARGET_FILE:process_test_launcher>"
  PELLIX_CONTRACT_HELPER="$<TARGET_FILE:posix_child_helper>")
add_dependencies(process_test process_test_launcher posix_child_helper)
gtest_discover_tests(process_test PROPERTIES LABELS integration DISCOVERY_TIMEOUT 60)
