# The whole program the way users and a hostile world run it, driven from Python: the assembled bundle
# with the demo server in Debian's Chromium (headless), the fault matrix against a misbehaving server
# (fixtures/fault-server.js), and bad input through every entry point.
set(PELLIX_E2E_ENV "PELLIX_BINARY=$<TARGET_FILE:pellix>;PELLIX_NODE=${NODE_EXECUTABLE}")

# Chromium renders the page that the shell opens; the screenshots and DOMs stay in e2e/ for CI.
add_test(NAME e2e.browser COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/browser_test.py -v)
set_tests_properties(e2e.browser PROPERTIES LABELS "integration;slow;browser" TIMEOUT 300
  ENVIRONMENT "${PELLIX_E2E_ENV};PELLIX_BUNDLE=${PELLIX_BUNDLE_DIR};PELLIX_ARTIFACT_DIR=${CMAKE_BINARY_DIR}/e2e")

# The fault matrix, one CTest test per group of rows (faults.kills, ...; the script's GROUPS) so that they
# run in parallel and carry their labels. PELLIX_FAULT_RUNS (seeded runs per random row) and
# PELLIX_FAULT_SEED pass through from the caller.
pellix_python_groups(faults ${CMAKE_CURRENT_LIST_DIR}/fault_matrix_test.py TIMEOUT 600
  GROUP_ENVIRONMENT PELLIX_FAULT_GROUP ENVIRONMENT "${PELLIX_E2E_ENV}")

# Hostile links and random bytes through the command line, the D-Bus interface and the server's output.
add_test(NAME e2e.bad_input COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/bad_input_test.py -v)
set_tests_properties(e2e.bad_input PROPERTIES LABELS integration TIMEOUT 300 ENVIRONMENT "${PELLIX_E2E_ENV}")
