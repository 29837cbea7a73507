# The libcurl HTTP client, and the shell's client that loads it, against an HTTP server that the test runs
# on 127.0.0.1.
add_executable(http_client_test ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp)
target_link_libraries(http_client_test PRIVATE
  pellix_http_curl pellix_host_linux pellix_json CURL::libcurl nlohmann_json::nlohmann_json
  GTest::gtest GTest::gtest_main PkgConfig::GLIB Threads::Threads)
gtest_discover_tests(http_client_test PROPERTIES LABELS integration TIMEOUT 60 DISCOVERY_TIMEOUT 60)
