#pragma once
// The registry's options declared on one level of the command-line parser (the program or one
// command), and the readers of their values: decimal integers and the optional booleans.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/option_binder.h"

namespace CLI {
class App;
}

namespace updater {

// Value reader of the optional booleans: yes/true/t/y/1 and no/false/f/n/0 in any case.
// Anything else is an InputError "Boolean value expected [yes, true, 1 or no, false, 0]".
bool str2bool(const std::string& text);

// A decimal integer of at most 32 bits, digits only ("0x1000" and "-1" are none).
std::optional<std::uint32_t> parse_decimal(std::string_view text);

class Cli11OptionBinder final : public OptionBinder {
  public:
    // `optional_booleans` collects the names of the optional booleans declared through any
    // binder of the same parser, for reject_empty_booleans.
    Cli11OptionBinder(CLI::App& level, std::vector<std::string>& optional_booleans);

    void text(const std::string& names, std::optional<std::string>& target,
              const std::string& help) override;
    void texts(const std::string& names, std::vector<std::string>& target,
               const std::string& help) override;
    void secret_file(const std::string& names, std::optional<std::string>& target) override;
    void flag(const std::string& names, bool& target, const std::string& help) override;
    void integer(const std::string& names, std::optional<std::uint32_t>& target,
                 const std::string& help) override;
    // A decimal integer of at most 32 bits, or the word `word` (which sets `chosen_word`): the
    // command line's own shape (-s auto), which no command declares.
    void integer_or_word(const std::string& names, std::optional<std::uint32_t>& target,
                         const std::string& word, bool& chosen_word, const std::string& help);
    void optional_boolean(const std::string& names, std::optional<bool>& target,
                          const std::string& help) override;
    void hide_command() override;

  private:
    CLI::App& level_;
    std::vector<std::string>& optional_booleans_;
};

// The parser reads "--auto_start=" like "--auto_start" alone; an empty value is no boolean.
// Raises the parser's validation error for the first such argument.
void reject_empty_booleans(std::span<const std::string> args,
                           std::span<const std::string> optional_booleans);

}  // namespace updater
