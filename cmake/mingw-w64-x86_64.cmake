# Cross-build for 64-bit Windows on x86-64 with Debian's MinGW-w64 compiler
# (package g++-mingw-w64-x86-64-posix). The posix-threads variant is the one whose
# libstdc++ has std::mutex and std::recursive_mutex.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Everything is linked statically against the compiler's runtime (libgcc, libstdc++,
# winpthread), so tovel.dll and the test programs need only Windows' own DLLs. When a
# Wine binary is found it becomes the emulator that CTest runs the test programs with.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOVEL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOVEL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOVEL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOVEL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOVEL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC 12's -Wrestrict misreads libstdc++'s own std::string concatenation once it is
# inlined ("a" + std::to_string(i) "may overlap up to 9223372036854775813 bytes"); the
# MinGW build inlines it where the native build does not. Known compiler bug (GCC PR
# 105651), so the check is off for this compiler only.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")

# -static makes the linker take the archive of every library it is given (winpthread
# included); Windows' own libraries are import libraries either way.
set(TOVEL_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${TOVEL_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${TOVEL_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${TOVEL_MINGW_STATIC_RUNTIME}")

# Debian installs the 64-bit loader as wine64 (on the PATH with the wine package,
# otherwise under /usr/lib/wine).
find_program(TOVEL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TOVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVEL_WINE})
endif()
