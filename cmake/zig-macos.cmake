# Cross-compiling updater for macOS with Zig (scripts/macos-toolchain.sh installs it), one
# architecture per build folder, for example:
#   cmake -S . -B build-macos/aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
#         -DUPDATER_ZIG=/path/to/zig -DUPDATER_MACOS_ARCH=aarch64 -DUPDATER_MACOS_DEPS=$(scripts/macos-deps.sh ZIG)
# Programs link through `zig build-exe`, whose linker signs each architecture ad hoc (Apple Silicon
# runs no unsigned code; the x86_64 signature is asked for with an empty entitlements list). Its
# -O sets how the libc++ it links in is built: optimised, like the program.
set(CMAKE_SYSTEM_NAME Darwin)
set(UPDATER_MACOS_ARCH "${UPDATER_MACOS_ARCH}" CACHE STRING "aarch64 or x86_64")
set(UPDATER_ZIG "${UPDATER_ZIG}" CACHE FILEPATH "The Zig compiler (scripts/macos-toolchain.sh)")
set(CMAKE_SYSTEM_PROCESSOR ${UPDATER_MACOS_ARCH})
if(NOT UPDATER_MACOS_ARCH MATCHES "^(aarch64|x86_64)$" OR NOT EXISTS "${UPDATER_ZIG}")
  message(FATAL_ERROR "cmake/zig-macos.cmake needs UPDATER_MACOS_ARCH (aarch64 or x86_64) and UPDATER_ZIG")
endif()
# The oldest macOS the binary runs on: Zig ships libSystem stubs for 11 to 13.
set(UPDATER_MACOS_TARGET ${UPDATER_MACOS_ARCH}-macos.11.0)
# Passed on to try_compile projects as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES UPDATER_MACOS_ARCH UPDATER_ZIG)

# CMake wants one program per compiler: small scripts in the build folder call zig with the target.
# Each build folder has its own Zig cache, so both architectures can build at once.
set(wrappers "${CMAKE_BINARY_DIR}/zig-wrappers")
file(MAKE_DIRECTORY "${wrappers}")
foreach(tool cc c++ ar ranlib)
  if(tool MATCHES "^c")
    set(command "\"${UPDATER_ZIG}\" ${tool} -target ${UPDATER_MACOS_TARGET}")
  else()
    set(command "\"${UPDATER_ZIG}\" ${tool}")
  endif()
  file(WRITE "${wrappers}/${tool}.tmp"
       "#!/bin/sh\nexport ZIG_LOCAL_CACHE_DIR=\"${CMAKE_BINARY_DIR}/zig-cache\"\nexec ${command} \"$@\"\n")
  file(COPY_FILE "${wrappers}/${tool}.tmp" "${wrappers}/${tool}" ONLY_IF_DIFFERENT)
  file(CHMOD "${wrappers}/${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER "${wrappers}/cc")
set(CMAKE_CXX_COMPILER "${wrappers}/c++")
set(CMAKE_AR "${wrappers}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${wrappers}/ranlib" CACHE FILEPATH "" FORCE)
# No SDK and no Xcode here: CMake must not look for either.
set(CMAKE_OSX_SYSROOT "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)

set(CMAKE_FIND_ROOT_PATH "${UPDATER_MACOS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Zig's libc++ 16 lacks std::jthread: a joining stand-in is included first (see the header).
set(CMAKE_CXX_FLAGS_INIT "-include \"${CMAKE_CURRENT_LIST_DIR}/zig-macos-jthread.h\"")

set(UPDATER_MACOS_ENTITLEMENTS "${CMAKE_CURRENT_LIST_DIR}/../packaging/macos/entitlements.plist")
set(CMAKE_CXX_LINK_EXECUTABLE
    "env ZIG_LOCAL_CACHE_DIR=\"${CMAKE_BINARY_DIR}/zig-cache\" \"${UPDATER_ZIG}\" build-exe -O ReleaseFast -target ${UPDATER_MACOS_TARGET} <OBJECTS> <LINK_LIBRARIES> -lc++ --entitlements \"${UPDATER_MACOS_ENTITLEMENTS}\" -femit-bin=<TARGET>")
