# Read by cpack before it makes each package. The .tar.gz is a relocatable tree, unpacked into a prefix
# of the user's choice; the install (cmake/Install.cmake) then writes no absolute path of the program.
# cpack runs the install in its own process, so the environment carries this, and the generator's name.
set(ENV{PELLIX_PACKAGE_GENERATOR} "${CPACK_GENERATOR}")
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(ENV{PELLIX_RELOCATABLE_PACKAGE} 1)
else()
  unset(ENV{PELLIX_RELOCATABLE_PACKAGE})
endif()
# Every package holds a stripped program. The .deb strips it itself when it moves the debug information into
# its -dbgsym package (CPACK_DEBIAN_DEBUGINFO_PACKAGE), which needs the unstripped files.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_STRIP_FILES OFF)
else()
  set(CPACK_STRIP_FILES ON)
endif()

# The packages are the same bytes whoever makes them, wherever and whenever. Every time in them is the
# release's: SOURCE_DATE_EPOCH when it is set, else the time of the last commit. cpack's own writers,
# dpkg-deb, rpmbuild and the install (the .deb's changelog) read it from the environment.
execute_process(COMMAND "${CPACK_PELLIX_PYTHON}" "${CPACK_PELLIX_RELEASE_TOOL}" epoch "${CPACK_PELLIX_SOURCE_DIR}"
                OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
# Before packing: the installed tree's times and modes (cmake/PackagePrepare.cmake). After: the .deb's size
# and maintainer scripts (cmake/DebFinish.cmake), then each package's normal form, its SBOM and the folder's
# SHA256SUMS (cmake/PackageFinish.cmake).
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackagePrepare.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PackageFinish.cmake")
if(CPACK_GENERATOR STREQUAL "DEB")
  list(PREPEND CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/DebFinish.cmake")
endif()
