# The whole program the way users and a hostile world run it, driven from Python: the assembled bundle
# with the demo server in Debian's Chromium (headless), the fault matrix against a misbehaving server
# (fixtures/fault-server.js), and bad input through every entry point.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(PELLIX_E2E_ENV "PELLIX_BINARY=$<TARGET_FILE:pellix>;PELLIX_NODE=${NODE_EXECUTABLE}")

# Chromium renders the page that the shell opens; the screenshots and DOMs stay in e2e/ for CI.
add_test(NAME e2e.browser COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/browser_test.py -v)
set_tests_properties(e2e.browser PROPERTIES LABELS "integration;slow;browser" TIMEOUT 300
  ENVIRONMENT "${PELLIX_E2E_ENV};PELLIX_BUNDLE=${PELLIX_BUNDLE_DIR};PELLIX_ARTIFACT_DIR=${CMAKE_BINARY_DIR}/e2e")

# The fault matrix, one CTest test per group of rows so that they run in parallel and carry their labels.
# PELLIX_FAULT_RUNS (seeded runs per random row) and PELLIX_FAULT_SEED pass through from the caller.
function(pellix_fault_group name rows labels)
  add_test(NAME faults.${name} COMMAND Python3::Interpreter ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fault_matrix_test.py -v)
  set_tests_properties(faults.${name} PROPERTIES LABELS "${labels}" TIMEOUT 600
    ENVIRONMENT "${PELLIX_E2E_ENV};PELLIX_FAULT_ROWS=${rows}")
endfunction()
pellix_fault_group(kills "kill-server-before-readiness,kill-server-around-readiness,kill-server-after-readiness,\
kill-server-during-link-request,kill-server-during-quit,kill-shell-at-random,kill-server-with-helpers" "integration")
pellix_fault_group(server "server-ignores-end-of-input,server-ignores-sigterm,server-ignores-end-of-input-and-sigterm,\
server-with-helpers,server-and-helpers-ignore-everything,\
flood-before-readiness,flood-after-readiness,banner-with-cr-lf" "integration;slow")
pellix_fault_group(http "http-500,http-reset" "integration")
pellix_fault_group(http_silent "http-never-answers" "integration;slow")
pellix_fault_group(links "ten-thousand-links-while-slow" "integration;slow")
pellix_fault_group(shell "shell-stdout-closed,shell-killed" "integration")

# Hostile links and random bytes through the command line, the D-Bus interface and the server's output.
add_test(NAME e2e.bad_input COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/bad_input_test.py -v)
set_tests_properties(e2e.bad_input PROPERTIES LABELS integration TIMEOUT 300 ENVIRONMENT "${PELLIX_E2E_ENV}")
