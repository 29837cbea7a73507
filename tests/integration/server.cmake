# The server child's whole life with the real `pellix` binary and Node.js: a bundle in a temporary folder
# with the test server (fixtures/test-server.js) as the desktop server, on a private D-Bus session. One
# CTest test per group of cases (server.QuitTest, ...); a display or the shell's 5 s wait for a server that
# ignores the end of its input show in the group's labels (gui, slow).
pellix_python_groups(server ${CMAKE_CURRENT_LIST_DIR}/server_test.py TIMEOUT 180
  ENVIRONMENT "PELLIX_BINARY=$<TARGET_FILE:pellix>;PELLIX_NODE=${NODE_EXECUTABLE}")
