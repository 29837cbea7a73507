# Assembles a runnable bundle in the build tree:
#   bundle/Pellix/pellix                                   the shell (a copy: it finds its bundle through
#                                                          its own resolved path)
#   bundle/Pellix/libpellix-session.so,                    the modules the shell loads from its own folder
#   bundle/Pellix/libpellix-desktop-ui.so,                 (GIO: the session bus and the browser; GTK and
#   bundle/Pellix/libpellix-http-curl.so                   the tray; libcurl)
#   bundle/Pellix/node                                     a link to the machine's Node.js
#   bundle/Pellix/resources/app/dist/src/bin/desktop.js    the demo desktop server
#   bundle/Pellix/icons/hicolor/scalable/apps/             Pellix's icon, for the tray
#     app.pellix.Pellix.svg
#   bundle/Pellix/locale/<language>/LC_MESSAGES/pellix.mo  the translations
find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)
set(PELLIX_BUNDLE_DIR "${CMAKE_BINARY_DIR}/bundle/Pellix")
set(PELLIX_SERVER_SCRIPT "${CMAKE_SOURCE_DIR}/demo/desktop.js")
set(PELLIX_ICON "${CMAKE_SOURCE_DIR}/packaging/app.pellix.Pellix.svg")
set(PELLIX_BUNDLE_ICON "${PELLIX_BUNDLE_DIR}/icons/hicolor/scalable/apps/app.pellix.Pellix.svg")

add_custom_command(
  OUTPUT "${PELLIX_BUNDLE_DIR}/pellix" "${PELLIX_BUNDLE_DIR}/resources/app/dist/src/bin/desktop.js"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PELLIX_BUNDLE_DIR}/resources/app/dist/src/bin"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:pellix>" "${PELLIX_BUNDLE_DIR}/pellix"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:pellix-session>" "$<TARGET_FILE:pellix-desktop-ui>"
          "$<TARGET_FILE:pellix-http-curl>" "${PELLIX_BUNDLE_DIR}/"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${NODE_EXECUTABLE}" "${PELLIX_BUNDLE_DIR}/node"
  COMMAND ${CMAKE_COMMAND} -E copy "${PELLIX_SERVER_SCRIPT}" "${PELLIX_BUNDLE_DIR}/resources/app/dist/src/bin/desktop.js"
  DEPENDS pellix pellix-session pellix-desktop-ui pellix-http-curl "${PELLIX_SERVER_SCRIPT}"
  COMMENT "Assembling the Pellix bundle"
  VERBATIM)
# A file copied into the bundle, its folder made first.
function(pellix_bundle_file source destination)
  get_filename_component(folder "${destination}" DIRECTORY)
  add_custom_command(
    OUTPUT "${destination}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${folder}"
    COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${destination}"
    DEPENDS "${source}"
    VERBATIM)
endfunction()
pellix_bundle_file("${PELLIX_ICON}" "${PELLIX_BUNDLE_ICON}")
set(bundle_catalogues)
foreach(catalogue IN LISTS PELLIX_CATALOGUE_FILES)
  file(RELATIVE_PATH relative "${PELLIX_LOCALE_DIR}" "${catalogue}")
  pellix_bundle_file("${catalogue}" "${PELLIX_BUNDLE_DIR}/locale/${relative}")
  list(APPEND bundle_catalogues "${PELLIX_BUNDLE_DIR}/locale/${relative}")
endforeach()
add_custom_target(bundle ALL DEPENDS "${PELLIX_BUNDLE_DIR}/pellix" "${PELLIX_BUNDLE_DIR}/resources/app/dist/src/bin/desktop.js"
  "${PELLIX_BUNDLE_ICON}" ${bundle_catalogues})
