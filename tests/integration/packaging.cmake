# The desktop entry and the AppStream metadata validate with the freedesktop tools.
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
find_program(APPSTREAMCLI appstreamcli REQUIRED)
add_test(NAME packaging.desktop_file_validates
  COMMAND ${DESKTOP_FILE_VALIDATE} "${CMAKE_BINARY_DIR}/packaging/app.pellix.Pellix.desktop")
add_test(NAME packaging.metainfo_validates
  COMMAND ${APPSTREAMCLI} validate --no-net "${PROJECT_BINARY_DIR}/packaging/app.pellix.Pellix.metainfo.xml")
set_tests_properties(packaging.desktop_file_validates packaging.metainfo_validates PROPERTIES LABELS integration)

# scripts/run configures without the tests and benchmarks (-DPELLIX_BUILD_TESTS=OFF -DPELLIX_BUILD_BENCH=OFF),
# on a machine that has only what building and running need (scripts/setup without a group): that
# configuration must not look for GoogleTest or Google Benchmark at all. A fresh folder each time, so that
# no earlier answer is cached.
add_test(NAME packaging.run_configuration_needs_no_test_packages
  COMMAND ${CMAKE_COMMAND} -S "${PROJECT_SOURCE_DIR}" -B "${CMAKE_BINARY_DIR}/run-configuration" -G Ninja --fresh
  -DPELLIX_BUILD_TESTS=OFF -DPELLIX_BUILD_BENCH=OFF
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
set_tests_properties(packaging.run_configuration_needs_no_test_packages PROPERTIES LABELS integration)

# The release tool's archives are the same bytes for trees that differ only by chance, and the SBOM check
# finds a package whose SBOM or checksums do not match it (tests/packaging/release_tool_test.py).
add_test(NAME packaging.release_tool COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/packaging/release_tool_test.py -v)
set_tests_properties(packaging.release_tool PROPERTIES LABELS integration TIMEOUT 300)
