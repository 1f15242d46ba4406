#include "package/package_preparation.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/error_class.h"
#include "common/errors.h"
#include "common/printable.h"
#include "common/reporter.h"
#include "programmer/partitions.h"

namespace updater {
namespace {

// Keeps the object keys in the package's order, so partitions a document adds land in the
// table in that order.
using Json = nlohmann::ordered_json;

constexpr std::uint32_t FLASH_8MB = 8388608;
constexpr std::uint32_t FLASH_4MB = 4194304;

// Deepest nesting of arrays and objects, looking only outside strings. Deeply nested input
// is refused before the parser builds it.
std::size_t nesting_depth(const std::string& text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::string ordinal(std::size_t n) {
    const std::size_t tens = n % 100;
    const char* suffix = "th";
    if (tens < 11 || tens > 13) {
        suffix = n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    }
    return fmt::format("{}{}", n, suffix);
}

// Parses a document and tells, in `warnings`, the keys an object of it holds more than once.
// The parser keeps the last value of each, as stored packages have always been read; someone
// reading the document from the top would expect the first, so the user is told. Throws the
// parser's exception for text that is no JSON.
Json parse_noting_duplicate_keys(const std::string& text, const std::string& member,
                                 std::vector<std::string>& warnings) {
    struct Frame {
        std::vector<std::pair<std::string, std::size_t>> counts;  // in order of appearance
        std::string key;                                          // the key being read
    };
    std::vector<Frame> frames;
    std::vector<std::string> found;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            frames.emplace_back();
        } else if (event == Json::parse_event_t::key && !frames.empty()) {
            Frame& frame = frames.back();
            frame.key = parsed.get<std::string>();
            auto it = std::find_if(frame.counts.begin(), frame.counts.end(),
                                   [&](const auto& c) { return c.first == frame.key; });
            if (it == frame.counts.end()) {
                frame.counts.emplace_back(frame.key, 1);
            } else {
                ++it->second;
            }
        } else if (event == Json::parse_event_t::object_end && !frames.empty()) {
            std::string within;
            for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
                within += (within.empty() ? "" : " / ") + fmt::format("\"{}\"", frames[i].key);
            }
            for (const auto& [key, count] : frames.back().counts) {
                if (count > 1) {
                    found.push_back(fmt::format(
                        "Warning: {} has the key \"{}\" {} times{}; the last one (the {}) is "
                        "used",
                        printable(member), printable(key), count,
                        within.empty() ? "" : " in " + printable(within), ordinal(count)));
                }
            }
            frames.pop_back();
        }
        return true;
    };
    Json document = Json::parse(text, callback);
    warnings.insert(warnings.end(), found.begin(), found.end());
    return document;
}

// The member as JSON; nothing when it is missing or not UTF-8 JSON, so the caller moves on.
// Keys held twice are told in `warnings`.
std::optional<Json> read_document(const PackageArchive& package, const std::string& name,
                                  std::vector<std::string>& warnings) {
    ImageBytes member = package.find(name);
    if (!member) {
        return std::nullopt;
    }
    if (member->size() > MAX_DOCUMENT_SIZE) {
        throw Failure(fmt::format(
            "Firmware package member '{}' is too large for a script document ({} bytes, at "
            "most {}); refusing it",
            name, member->size(), MAX_DOCUMENT_SIZE));
    }
    std::optional<std::string> text = utf8_decode(*member);
    if (!text) {
        return std::nullopt;
    }
    if (nesting_depth(*text) > MAX_JSON_DEPTH) {
        throw Failure(fmt::format(
            "Firmware package member '{}' nests JSON deeper than {} levels; refusing it", name,
            MAX_JSON_DEPTH));
    }
    try {
        return parse_noting_duplicate_keys(*text, name, warnings);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

bool present(const Json& document, const char* key) {
    auto it = document.find(key);
    return it != document.end() && !it->is_null();
}

// [start, size] as hexadecimal texts, ending within the largest flash: a region past it could
// only make the fills and the boot record allocate and write gigabytes.
std::optional<PartitionEntry> valid_entry(const std::string& name, const Json& pair) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return std::nullopt;
    }
    auto start = parse_hex(pair[0].get<std::string>());
    auto size = parse_hex(pair[1].get<std::string>());
    if (!start || !size || std::uint64_t(*start) + *size > MAX_MEMBER_SIZE) {
        return std::nullopt;
    }
    return PartitionEntry{name, *start, *size};
}

// Every entry must be valid; otherwise nothing is merged.
bool merge_partitions(const Json& partitions, std::vector<PartitionEntry>& merged) {
    if (!partitions.is_object()) {
        return false;
    }
    std::vector<PartitionEntry> entries;
    for (const auto& [name, pair] : partitions.items()) {
        auto entry = valid_entry(name, pair);
        if (!entry) {
            return false;
        }
        entries.push_back(std::move(*entry));
    }
    merged.insert(merged.end(), entries.begin(), entries.end());
    return true;
}

// The script the first usable document carries, merging its partitions on the way.
std::optional<Json> script_from_document(const Json& document,
                                         std::vector<PartitionEntry>& merged) {
    if (!document.is_object() || !present(document, "version")) {
        return std::nullopt;
    }
    if (present(document, "partitions") && !merge_partitions(document["partitions"], merged)) {
        return std::nullopt;
    }
    if (!present(document, "script")) {
        return std::nullopt;
    }
    return document["script"];
}

std::string shown(const Json& value) {
    std::string text = printable(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    constexpr std::size_t limit = 80;
    if (text.size() > limit) {
        text = text.substr(0, limit) + "...";
    }
    return text;
}

// An instruction of the wrong form is a broken package, found while the images are loaded:
// a failure, so the module leaves programming mode.
[[noreturn]] void invalid_instruction(std::size_t index, const Json& value,
                                      const std::string& why) {
    throw Failure(fmt::format("Invalid instruction #{} in the firmware package script ({}): {}",
                              index + 1, why, shown(value)));
}

const char* json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "a number";
        case Json::value_t::array:
            return "a list";
        case Json::value_t::object:
            return "an object";
        default:
            return "a text";
    }
}

constexpr std::array<const char*, 3> kElementNames = {"the command", "the target", "the argument"};

// What is wrong with the count of an instruction's elements; empty when it is right.
std::string element_count_problem(const Json& item) {
    if (item.empty()) {
        return "empty: an instruction is a command, a target and an argument";
    }
    if (item.size() == 1) {
        return "only a command: the target is missing";
    }
    if (item.size() > 3) {
        return fmt::format(
            "{} elements: an instruction has at most 3 (a command, a target and "
            "an argument)",
            item.size());
    }
    return {};
}

Script to_script(const Json& value, const PackageArchive& package) {
    if (!value.is_array()) {
        throw InputError(fmt::format(
            "The firmware package script is not a list of instructions: {}", shown(value)));
    }
    Script script;
    script.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const Json& item = value[i];
        if (!item.is_array()) {
            invalid_instruction(i, item, "not a list");
        }
        if (const std::string problem = element_count_problem(item); !problem.empty()) {
            invalid_instruction(i, item, problem);
        }
        for (std::size_t e = 0; e < item.size(); ++e) {
            if (!item[e].is_string()) {
                invalid_instruction(
                    i, item,
                    fmt::format("{} must be a text, not {}", kElementNames[e], json_kind(item[e])));
            }
        }
        Instruction instruction;
        instruction.command = item[0].get<std::string>();
        instruction.target = item[1].get<std::string>();
        if (item.size() == 3) {
            instruction.argument = item[2].get<std::string>();
        }
        if (instruction.command == "w" || instruction.command == "o") {
            if (item.size() < 3) {
                invalid_instruction(i, item, "a write names the image member");
            }
            const std::string member = item[2].get<std::string>();
            ImageBytes image = package.find(member);
            if (!image) {
                const std::optional<std::string> link = package.link_problem(member);
                throw Failure(
                    fmt::format("Firmware package has no member '{}' ({}named by instruction #{})",
                                printable(member), link ? *link + "; " : "", i + 1));
            }
            instruction.command += ":" + member;
            instruction.argument = std::move(image);
        }
        script.push_back(std::move(instruction));
    }
    return script;
}

// The line after "Your board is not supported": which script documents the package holds and
// which one this module would take.
std::string documents_held(const PackageArchive& package, std::uint32_t flash_size,
                           const std::string& preferred) {
    std::vector<std::string> held;
    for (const char* name :
         {"script_8MB", "script_8MB_enc", "script_4MB", "script_4MB_enc", "script2", "script"}) {
        if (package.has(name)) {
            held.push_back(name);
        }
    }
    const std::string holds = held.empty()
                                  ? "no script document"
                                  : fmt::format("the script documents {}", fmt::join(held, ", "));
    return fmt::format(
        "This package holds {}; this module has {} MB of flash and needs {}, or a usable script2 "
        "or script.",
        holds, flash_size / (1024 * 1024), preferred);
}

}  // namespace

PreparedPackage prepare_package(const PackageArchive& package, std::uint32_t flash_size,
                                bool secure) {
    std::string preferred;
    if (flash_size == FLASH_8MB) {
        preferred = secure ? "script_8MB_enc" : "script_8MB";
    } else if (flash_size == FLASH_4MB) {
        preferred = secure ? "script_4MB_enc" : "script_4MB";
    } else {
        throw Classified<Failure>(ErrorClass::Module, "Cannot detect flash size! .. Aborting");
    }

    PreparedPackage prepared;
    bool merged = false;
    try {
        // script2 stands in only for a size document that is missing or does not parse; one
        // that parses but lacks a key goes straight to the oldest form.
        std::optional<Json> document = read_document(package, preferred, prepared.warnings);
        if (!document) {
            document = read_document(package, "script2", prepared.warnings);
        }
        std::optional<Json> script_value;
        if (document) {
            script_value = script_from_document(*document, prepared.partitions);
            merged = !prepared.partitions.empty();
        }
        if (!script_value) {
            script_value = read_document(package, "script", prepared.warnings);
            if (!script_value) {
                throw InputError("Your board is not supported by this firmware package\n" +
                                 documents_held(package, flash_size, preferred));
            }
        }
        prepared.script = to_script(*script_value, package);
    } catch (...) {
        // Entries merged before the failure still change the run's table.
        if (!merged) {
            throw;
        }
        prepared.failure = std::current_exception();
        prepared.script.clear();
    }
    return prepared;
}

Script apply_prepared(const PreparedPackage& prepared, DeviceProgrammer& prog) {
    for (const std::string& warning : prepared.warnings) {
        prog.console().eprint(warning);
        prog.reporter().note({NoteKind::Warning, warning, {}});
    }
    for (const auto& entry : prepared.partitions) {
        prog.partitions().merge(entry.name, entry.start, entry.size);
    }
    if (prepared.failure) {
        std::rethrow_exception(prepared.failure);
    }
    return prepared.script;
}

}  // namespace updater
