# Installed layout under the prefix:
#   lib/pellix/pellix                                   the shell
#   lib/pellix/libpellix-session.so                     the modules it loads from its own folder: GIO (the
#   lib/pellix/libpellix-desktop-ui.so                  session bus, the browser); GTK and the tray when
#   lib/pellix/libpellix-http-curl.so                   there is a display; libcurl
#   lib/pellix/node -> PELLIX_NODE_RUNTIME              the machine's Node.js
#   lib/pellix/resources/app/dist/src/bin/desktop.js    the desktop server
#   bin/pellix -> ../lib/pellix/pellix
#   share/applications, share/icons, share/metainfo, share/dbus-1/services: desktop integration
#   share/locale/<language>/LC_MESSAGES/pellix.mo       the translations (lib/pellix/pellix finds them there)
# Installing runs nothing on the user's behalf: the desktop picks the files up by itself.
set(PELLIX_NODE_RUNTIME "/usr/bin/node" CACHE STRING "The Node.js runtime that installed bundles link to")
set(PELLIX_APP_ID "app.pellix.Pellix")

set(links_dir "${CMAKE_BINARY_DIR}/install-links")
file(MAKE_DIRECTORY "${links_dir}/bin")
file(CREATE_LINK "../lib/pellix/pellix" "${links_dir}/bin/pellix" SYMBOLIC)

# The desktop file and the AppStream file carry every language of po/: msgfmt writes the translations into
# the templates (their @VARIABLES@ stay as they are in every language), then configure_file fills them in.
# Changing a catalogue configures again.
set(PELLIX_BIN "pellix")
set(translated "${CMAKE_BINARY_DIR}/packaging/translated")
file(MAKE_DIRECTORY "${translated}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/po/LINGUAS)
foreach(language IN LISTS PELLIX_LANGUAGES)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/po/${language}.po)
endforeach()
execute_process(COMMAND ${PELLIX_MSGFMT} --desktop --template=${PROJECT_SOURCE_DIR}/packaging/${PELLIX_APP_ID}.desktop.in
  -d ${PROJECT_SOURCE_DIR}/po --output-file ${translated}/${PELLIX_APP_ID}.desktop COMMAND_ERROR_IS_FATAL ANY)
# msgfmt finds the AppStream rules by the file's name (*.metainfo.xml).
configure_file(packaging/${PELLIX_APP_ID}.metainfo.xml.in "${translated}/template/${PELLIX_APP_ID}.metainfo.xml" COPYONLY)
execute_process(COMMAND ${PELLIX_MSGFMT} --xml --template=${translated}/template/${PELLIX_APP_ID}.metainfo.xml
  -d ${PROJECT_SOURCE_DIR}/po --output-file ${translated}/${PELLIX_APP_ID}.metainfo.xml COMMAND_ERROR_IS_FATAL ANY)
configure_file("${translated}/${PELLIX_APP_ID}.desktop" "${CMAKE_BINARY_DIR}/packaging/${PELLIX_APP_ID}.desktop" @ONLY)
# A translated description names the link prefixes joined in its own language, as the program joins them
# (the catalogue's "%s, %s" and "%s or %s"); English keeps PELLIX_LINK_PREFIXES.
function(pellix_fill_in out pattern first second)
  string(FIND "${pattern}" "%s" at)
  string(SUBSTRING "${pattern}" 0 ${at} before)
  math(EXPR at "${at} + 2")
  string(SUBSTRING "${pattern}" ${at} -1 rest)
  string(FIND "${rest}" "%s" at)
  string(SUBSTRING "${rest}" 0 ${at} middle)
  math(EXPR at "${at} + 2")
  string(SUBSTRING "${rest}" ${at} -1 after)
  set(${out} "${before}${first}${middle}${second}${after}" PARENT_SCOPE)
endfunction()
file(READ "${translated}/${PELLIX_APP_ID}.metainfo.xml" metainfo)
foreach(language IN LISTS PELLIX_LANGUAGES)
  file(READ "${PROJECT_SOURCE_DIR}/po/${language}.po" catalogue)
  string(REGEX MATCH "msgid \"%s, %s\"\nmsgstr \"([^\"\n]*)\"" found "${catalogue}")
  set(comma "${CMAKE_MATCH_1}")
  string(REGEX MATCH "msgid \"%s or %s\"\nmsgstr \"([^\"\n]*)\"" found "${catalogue}")
  set(last_two "${CMAKE_MATCH_1}")
  if(NOT comma MATCHES "%s.*%s" OR NOT last_two MATCHES "%s.*%s")
    message(FATAL_ERROR "po/${language}.po: no translation of \"%s, %s\" or \"%s or %s\"")
  endif()
  set(joined "")
  set(count 0)
  foreach(scheme IN LISTS PELLIX_LINK_SCHEMES)
    math(EXPR count "${count} + 1")
    if(count EQUAL 1)
      set(joined "${scheme}://")
    elseif(count LESS PELLIX_LINK_SCHEME_COUNT)
      pellix_fill_in(joined "${comma}" "${joined}" "${scheme}://")
    else()
      pellix_fill_in(joined "${last_two}" "${joined}" "${scheme}://")
    endif()
  endforeach()
  string(REGEX REPLACE "(<p xml:lang=\"${language}\">[^<]*)@PELLIX_LINK_PREFIXES@" "\\1${joined}" metainfo
    "${metainfo}")
endforeach()
file(WRITE "${translated}/${PELLIX_APP_ID}.metainfo.xml" "${metainfo}")

install(TARGETS pellix RUNTIME DESTINATION lib/pellix)
install(TARGETS pellix-session pellix-desktop-ui pellix-http-curl LIBRARY DESTINATION lib/pellix)
# The node link is made when installing, for the prefix installed to. Within one top-level folder (the
# packages' /usr/lib/pellix/node to /usr/bin/node) it is relative, as Debian's policy asks. Anywhere else,
# and in the relocatable .tar.gz, it names the runtime by its absolute path.
install(CODE "
  set(node_target \"${PELLIX_NODE_RUNTIME}\")
  string(FIND \"\${node_target}\" \"\${CMAKE_INSTALL_PREFIX}/\" within_prefix)
  if(within_prefix EQUAL 0 AND NOT \"\$ENV{PELLIX_RELOCATABLE_PACKAGE}\")
    file(RELATIVE_PATH node_target \"\${CMAKE_INSTALL_PREFIX}/lib/pellix\" \"\${node_target}\")
  endif()
  file(MAKE_DIRECTORY \"${links_dir}/lib\")
  file(CREATE_LINK \"\${node_target}\" \"${links_dir}/lib/node\" SYMBOLIC)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/pellix\" TYPE FILE FILES \"${links_dir}/lib/node\")")
install(FILES demo/desktop.js DESTINATION lib/pellix/resources/app/dist/src/bin)
install(FILES "${links_dir}/bin/pellix" DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${CMAKE_BINARY_DIR}/packaging/${PELLIX_APP_ID}.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/${PELLIX_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(DIRECTORY "${PELLIX_LOCALE_DIR}/" DESTINATION ${CMAKE_INSTALL_DATADIR}/locale)
configure_file("${translated}/${PELLIX_APP_ID}.metainfo.xml" "${CMAKE_BINARY_DIR}/packaging/${PELLIX_APP_ID}.metainfo.xml"
  @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/packaging/${PELLIX_APP_ID}.metainfo.xml" DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The AppStream file keeps the history of releases, newest first; the newest is the version being built.
file(STRINGS packaging/${PELLIX_APP_ID}.metainfo.xml.in newest_release REGEX "<release " LIMIT_COUNT 1)
if(NOT newest_release MATCHES "version=\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "packaging/${PELLIX_APP_ID}.metainfo.xml.in: the newest <release> is not ${PROJECT_VERSION} "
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

# The copyright file in share/doc/pellix, in the .deb and the .rpm (cmake/CPackOptions.cmake names the
# package being made). Only the .deb: the changelog Debian asks for (compressed as Debian's tools do:
# gzip -9n), and the overrides file from which Debian's package checker reads the reasons for the findings
# it is told to accept.
# The changelog's date is the release's (SOURCE_DATE_EPOCH, which cpack sets: cmake/CPackOptions.cmake), so
# that it is the same whenever the package is made.
set(CPACK_PACKAGE_CONTACT "Pellix <support@pellix.app>")
install(CODE "
  if(\"\$ENV{PELLIX_PACKAGE_GENERATOR}\" MATCHES \"^(DEB|RPM)\$\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\" TYPE FILE
         FILES \"${PROJECT_SOURCE_DIR}/packaging/copyright\")
  endif()
  if(\"\$ENV{PELLIX_PACKAGE_GENERATOR}\" STREQUAL \"DEB\")
    string(TIMESTAMP changelog_date \"%a, %d %b %Y %H:%M:%S +0000\" UTC)
    file(WRITE \"${CMAKE_BINARY_DIR}/packaging/changelog\"
      \"pellix (${PROJECT_VERSION}) unstable; urgency=medium\\n\\n  * Pellix ${PROJECT_VERSION}.\\n\\n\"
      \" -- ${CPACK_PACKAGE_CONTACT}  \${changelog_date}\\n\")
    execute_process(COMMAND gzip -9nf \"${CMAKE_BINARY_DIR}/packaging/changelog\" -c
                    OUTPUT_FILE \"${CMAKE_BINARY_DIR}/packaging/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\" TYPE FILE
         FILES \"${CMAKE_BINARY_DIR}/packaging/changelog.gz\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\" TYPE FILE
         FILES \"${PROJECT_SOURCE_DIR}/packaging/pellix.lintian-overrides\" RENAME pellix)
  endif()")

# Packages: a .deb that uses Debian's Node.js, an .rpm that uses the distribution's nodejs, and a .tar.gz of
# the same tree. The program and its modules are stripped (cmake/CPackOptions.cmake); the .deb's debug
# information goes into its own package, pellix-dbgsym_<version>_<arch>.ddeb.
set(CPACK_PACKAGE_NAME "pellix")
set(CPACK_PACKAGE_VENDOR "Pellix")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop shell that runs the Pellix server and opens it in the browser")
set(CPACK_PACKAGE_DESCRIPTION "Pellix starts the Pellix desktop server with the system's Node.js and
opens its page in the default web browser. Links that start with
${PELLIX_LINK_PREFIXES} reach the running Pellix, and its tray menu opens the
page again or quits.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# rpmbuild makes the .rpm; without it (scripts/setup test installs it) cpack makes the other two.
find_program(PELLIX_RPMBUILD rpmbuild)
if(PELLIX_RPMBUILD)
  set(CPACK_GENERATOR "DEB;RPM;TGZ")
else()
  set(CPACK_GENERATOR "DEB;TGZ")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://pellix.app/")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# RPM's checker wants a capitalised summary without the package's name, and the description wrapped.
set(CPACK_RPM_PACKAGE_SUMMARY "Desktop shell that runs a local server and opens it in the web browser")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-proprietary")
# No /usr/lib/.build-id links: the files are stripped and no debug package goes with them, so the links
# would only be files that other packages' links can collide with. The package's build time is the release's
# (SOURCE_DATE_EPOCH), no file is stamped later than that, and no machine's name is written in it.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}\n%define _build_id_links none
%define use_source_date_epoch_as_buildtime 1\n%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible")
# The copyright file, as RPM marks a package's license text.
set(CPACK_RPM_USER_FILELIST "%license /usr/share/doc/pellix/copyright")
# Each catalogue marked with its language, so that an installation limited to some languages
# (%_install_langs) leaves the others out.
foreach(language IN LISTS PELLIX_LANGUAGES)
  list(APPEND CPACK_RPM_USER_FILELIST "%lang(${language}) /usr/share/locale/${language}/LC_MESSAGES/pellix.mo")
endforeach()
set(CPACK_RPM_PACKAGE_REQUIRES "nodejs")
set(CPACK_RPM_PACKAGE_URL "https://pellix.app/")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
# Folders that the distribution's own packages own; the .rpm lists only its own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/applications /usr/share/icons /usr/share/icons/hicolor /usr/share/icons/hicolor/scalable
  /usr/share/icons/hicolor/scalable/apps /usr/share/metainfo /usr/share/dbus-1 /usr/share/dbus-1/services
  /usr/share/locale)
foreach(language IN LISTS PELLIX_LANGUAGES)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/locale/${language}
    /usr/share/locale/${language}/LC_MESSAGES)
endforeach()
set(CPACK_PACKAGE_FILE_NAME "pellix-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/packages")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake")
# What cmake/CPackOptions.cmake and the scripts it names need at cpack time: the release tool
# (packaging/release.py: the release's time, the packages' normal form, their SBOMs and SHA256SUMS), and
# what the SBOM names besides the package's own files: the JSON library compiled in, and the Node.js that
# the `node` link leads to.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CPACK_PELLIX_PYTHON "${Python3_EXECUTABLE}")
set(CPACK_PELLIX_RELEASE_TOOL "${PROJECT_SOURCE_DIR}/packaging/release.py")
set(CPACK_PELLIX_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_PELLIX_VERSION "${PROJECT_VERSION}")
get_target_property(json_includes nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
find_file(PELLIX_JSON_HEADER nlohmann/json.hpp PATHS ${json_includes} NO_DEFAULT_PATH REQUIRED)
set(CPACK_PELLIX_STATIC_FILES "${PELLIX_JSON_HEADER}")
set(CPACK_PELLIX_RUNTIME_FILES "${PELLIX_NODE_RUNTIME}")
include(CPack)
