# The demo desktop server against its contract, with Node's own test runner.
add_test(NAME demo_server COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/demo_server_test.js)
set_tests_properties(demo_server PROPERTIES
  LABELS integration
  ENVIRONMENT "PELLIX_DEMO_SERVER=${PROJECT_SOURCE_DIR}/demo/desktop.js")
