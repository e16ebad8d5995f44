# Cross-building the Windows programs on Linux with mingw-w64 (the posix threads variant, which
# C++ threads need):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The programs are linked statically with the compiler's runtime libraries, so a .exe needs
# nothing beside it. Tests and test discovery run the programs through wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUARN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUARN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUARN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUARN_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUARN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go into every program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(QUARN_WINE wine)
if(QUARN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARN_WINE})
endif()
