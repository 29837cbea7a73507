# Packs the Windows bundle into the ZIP and the installer, each with its SPDX SBOM, and writes the packages
# folder's SHA256SUMS (cmake -D... -P this; packaging/windows/packages.cmake names the variables). Both
# packages are the same bytes from every build of the same commit:
#   - the bundle is copied, in the order of its names, into a fresh folder whose files and folders all get
#     the release's time (SOURCE_DATE_EPOCH, else the last commit's: packaging/release.py epoch), which the
#     installer keeps for each file it installs;
#   - the ZIP is written by packaging/release.py zip: entries sorted, stamped with that time in UTC, no
#     owner or Unix mode;
#   - the SBOMs name each file, the Node.js runtime at its pinned version and SHA-512, and the libraries
#     compiled or linked into pellix.exe (this machine's Debian packages of the cross compiler's runtime and
#     the JSON library, at the versions installed now).
set(release "${PYTHON}" "${RELEASE_TOOL}")
execute_process(COMMAND ${release} epoch "${SOURCE_DIR}" OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")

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
execute_process(COMMAND ${release} normalise "${STAGING_DIR}" --epoch "${epoch}" COMMAND_ERROR_IS_FATAL ANY)

file(MAKE_DIRECTORY "${PACKAGES_DIR}")
file(REMOVE "${ZIP}" "${SETUP}")
execute_process(COMMAND ${release} zip "${staged}" "${ZIP}" --epoch "${epoch}" COMMAND_ERROR_IS_FATAL ANY)
# The script is UTF-8 (its translated texts), whatever the locale of the build.
execute_process(COMMAND "${MAKENSIS}" -V2 -INPUTCHARSET UTF8 -DBUNDLE_DIR=${staged} -DOUTFILE=${SETUP} -DVERSION=${VERSION}
                        -DICON=${ICON} -DAPP_USER_MODEL_ID=${APP_USER_MODEL_ID} -DLINK_SCHEMES=${LINK_SCHEMES}
                        "${NSIS_SCRIPT}"
                COMMAND_ERROR_IS_FATAL ANY)

set(sbom_options --epoch "${epoch}" --version "${VERSION}" --node ${NODE_VERSION} ${NODE_SHA512} "${NODE_TARBALL}"
    Pellix/node.exe)
foreach(file IN LISTS STATIC_FILES)
  list(APPEND sbom_options --static-file "${file}")
endforeach()
execute_process(COMMAND ${release} sbom "${ZIP}" --output "${ZIP}.spdx.json" ${sbom_options} COMMAND_ERROR_IS_FATAL ANY)
# The installer holds the staged bundle; what it writes besides (its uninstaller) is made when it runs.
execute_process(COMMAND ${release} sbom "${SETUP}" --tree "${staged}" --output "${SETUP}.spdx.json" ${sbom_options}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${release} checksums "${PACKAGES_DIR}" COMMAND_ERROR_IS_FATAL ANY)
