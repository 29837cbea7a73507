# Tests of the Windows build. CTest runs each Windows program under Wine (the toolchain's
# CMAKE_CROSSCOMPILING_EMULATOR) in one Wine prefix kept in the build folder, which the fixture
# wine_prefix creates once (about 10 s) before the first test that needs it.
set(PELLIX_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
# No prompt to install Mono or Gecko into a new prefix, and none of Wine's debug output.
set(PELLIX_WINE_ENVIRONMENT WINEPREFIX=${PELLIX_WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)

set(PELLIX_MAKE_PREFIX ${CMAKE_CURRENT_LIST_DIR}/make_prefix.sh)
add_test(NAME wine_prefix COMMAND ${CMAKE_COMMAND} -E env ${PELLIX_WINE_ENVIRONMENT} sh ${PELLIX_MAKE_PREFIX})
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
# command-line quoting, and the contracts every host keeps (tests/contract). One program, one Wine start.
add_executable(windows_child_helper ${CMAKE_CURRENT_LIST_DIR}/child_helper.cpp)
target_compile_definitions(windows_child_helper PRIVATE UNICODE _UNICODE)
# It names the instance's pipe as Pellix does.
target_link_libraries(windows_child_helper PRIVATE pellix_host_windows)
add_executable(windows_host_tests ${CMAKE_CURRENT_LIST_DIR}/windows_host_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/contract/windows_contract_test.cpp)
target_link_libraries(windows_host_tests PRIVATE pellix_host_windows GTest::gtest GTest::gmock GTest::gtest_main ws2_32)
# The test finds the helper beside itself.
add_dependencies(windows_host_tests windows_child_helper)
pellix_wine_test(windows_host_tests LABELS integration TIMEOUT 300)

# The same program's language case again, with a German user language: Wine takes it from LC_ALL, for which
# the fixture compiles the German locale into the build folder (LOCPATH), so the machine needs none installed.
set(PELLIX_TEST_LOCALES ${CMAKE_BINARY_DIR}/locales)
add_test(NAME german_locale COMMAND sh -c "mkdir -p \"$1\" && localedef -i de_DE -f UTF-8 \"$1/de_DE.UTF-8\"" sh
  ${PELLIX_TEST_LOCALES})
set_tests_properties(german_locale PROPERTIES FIXTURES_SETUP german_locale LABELS integration)
add_test(NAME windows_host_tests.german_user_language
  COMMAND windows_host_tests --gtest_filter=UserLanguage.*)
set_tests_properties(windows_host_tests.german_user_language PROPERTIES FIXTURES_REQUIRED "wine;german_locale"
  ENVIRONMENT "${PELLIX_WINE_ENVIRONMENT};LOCPATH=${PELLIX_TEST_LOCALES};LC_ALL=de_DE.UTF-8;PELLIX_TEST_LANGUAGE=de"
  LABELS integration TIMEOUT 120)

# The stand-in for the desktop server, for the cases that need a server that misbehaves on purpose, and a
# bundle laid out as an installed Pellix: pellix.exe and pellix.com, the stand-in as node.exe beside them, and a
# server script.
add_executable(windows_stand_in_server ${CMAKE_CURRENT_LIST_DIR}/stand_in_server.cpp)
target_compile_definitions(windows_stand_in_server PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN)
target_link_libraries(windows_stand_in_server PRIVATE ws2_32 Threads::Threads)
target_link_options(windows_stand_in_server PRIVATE -municode)

set(PELLIX_WINDOWS_TEST_BUNDLE ${CMAKE_BINARY_DIR}/test-bundle/Pellix)
set(PELLIX_WINDOWS_TEST_SCRIPT ${PELLIX_WINDOWS_TEST_BUNDLE}/resources/app/dist/src/bin/desktop.js)
add_custom_command(
  OUTPUT ${PELLIX_WINDOWS_TEST_BUNDLE}/pellix.exe ${PELLIX_WINDOWS_TEST_BUNDLE}/pellix.com
    ${PELLIX_WINDOWS_TEST_BUNDLE}/node.exe ${PELLIX_WINDOWS_TEST_SCRIPT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PELLIX_WINDOWS_TEST_BUNDLE}/resources/app/dist/src/bin
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:pellix> ${PELLIX_WINDOWS_TEST_BUNDLE}/pellix.exe
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:pellix_console_companion> ${PELLIX_WINDOWS_TEST_BUNDLE}/pellix.com
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:windows_stand_in_server> ${PELLIX_WINDOWS_TEST_BUNDLE}/node.exe
  COMMAND ${CMAKE_COMMAND} -E echo "// The stand-in server takes this path and reads nothing from it."
          > ${PELLIX_WINDOWS_TEST_SCRIPT}
  DEPENDS pellix pellix_console_companion windows_stand_in_server
  COMMENT "Assembling the Windows test bundle"
  VERBATIM)
add_custom_target(windows_test_bundle ALL DEPENDS ${PELLIX_WINDOWS_TEST_BUNDLE}/pellix.exe
  ${PELLIX_WINDOWS_TEST_BUNDLE}/pellix.com
  ${PELLIX_WINDOWS_TEST_BUNDLE}/node.exe ${PELLIX_WINDOWS_TEST_SCRIPT})

# The release build's bundle and packages (the windows-release preset, built before these tests: scripts/test
# does): the end-to-end tests run its real node.exe on the demo server, and install its installer.
include(${PROJECT_SOURCE_DIR}/packaging/windows/node_runtime.cmake)
set(PELLIX_WINDOWS_RELEASE_DIR ${PROJECT_SOURCE_DIR}/build/windows-release CACHE PATH
    "Build folder of the windows-release preset, whose bundle and packages the end-to-end tests use")
set(PELLIX_WINDOWS_ZIP ${PELLIX_WINDOWS_RELEASE_DIR}/packages/pellix-${PROJECT_VERSION}-windows-x64.zip)
set(PELLIX_WINDOWS_SETUP ${PELLIX_WINDOWS_RELEASE_DIR}/packages/pellix-${PROJECT_VERSION}-windows-x64-setup.exe)
set(PELLIX_WINDOWS_MSI ${PELLIX_WINDOWS_RELEASE_DIR}/packages/pellix-${PROJECT_VERSION}-windows-x64.msi)
set(PELLIX_WINDOWS_WINGET ${PELLIX_WINDOWS_RELEASE_DIR}/packages/pellix-${PROJECT_VERSION}.winget.yaml)

# pellix.exe end to end under Wine, driven from the Linux side: one test per group of the script, each a few
# Wine process starts, registered as the Linux scripts' groups are (pellix_python_groups).
#
# Groups labelled gui run in a prefix of their own: Wine draws every window of a prefix through one desktop
# process, started with the display of the program that needed it first, and a desktop started by a test
# without a display would keep the alert off the test's Xvfb display.
set(PELLIX_WINE_GUI_ENVIRONMENT WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix-gui WINEDEBUG=-all
  WINEDLLOVERRIDES=mscoree,mshtml=)
add_test(NAME wine_prefix_gui COMMAND ${CMAKE_COMMAND} -E env ${PELLIX_WINE_GUI_ENVIRONMENT} sh ${PELLIX_MAKE_PREFIX})
set_tests_properties(wine_prefix_gui PROPERTIES FIXTURES_SETUP wine_gui TIMEOUT 120 LABELS "integration;gui")
# One group at a time, in either prefix: each ends the processes of the test bundles when it is done.
pellix_python_groups(windows_e2e ${CMAKE_CURRENT_LIST_DIR}/e2e_test.py TIMEOUT 180 RESOURCE_LOCK pellix_windows_e2e
  ENVIRONMENT ${PELLIX_WINE_ENVIRONMENT} PELLIX_WINDOWS_BUNDLE=${PELLIX_WINDOWS_RELEASE_DIR}/bundle/Pellix
    PELLIX_WINDOWS_STAND_IN_BUNDLE=${PELLIX_WINDOWS_TEST_BUNDLE}
    PELLIX_E2E_WORK=${CMAKE_BINARY_DIR}/e2e PELLIX_WINDOWS_HELPER=$<TARGET_FILE:windows_child_helper>
    PELLIX_WINDOWS_ZIP=${PELLIX_WINDOWS_ZIP} PELLIX_WINDOWS_SETUP=${PELLIX_WINDOWS_SETUP}
    PELLIX_WINDOWS_MSI=${PELLIX_WINDOWS_MSI} PELLIX_WINDOWS_WINGET=${PELLIX_WINDOWS_WINGET}
    PELLIX_WINDOWS_MAKE_PREFIX=${PELLIX_MAKE_PREFIX} PELLIX_VERSION=${PROJECT_VERSION}
    PELLIX_NODE_VERSION=${PELLIX_NODE_WINDOWS_VERSION} PELLIX_DEMO_SERVER=${PROJECT_SOURCE_DIR}/demo/desktop.js
  GUI_ENVIRONMENT ${PELLIX_WINE_GUI_ENVIRONMENT}
  FIXTURES wine GUI_FIXTURES wine_gui)
