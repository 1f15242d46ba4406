#pragma once
// Declares options on one parser level (the program or one command) in the few shapes the
// program uses, and reads their values: decimal integers and the optional booleans.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace updater {

// Value reader of the optional booleans: yes/true/t/y/1 and no/false/f/n/0 in any case.
// Anything else is an InputError "Boolean value expected [yes, true, 1 or no, false, 0]".
bool str2bool(const std::string& text);

// A decimal integer of at most 32 bits, digits only ("0x1000" and "-1" are none).
std::optional<std::uint32_t> parse_decimal(std::string_view text);

class OptionBinder {
  public:
    // `optional_booleans` collects the names of the optional booleans declared through any
    // binder of the same parser, for reject_empty_booleans.
    OptionBinder(CLI::App& level, std::vector<std::string>& optional_booleans);

    // A value option; absent unless given.
    void text(const std::string& names, std::optional<std::string>& target,
              const std::string& help);
    // A value option that may be given more than once; every value in order.
    void texts(const std::string& names, std::vector<std::string>& target, const std::string& help);
    // A file holding a secret on its first line ("-": standard input), in place of the value.
    void secret_file(const std::string& names, std::optional<std::string>& target);
    void flag(const std::string& names, bool& target, const std::string& help);
    // A decimal integer of at most 32 bits.
    void integer(const std::string& names, std::optional<std::uint32_t>& target,
                 const std::string& help);
    // A decimal integer of at most 32 bits, or the word `word` (which sets `chosen_word`).
    void integer_or_word(const std::string& names, std::optional<std::uint32_t>& target,
                         const std::string& word, bool& chosen_word, const std::string& help);
    // Given alone it is true; given with a value, the value is read by str2bool.
    void optional_boolean(const std::string& names, std::optional<bool>& target,
                          const std::string& help);
    // The command is accepted but not listed, and has no -h of its own.
    void hide_command();

  private:
    CLI::App& level_;
    std::vector<std::string>& optional_booleans_;
};

// The parser reads "--auto_start=" like "--auto_start" alone; an empty value is no boolean.
// Raises the parser's validation error for the first such argument.
void reject_empty_booleans(std::span<const std::string> args,
                           std::span<const std::string> optional_booleans);

}  // namespace updater
