# The Linux application platform: its main queue and command line on real GLib, and the real `pellix`
# binary as a desktop application on private D-Bus sessions (and, for the tray and the alert, a private
# Xvfb display).
add_executable(linux_host_test ${CMAKE_CURRENT_LIST_DIR}/linux_host_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/contract/linux_contract_test.cpp)
target_link_libraries(linux_host_test PRIVATE pellix_host_linux pellix_browser_launcher PkgConfig::GIO GTest::gtest GTest::gtest_main
  Threads::Threads)
gtest_discover_tests(linux_host_test TEST_PREFIX linux_host. PROPERTIES LABELS integration TIMEOUT 60 DISCOVERY_TIMEOUT 60)

# One CTest test per group of cases (app.QuitTest, ...); each case starts its own bus and bundle.
pellix_python_groups(app ${CMAKE_CURRENT_LIST_DIR}/app_test.py TIMEOUT 180
  ENVIRONMENT "PELLIX_BINARY=$<TARGET_FILE:pellix>")
