# Checks that a library stays below the command-line front end: it links neither the command-line
# parser nor the command-line front end (but what it must run on), and no source outside src/cli
# includes src/cli.
#   LIBRARY     the library checked (engine, web)
#   LINKS       every library it links, directly or through others
#   REQUIRED    a library it must link (the web front end: engine); may be empty
#   SOURCE_DIR  the project's source tree
cmake_minimum_required(VERSION 3.25)
set(failures "")
foreach(forbidden CLI11::CLI11 cli)
  if(forbidden IN_LIST LINKS)
    string(APPEND failures "the ${LIBRARY} library links ${forbidden}\n")
  endif()
endforeach()
if(REQUIRED AND NOT REQUIRED IN_LIST LINKS)
  string(APPEND failures "the ${LIBRARY} library does not link ${REQUIRED}\n")
endif()
file(GLOB_RECURSE sources "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp")
foreach(source ${sources})
  file(RELATIVE_PATH rel "${SOURCE_DIR}/src" "${source}")
  if(rel MATCHES "^cli/")
    continue()
  endif()
  file(STRINGS "${source}" includes REGEX "^#include [\"<](cli/|CLI/)")
  if(includes)
    string(APPEND failures "src/${rel} includes the command line: ${includes}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${LIBRARY} links: ${LINKS}")
