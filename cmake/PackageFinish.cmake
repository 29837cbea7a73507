# Run by cpack after it made a package, before it moves it into the packages folder
# (CPACK_POST_BUILD_SCRIPTS, set in cmake/CPackOptions.cmake):
#   - the .tar.gz is written again in a normal form (entries sorted, owned by root, stamped with the
#     release's time, a gzip header without a time), which cpack's archive writer does not give;
#   - each package gets its SPDX SBOM, <package>.spdx.json, in the packages folder: its files, and the
#     libraries they link (this machine's Debian packages, at the versions installed now), the JSON library
#     compiled in, and the Node.js run;
#   - SHA256SUMS in the packages folder lists every file there, and the package made now.
set(release "${CPACK_PELLIX_PYTHON}" "${CPACK_PELLIX_RELEASE_TOOL}")
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
file(MAKE_DIRECTORY "${CPACK_OUTPUT_FILE_PREFIX}")
set(made)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  if(name MATCHES "\\.tar\\.gz$")
    execute_process(COMMAND ${release} tgz "${package}" --epoch "${epoch}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(sbom_options)
  if(NOT name MATCHES "\\.ddeb$")
    # The -dbgsym package holds only debug information: no library of its own, nothing compiled in.
    set(sbom_options --elf-libraries)
    foreach(file IN LISTS CPACK_PELLIX_STATIC_FILES)
      list(APPEND sbom_options --static-file "${file}")
    endforeach()
    foreach(file IN LISTS CPACK_PELLIX_RUNTIME_FILES)
      list(APPEND sbom_options --runtime-file "${file}")
    endforeach()
  endif()
  set(sbom "${CPACK_OUTPUT_FILE_PREFIX}/${name}.spdx.json")
  execute_process(COMMAND ${release} sbom "${package}" --output "${sbom}" --epoch "${epoch}"
                          --version "${CPACK_PELLIX_VERSION}" ${sbom_options}
                  COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND made --add "${package}")
endforeach()
execute_process(COMMAND ${release} checksums "${CPACK_OUTPUT_FILE_PREFIX}" ${made} COMMAND_ERROR_IS_FATAL ANY)
