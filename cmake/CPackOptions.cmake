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
  # Its size and maintainer scripts put right (see the file).
  set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/DebFinish.cmake")
else()
  set(CPACK_STRIP_FILES ON)
endif()
