# Read by cpack before it makes each package. The .tar.gz is a relocatable tree, unpacked into a prefix
# of the user's choice; the install (cmake/Install.cmake) then writes no absolute path of the program.
# cpack runs the install in its own process, so the environment carries this.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(ENV{PELLIX_RELOCATABLE_PACKAGE} 1)
else()
  unset(ENV{PELLIX_RELOCATABLE_PACKAGE})
endif()
