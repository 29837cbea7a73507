# `cmake --install` of this build into a temporary prefix, then the installed Pellix as the pellix://
# handler of a private desktop session (xdg-mime, gio open, D-Bus activation) with the demo server.
# Installs from one build dir write the same files in it, so these tests never run at the same time.
pellix_python_groups(install ${CMAKE_CURRENT_LIST_DIR}/install_test.py TIMEOUT 180 RESOURCE_LOCK pellix_install
  ENVIRONMENT "PELLIX_BUILD_DIR=${CMAKE_BINARY_DIR};CMAKE_COMMAND=${CMAKE_COMMAND}")
