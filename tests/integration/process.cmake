# The Linux process system against real processes (a Node.js test server).
add_executable(process_test_launcher ${CMAKE_CURRENT_LIST_DIR}/process_test_launcher.cpp)
target_link_libraries(process_test_launcher PRIVATE pellix_host_linux PkgConfig::GLIB)

add_executable(process_test ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp)
target_link_libraries(process_test PRIVATE pellix_host_linux PkgConfig::GLIB nlohmann_json::nlohmann_json
  GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(process_test PRIVATE
  PELLIX_TEST_NODE="${NODE_EXECUTABLE}"
  PELLIX_TEST_SERVER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/fixtures/test-server.js"
  PELLIX_TEST_LAUNCHER="$<TARGET_FILE:process_test_launcher>")
add_dependencies(process_test process_test_launcher)
gtest_discover_tests(process_test PROPERTIES LABELS integration DISCOVERY_TIMEOUT 60)
