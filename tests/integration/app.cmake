# The Linux application platform: its main queue and command line on real GLib, and the real `pellix`
# binary as a desktop application on private D-Bus sessions (and, for the tray and the alert, a private
# Xvfb display).
add_executable(linux_host_test ${CMAKE_CURRENT_LIST_DIR}/linux_host_test.cpp)
target_link_libraries(linux_host_test PRIVATE pellix_host_linux PkgConfig::GLIB GTest::gtest GTest::gtest_main
  Threads::Threads)
gtest_discover_tests(linux_host_test TEST_PREFIX linux_host. PROPERTIES LABELS integration TIMEOUT 60 DISCOVERY_TIMEOUT 60)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(PELLIX_APP_TEST ${CMAKE_CURRENT_LIST_DIR}/app_test.py)
# One CTest test per group of cases; each case starts its own bus and bundle.
foreach(group CommandLineTest StartupFailureTest LoneInstanceTest RunningInstanceTest FirstLaunchWithLinksTest
              BrowserLaunchTest UnreadStandardOutputTest QuitTest)
  add_test(NAME app.${group} COMMAND Python3::Interpreter ${PELLIX_APP_TEST} -v ${group})
  set_tests_properties(app.${group} PROPERTIES
    LABELS integration TIMEOUT 180 ENVIRONMENT "PELLIX_BINARY=$<TARGET_FILE:pellix>")
endforeach()
foreach(group TrayTest AlertTest)
  add_test(NAME app.${group} COMMAND Python3::Interpreter ${PELLIX_APP_TEST} -v ${group})
  set_tests_properties(app.${group} PROPERTIES
    LABELS "integration;gui" TIMEOUT 180 ENVIRONMENT "PELLIX_BINARY=$<TARGET_FILE:pellix>")
endforeach()
