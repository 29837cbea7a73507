# The desktop entry and the AppStream metadata validate with the freedesktop tools.
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
find_program(APPSTREAMCLI appstreamcli REQUIRED)
add_test(NAME packaging.desktop_file_validates
  COMMAND ${DESKTOP_FILE_VALIDATE} "${CMAKE_BINARY_DIR}/packaging/app.pellix.Pellix.desktop")
add_test(NAME packaging.metainfo_validates
  COMMAND ${APPSTREAMCLI} validate --no-net "${PROJECT_SOURCE_DIR}/packaging/app.pellix.Pellix.metainfo.xml")
set_tests_properties(packaging.desktop_file_validates packaging.metainfo_validates PROPERTIES LABELS integration)
