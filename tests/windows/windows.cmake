# Tests of the Windows build. CTest runs each Windows program under Wine (the toolchain's
# CMAKE_CROSSCOMPILING_EMULATOR) in one Wine prefix kept in the build folder, which the fixture
# wine_prefix creates once (about 10 s) before the first test that needs it.
set(PELLIX_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
# No prompt to install Mono or Gecko into a new prefix, and none of Wine's debug output.
set(PELLIX_WINE_ENVIRONMENT WINEPREFIX=${PELLIX_WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)

add_test(NAME wine_prefix COMMAND ${CMAKE_COMMAND} -E env ${PELLIX_WINE_ENVIRONMENT} wineboot --init)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 120 LABELS "unit;integration")

# One CTest test per Windows test program, run under Wine.
function(pellix_wine_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "LABELS;COMMAND")
  if(NOT arg_COMMAND)
    set(arg_COMMAND ${name})
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${arg_COMMAND})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${PELLIX_WINE_ENVIRONMENT}"
    LABELS "${arg_LABELS}" TIMEOUT ${arg_TIMEOUT})
endfunction()

# The core's unit tests on the simulated host, built for Windows: one process for all of them.
pellix_wine_test(unit_tests LABELS unit)

# The Windows host's parts against the real system: child processes, pipes and job objects (with the
# helper program), the main queue, WinHTTP against a server in the test program, the one-instance pipe,
# command-line quoting. One program, one Wine start.
add_executable(windows_child_helper ${CMAKE_CURRENT_LIST_DIR}/child_helper.cpp)
target_compile_definitions(windows_child_helper PRIVATE UNICODE _UNICODE)
add_executable(windows_host_tests ${CMAKE_CURRENT_LIST_DIR}/windows_host_test.cpp)
target_link_libraries(windows_host_tests PRIVATE pellix_host_windows GTest::gtest GTest::gmock GTest::gtest_main ws2_32)
# The test finds the helper beside itself.
add_dependencies(windows_host_tests windows_child_helper)
pellix_wine_test(windows_host_tests LABELS integration TIMEOUT 300)
