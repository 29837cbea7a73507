# The server child's whole life with the real `pellix` binary and Node.js: a bundle in a temporary folder
# with the test server (fixtures/test-server.js) as the desktop server, on a private D-Bus session.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(PELLIX_SERVER_TEST ${CMAKE_CURRENT_LIST_DIR}/server_test.py)
set(PELLIX_SERVER_TEST_ENV "PELLIX_BINARY=$<TARGET_FILE:pellix>;PELLIX_NODE=${NODE_EXECUTABLE}")
foreach(group ChildStartTest QuitTest UnexpectedExitTest ShellKilledTest)
  add_test(NAME server.${group} COMMAND Python3::Interpreter ${PELLIX_SERVER_TEST} -v ${group})
  set_tests_properties(server.${group} PROPERTIES LABELS integration TIMEOUT 180 ENVIRONMENT "${PELLIX_SERVER_TEST_ENV}")
endforeach()
# With a private Xvfb display.
add_test(NAME server.DisplayEnvironmentTest COMMAND Python3::Interpreter ${PELLIX_SERVER_TEST} -v DisplayEnvironmentTest)
set_tests_properties(server.DisplayEnvironmentTest PROPERTIES
  LABELS "integration;gui" TIMEOUT 180 ENVIRONMENT "${PELLIX_SERVER_TEST_ENV}")
# Servers that ignore the end of their input, and servers whose helpers ignore SIGTERM: the shell waits
# its 5 s and its 2 s of grace for each.
foreach(group StopRequestTest ProcessTreeTest)
  add_test(NAME server.${group} COMMAND Python3::Interpreter ${PELLIX_SERVER_TEST} -v ${group})
  set_tests_properties(server.${group} PROPERTIES
    LABELS "integration;slow" TIMEOUT 180 ENVIRONMENT "${PELLIX_SERVER_TEST_ENV}")
endforeach()
