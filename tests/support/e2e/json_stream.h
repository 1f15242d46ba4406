#pragma once
// The check of a --json event stream against the published schema, by the ajv validator under
// node. A test that includes this links the e2e_json_validator target, which names node, the
// validator script and the schema.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "e2e/subprocess.h"
#include "support/temp_dir.h"

namespace e2e {

// The validator's verdict on a stream (schema 1 or 2): its status and what it found.
inline Outcome validate_stream(const std::string& out) {
    const testing_support::TempDir temp("updater-json");
    const std::filesystem::path file = temp.path() / "out.jsonl";
    std::ofstream(file, std::ios::binary) << out;
    std::map<std::string, std::string> env;
    if (const char* node_path = std::getenv("NODE_PATH")) {
        env["NODE_PATH"] = node_path;
    }
    return run_program(NODE_BINARY, {JSON_VALIDATOR, JSON_SCHEMA, file.string()}, env);
}

}  // namespace e2e
