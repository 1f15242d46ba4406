#pragma once
// Scripts of erase and write instructions, as the package loader produces them and the script
// runner carries them out.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace updater {

using ImageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct Instruction {
    // "e", or "w"/"o" followed by ":" and the image's name; any other text is kept as given
    // and refused by the runner when it reaches it.
    std::string command;
    // A partition name, the alias "cb" or "ota", or a hexadecimal offset.
    std::string target;
    // Nothing, a text (the size of an offset erase, or a member name before loading), or the
    // image bytes. Images are shared: several instructions may name the same member.
    std::variant<std::monostate, std::string, ImageBytes> argument;
};

using Script = std::vector<Instruction>;

// The text before the first ":" (the whole command when there is none).
inline std::string command_letter(const std::string& command) {
    return command.substr(0, command.find(':'));
}

// The text after the first ":" (empty when there is none).
inline std::string command_file_name(const std::string& command) {
    auto colon = command.find(':');
    return colon == std::string::npos ? std::string() : command.substr(colon + 1);
}

}  // namespace updater
