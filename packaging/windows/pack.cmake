# Packs the Windows bundle into the ZIP, the per-user installer (pellix.nsi) and the per-machine MSI
# (pellix.wxs), each with its SPDX SBOM, writes the winget manifest and the packages folder's SHA256SUMS:
#   cmake -DSETTINGS=<build>/pack-settings.cmake [-DNAME=VALUE...] -P pack.cmake
# SETTINGS (written by packaging/windows/packages.cmake) names every input; a -D given here wins over it
# (tests/packaging/sign_check.sh packs a signed copy elsewhere this way). Every package is the same bytes
# from every build of the same commit, when it is not signed:
#   - the bundle is copied, in the order of its names, into a fresh folder whose files and folders all get
#     the release's time (SOURCE_DATE_EPOCH, else the last commit's: packaging/release.py epoch), which the
#     installers keep for each file they install;
#   - the ZIP is written by packaging/release.py zip: entries sorted, stamped with that time in UTC, no
#     owner or Unix mode;
#   - the MSI's GUIDs are name-based (UUID version 5: the product code and package code of the product and
#     version, each component's of its path), and wixl runs on a clock stopped at the release's time, which
#     its summary information keeps as the times it was made and saved;
#   - the SBOMs name each file, the Node.js runtime at its pinned version and SHA-512, and the libraries
#     compiled or linked into pellix.exe (this machine's Debian packages of the cross compiler's runtime and
#     the JSON library, at the versions installed now).
# With SIGN_CERT, pellix.exe and pellix.com (before they are packed), the uninstaller and setup.exe (as
# makensis writes them) and the MSI are signed with Authenticode (packaging/release.py sign).
if(SETTINGS)
  include("${SETTINGS}")
endif()
set(ZIP "${PACKAGES_DIR}/pellix-${VERSION}-windows-x64.zip")
set(SETUP "${PACKAGES_DIR}/pellix-${VERSION}-windows-x64-setup.exe")
set(MSI "${PACKAGES_DIR}/pellix-${VERSION}-windows-x64.msi")
set(WINGET "${PACKAGES_DIR}/pellix-${VERSION}.winget.yaml")

set(release "${PYTHON}" "${RELEASE_TOOL}")
execute_process(COMMAND ${release} epoch "${SOURCE_DIR}" OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")

set(sign "")
if(SIGN_CERT)
  set(sign ${release} sign --cert "${SIGN_CERT}")
  if(SIGN_KEY)
    list(APPEND sign --key "${SIGN_KEY}")
  endif()
  if(SIGN_PASSWORD_FILE)
    list(APPEND sign --password-file "${SIGN_PASSWORD_FILE}")
  endif()
  if(TIMESTAMP_URL)
    list(APPEND sign --timestamp-url "${TIMESTAMP_URL}")
  endif()
endif()

set(staged "${STAGING_DIR}/Pellix")
file(REMOVE_RECURSE "${STAGING_DIR}")
file(MAKE_DIRECTORY "${staged}")
file(GLOB_RECURSE bundle_files RELATIVE "${BUNDLE_DIR}" "${BUNDLE_DIR}/*")
list(SORT bundle_files)
foreach(file IN LISTS bundle_files)
  get_filename_component(folder "${staged}/${file}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${BUNDLE_DIR}/${file}" "${staged}/${file}")
endforeach()
if(sign)
  execute_process(COMMAND ${sign} "${staged}/pellix.exe" "${staged}/pellix.com" COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${release} normalise "${STAGING_DIR}" --epoch "${epoch}" COMMAND_ERROR_IS_FATAL ANY)

file(MAKE_DIRECTORY "${PACKAGES_DIR}")
file(REMOVE "${ZIP}" "${SETUP}" "${MSI}" "${WINGET}")
execute_process(COMMAND ${release} zip "${staged}" "${ZIP}" --epoch "${epoch}" COMMAND_ERROR_IS_FATAL ANY)

# The script is UTF-8 (its translated texts), whatever the locale of the build.
set(nsis_options -DBUNDLE_DIR=${staged} -DOUTFILE=${SETUP} -DVERSION=${VERSION} -DPUBLISHER=${PUBLISHER}
    -DICON=${ICON} -DAPP_USER_MODEL_ID=${APP_USER_MODEL_ID} -DLINK_SCHEMES=${LINK_SCHEMES}
    -DLANGUAGES=${INSTALLER_LANGUAGES})
if(sign)
  # makensis runs the command on the uninstaller and the installer it has written, with %1 for the file.
  list(JOIN sign "\" \"" sign_command)
  list(APPEND nsis_options "-DSIGN_COMMAND=\"${sign_command}\" \"%1\"")
endif()
execute_process(COMMAND "${MAKENSIS}" -V2 -INPUTCHARSET UTF8 ${nsis_options} "${NSIS_SCRIPT}" COMMAND_ERROR_IS_FATAL ANY)

# The MSI. Its product code changes with each version (a later version is a major upgrade of an earlier one),
# its upgrade code never.
string(UUID product_code NAMESPACE ${MSI_NAMESPACE} NAME "product:${VERSION}" TYPE SHA1 UPPER)
string(UUID package_code NAMESPACE ${MSI_NAMESPACE} NAME "package:${VERSION}" TYPE SHA1 UPPER)
string(UUID upgrade_code NAMESPACE ${MSI_NAMESPACE} NAME "upgrade" TYPE SHA1 UPPER)
string(UUID shortcut_guid NAMESPACE ${MSI_NAMESPACE} NAME "start-menu-shortcut" TYPE SHA1 UPPER)
set(wix_dir "${STAGING_DIR}/wix")
file(MAKE_DIRECTORY "${wix_dir}")
# wixl finds files only by paths relative to the folder it runs in.
file(COPY_FILE "${ICON}" "${wix_dir}/pellix.ico")
execute_process(COMMAND ${release} wxs "${staged}" --output "${wix_dir}/files.wxs" --namespace ${MSI_NAMESPACE}
                        --source-root "${STAGING_DIR}"
                COMMAND_ERROR_IS_FATAL ANY)
# wixl stamps the time it runs, and a random package code, into the summary information; the clock is
# stopped at the release's time (in UTC, whatever the zone of the build), and msibuild sets the package code.
# (string(TIMESTAMP) gives SOURCE_DATE_EPOCH's time when it is set.)
string(TIMESTAMP stopped_clock "%Y-%m-%d %H:%M:%S" UTC)
set(at_release_time ${CMAKE_COMMAND} -E env TZ=UTC ${FAKETIME} -f "${stopped_clock}")
execute_process(COMMAND ${at_release_time} ${WIXL} -a x64 -o "${MSI}" -D Version=${VERSION}
                        -D ProductCode=${product_code} -D UpgradeCode=${upgrade_code} -D ShortcutGuid=${shortcut_guid}
                        -D Icon=wix/pellix.ico "${WIX_SOURCE}" "${WIX_LINK_SCHEMES}" "${wix_dir}/files.wxs"
                WORKING_DIRECTORY "${STAGING_DIR}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${at_release_time} ${MSIBUILD} "${MSI}" -s "Pellix" "${PUBLISHER}" "x64;1033"
                        "{${package_code}}"
                COMMAND_ERROR_IS_FATAL ANY)
if(sign)
  execute_process(COMMAND ${sign} "${MSI}" COMMAND_ERROR_IS_FATAL ANY)
endif()

set(protocols "")
foreach(scheme IN LISTS LINK_SCHEME_NAMES)
  list(APPEND protocols --protocol ${scheme})
endforeach()
# The winget manifest: the facts winget compares with what the installers write (the uninstall entry's
# name, DisplayVersion and Publisher), from the same values the installers were given.
execute_process(COMMAND ${release} winget --output "${WINGET}" --version ${VERSION} --publisher "${PUBLISHER}"
                        --product-code "Pellix" --installer "${SETUP}" --url "${RELEASE_URL}/${VERSION}/pellix-${VERSION}-windows-x64-setup.exe"
                        --msi "${MSI}" "--msi-product-code={${product_code}}"
                        --msi-url "${RELEASE_URL}/${VERSION}/pellix-${VERSION}-windows-x64.msi"
                        ${protocols}
                COMMAND_ERROR_IS_FATAL ANY)

set(sbom_options --epoch "${epoch}" --version "${VERSION}" --node ${NODE_VERSION} ${NODE_SHA512} "${NODE_TARBALL}"
    Pellix/node.exe)
foreach(file IN LISTS STATIC_FILES)
  list(APPEND sbom_options --static-file "${file}")
endforeach()
execute_process(COMMAND ${release} sbom "${ZIP}" --output "${ZIP}.spdx.json" ${sbom_options} COMMAND_ERROR_IS_FATAL ANY)
# The installers hold the staged bundle; what the per-user one writes besides (its uninstaller) is made when
# it runs.
foreach(installer IN ITEMS "${SETUP}" "${MSI}")
  execute_process(COMMAND ${release} sbom "${installer}" --tree "${staged}" --output "${installer}.spdx.json"
                          ${sbom_options}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND ${release} checksums "${PACKAGES_DIR}" COMMAND_ERROR_IS_FATAL ANY)
