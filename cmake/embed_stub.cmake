# Writes a C++ source that holds the stub JSON as a string. Run at build time so a changed
# package is picked up; reads only the local node_modules file, downloads nothing.
file(READ "${INPUT}" json)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "namespace esp {\nextern const char* const kEsp32StubJson;\n"
  "const char* const kEsp32StubJson = R\"stubjson(${json})stubjson\";\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
