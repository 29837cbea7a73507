# Cross-compiles for 64-bit Windows with MinGW-w64 on Debian (g++-mingw-w64-x86-64-posix: the -posix
# compilers have std::thread). CTest runs the test programs under Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELLIX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELLIX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELLIX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PELLIX_MINGW_TRIPLET}-windres)

# Libraries and headers come only from the MinGW tree; programs (python3, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PELLIX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Statically linked, so that no MinGW DLL (libstdc++, libgcc, winpthread) has to be found at run time. No
# time of the link in the PE header, so that the same sources make the same program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")

find_program(PELLIX_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLIX_WINE})
