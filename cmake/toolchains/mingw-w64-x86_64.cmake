# Cross build for 64-bit Windows with Debian's mingw-w64 (GCC, posix threads). The libraries come
# from scripts/windows-deps.sh, whose cache folder VELMOR_WINDOWS_DEPS_PREFIX names (set by
# scripts/build.sh windows). Programs built here run under Wine through scripts/wine-run.sh, so
# CTest and GoogleTest's discovery run them as they run native ones.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELMOR_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VELMOR_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMOR_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMOR_MINGW_HOST}-windres)

# Every program stands alone: the C and C++ run time and winpthreads are linked in, so no DLL of
# the tool chain has to be shipped beside it (or found by Wine).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(VELMOR_WINDOWS_DEPS_PREFIX "" CACHE PATH "The folder of the cross-built libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${VELMOR_MINGW_HOST} ${VELMOR_WINDOWS_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run.sh)
