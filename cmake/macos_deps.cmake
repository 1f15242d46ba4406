# Dependencies of the macOS build. UPDATER_MACOS_DEPS is the per-architecture prefix
# scripts/macos-deps.sh prints (with /aarch64 or /x86_64 added): static libarchive, liblzma,
# libbz2, zlib and civetweb cross-built from Debian's source packages. Digests come from CommonCrypto in
# libSystem and the port list from IOKit loaded at run time: no OpenSSL, no libserialport.
set(UPDATER_MACOS_DEPS "" CACHE PATH "Prefix of the cross-built macOS libraries (scripts/macos-deps.sh)")
if(NOT EXISTS "${UPDATER_MACOS_DEPS}/lib/libarchive.a")
  message(FATAL_ERROR "UPDATER_MACOS_DEPS does not name the libraries scripts/macos-deps.sh builds "
                      "(got '${UPDATER_MACOS_DEPS}')")
endif()
function(updater_static_import name file)
  add_library(${name} STATIC IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${UPDATER_MACOS_DEPS}/lib/${file}"
                                           INTERFACE_INCLUDE_DIRECTORIES "${UPDATER_MACOS_DEPS}/include")
endfunction()
updater_static_import(ZLIB::ZLIB libz.a)
updater_static_import(updater_liblzma liblzma.a)
updater_static_import(updater_libbz2 libbz2.a)
updater_static_import(LibArchive::LibArchive libarchive.a)
updater_static_import(updater_civetweb libcivetweb.a)
set_target_properties(LibArchive::LibArchive PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS "LIBARCHIVE_STATIC;LZMA_API_STATIC"
  INTERFACE_LINK_LIBRARIES "updater_liblzma;updater_libbz2;ZLIB::ZLIB")

# Debian's header-only libraries, seen through a folder of their own: adding /usr/include itself
# would put glibc's headers in front of the macOS ones.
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
