# Run by cpack after it made the .deb and its -dbgsym .ddeb (CPACK_POST_BUILD_SCRIPTS, set in
# cmake/CPackOptions.cmake for the DEB generator only). Two things cpack gets wrong for this package are put
# right, and both packages are rebuilt with Debian's own dpkg-deb, which stamps them with SOURCE_DATE_EPOCH
# and writes their files in a fixed order, owned by root (the modes of the unpacked tree are put back to
# what they were, whatever the umask):
#   - Installed-Size: cpack counts a link by the size of its target (so /usr/bin/pellix counted the program
#     twice, and an absolute node link counted all of Node.js) and a folder as 4 KiB. dpkg-gencontrol's rule
#     is used instead: each regular file and link by its own size, rounded up to a KiB; anything else 1 KiB.
#   - Maintainer scripts: cpack adds an ldconfig postinst and postrm for any shared object below /usr/lib.
#     The modules in /usr/lib/pellix are private (not on the linker's path, nothing links to them), so they
#     need no ldconfig, and a postrm would leave the package in dpkg's "rc" state after a removal.
#   - md5sums: cpack writes the -dbgsym package's with the absolute paths of its staging folder on the build
#     machine, which no installed file has (debsums and dpkg --verify then check nothing). Both packages'
#     are written again from their files, as dpkg's tools write them: one line per regular file, its path
#     relative to the root, in the order of the paths.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.d?deb$")
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/deb-finish")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${CPACK_PELLIX_PYTHON}" "${CPACK_PELLIX_RELEASE_TOOL}" normalise "${tree}"
                          --epoch "$ENV{SOURCE_DATE_EPOCH}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")

  set(size 0)
  set(md5sums "")
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  list(SORT entries)
  foreach(entry IN LISTS entries)
    file(RELATIVE_PATH path "${tree}" "${entry}")
    if(path MATCHES "^DEBIAN(/|$)")
      continue()
    elseif(IS_SYMLINK "${entry}")
      file(READ_SYMLINK "${entry}" target)
      string(LENGTH "${target}" bytes)
    elseif(IS_DIRECTORY "${entry}")
      set(bytes 1024)
    else()
      file(SIZE "${entry}" bytes)
      file(MD5 "${entry}" md5)
      string(APPEND md5sums "${md5}  ${path}\n")
    endif()
    math(EXPR size "${size} + (${bytes} + 1023) / 1024")
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${size}\n" control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")

  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${package}" OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
