# Cross-compiling updater for 64-bit Windows with Debian's mingw-w64 (posix threads), for example:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DUPDATER_WINDOWS_DEPS=$(scripts/windows-deps.sh)
# The test programs run under wine64 (cmake/wine-run.sh, set as the emulator by the top-level
# CMakeLists.txt), so ctest works as on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(UPDATER_MINGW_HOST x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${UPDATER_MINGW_HOST}-gcc-posix ${UPDATER_MINGW_HOST}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${UPDATER_MINGW_HOST}-g++-posix ${UPDATER_MINGW_HOST}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${UPDATER_MINGW_HOST}-windres REQUIRED)

# Libraries and headers come from the mingw sysroot (and the cross-built dependencies), never from
# the Linux system; programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${UPDATER_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One file to copy: the C and C++ runtimes and winpthreads are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# A static zlib; the import library would make the static link fail.
set(ZLIB_USE_STATIC_LIBS ON)

