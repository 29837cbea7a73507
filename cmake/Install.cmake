# Installed layout under the prefix:
#   lib/pellix/pellix                                   the shell
#   lib/pellix/libpellix-desktop-ui.so                  the modules it loads from its own folder: GTK and
#   lib/pellix/libpellix-http-curl.so                   the tray when there is a display; libcurl
#   lib/pellix/node -> PELLIX_NODE_RUNTIME              the machine's Node.js
#   lib/pellix/resources/app/dist/src/bin/desktop.js    the desktop server
#   bin/pellix -> ../lib/pellix/pellix
#   share/applications, share/icons, share/metainfo, share/dbus-1/services: desktop integration
# Installing runs nothing on the user's behalf: the desktop picks the files up by itself.
set(PELLIX_NODE_RUNTIME "/usr/bin/node" CACHE STRING "The Node.js runtime that installed bundles link to")
set(PELLIX_APP_ID "app.pellix.Pellix")

set(links_dir "${CMAKE_BINARY_DIR}/install-links")
file(MAKE_DIRECTORY "${links_dir}/lib" "${links_dir}/bin")
file(CREATE_LINK "${PELLIX_NODE_RUNTIME}" "${links_dir}/lib/node" SYMBOLIC)
file(CREATE_LINK "../lib/pellix/pellix" "${links_dir}/bin/pellix" SYMBOLIC)

set(PELLIX_BIN "pellix")
configure_file(packaging/${PELLIX_APP_ID}.desktop.in "${CMAKE_BINARY_DIR}/packaging/${PELLIX_APP_ID}.desktop" @ONLY)

install(TARGETS pellix RUNTIME DESTINATION lib/pellix)
install(TARGETS pellix-desktop-ui pellix-http-curl LIBRARY DESTINATION lib/pellix)
install(FILES "${links_dir}/lib/node" DESTINATION lib/pellix)
install(FILES demo/desktop.js DESTINATION lib/pellix/resources/app/dist/src/bin)
install(FILES "${links_dir}/bin/pellix" DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${CMAKE_BINARY_DIR}/packaging/${PELLIX_APP_ID}.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/${PELLIX_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES packaging/${PELLIX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The AppStream file keeps the history of releases, newest first; the newest is the version being built.
file(STRINGS packaging/${PELLIX_APP_ID}.metainfo.xml newest_release REGEX "<release " LIMIT_COUNT 1)
if(NOT newest_release MATCHES "version=\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "packaging/${PELLIX_APP_ID}.metainfo.xml: the newest <release> is not ${PROJECT_VERSION} "
    "(the version in project()): ${newest_release}")
endif()
# The D-Bus service names the program by its absolute path, which is known only when installing
# (`cmake --install --prefix`, or /usr for the .deb): it is written then, for the prefix installed to.
# The .tar.gz is unpacked wherever the user likes, so its service finds `pellix` on the session's PATH
# (cmake/CPackOptions.cmake tells the install which package is being made).
set(service_template "${PROJECT_SOURCE_DIR}/packaging/${PELLIX_APP_ID}.service.in")
set(service_file "${CMAKE_BINARY_DIR}/packaging/installed/${PELLIX_APP_ID}.service")
install(CODE "
  if(\"\$ENV{PELLIX_RELOCATABLE_PACKAGE}\")
    set(PELLIX_BIN \"/usr/bin/env pellix\")
  else()
    set(PELLIX_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pellix\")
  endif()
  configure_file(\"${service_template}\" \"${service_file}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/dbus-1/services\" TYPE FILE
       FILES \"${service_file}\")")

# Packages: a .deb that uses Debian's Node.js, and a .tar.gz of the same tree.
set(CPACK_PACKAGE_NAME "pellix")
set(CPACK_PACKAGE_VENDOR "Pellix")
set(CPACK_PACKAGE_CONTACT "Pellix <support@pellix.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Pellix desktop shell: runs the Pellix server and opens it in the browser")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://pellix.app/")
set(CPACK_PACKAGE_FILE_NAME "pellix-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/packages")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake")
include(CPack)
