# Dependencies of the Windows build. UPDATER_WINDOWS_DEPS is the prefix scripts/windows-deps.sh
# prints: static libarchive, liblzma and libbz2 cross-built from Debian's source packages.
set(UPDATER_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built Windows libraries (scripts/windows-deps.sh)")
if(NOT EXISTS "${UPDATER_WINDOWS_DEPS}/lib/libarchive.a")
  message(FATAL_ERROR "UPDATER_WINDOWS_DEPS does not name the libraries scripts/windows-deps.sh builds "
                      "(got '${UPDATER_WINDOWS_DEPS}')")
endif()

# mingw's static zlib (libz-mingw-w64-dev), named directly: the import library beside it would
# make the static link fail.
find_library(UPDATER_ZLIB_STATIC NAMES libz.a REQUIRED)
find_path(UPDATER_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION "${UPDATER_ZLIB_STATIC}"
                                            INTERFACE_INCLUDE_DIRECTORIES "${UPDATER_ZLIB_INCLUDE}")

function(updater_static_import name file)
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${UPDATER_WINDOWS_DEPS}/lib/${file}"
                                           INTERFACE_INCLUDE_DIRECTORIES "${UPDATER_WINDOWS_DEPS}/include")
endfunction()
updater_static_import(updater_liblzma liblzma.a)
updater_static_import(updater_libbz2 libbz2.a)
updater_static_import(LibArchive::LibArchive libarchive.a)
# The HTTP server of `updater gui`: Winsock underneath.
updater_static_import(updater_civetweb libcivetweb.a)
set_target_properties(updater_civetweb PROPERTIES INTERFACE_LINK_LIBRARIES "ws2_32")
set_target_properties(LibArchive::LibArchive PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS "LIBARCHIVE_STATIC;LZMA_API_STATIC"
  INTERFACE_LINK_LIBRARIES "updater_liblzma;updater_libbz2;ZLIB::ZLIB;bcrypt")

# Debian's header-only libraries, seen through a folder of their own: adding /usr/include itself
# would put glibc's headers in front of mingw's.
set(header_root "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${header_root}")
foreach(dir fmt nlohmann CLI)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing (libfmt-dev, nlohmann-json3-dev, libcli11-dev)")
  endif()
  file(CREATE_LINK "/usr/include/${dir}" "${header_root}/${dir}" SYMBOLIC)
endforeach()
foreach(target fmt::fmt nlohmann_json::nlohmann_json CLI11::CLI11)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${header_root}")
endforeach()
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

# GoogleTest from Debian's source, built with the cross compiler (outside `all`: only the tests
# that link it pull it in).
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

# ctest runs the test programs under wine; a prefix in the build tree unless WINEPREFIX names one.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/cmake/wine-run.sh;--default-prefix;${CMAKE_BINARY_DIR}/wineprefix")
