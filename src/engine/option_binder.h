#pragma once
// How a command's registry entry declares its options, whatever front end reads them: the few
// shapes the program uses. The command line implements it over its parser (cli/cli11_binder.h);
// another front end implements it to learn which options a command has.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace updater {

class OptionBinder {
  public:
    virtual ~OptionBinder() = default;

    // `names` lists an option's short and long names ("-f,--file"). Every target must outlive
    // the reading of the options.

    // A value option; absent unless given.
    virtual void text(const std::string& names, std::optional<std::string>& target,
                      const std::string& help) = 0;
    // A value option that may be given more than once; every value in order.
    virtual void texts(const std::string& names, std::vector<std::string>& target,
                       const std::string& help) = 0;
    // A file holding a secret on its first line ("-": standard input), in place of the value.
    virtual void secret_file(const std::string& names, std::optional<std::string>& target) = 0;
    virtual void flag(const std::string& names, bool& target, const std::string& help) = 0;
    // A decimal integer of at most 32 bits.
    virtual void integer(const std::string& names, std::optional<std::uint32_t>& target,
                         const std::string& help) = 0;
    // Given alone it is true; given with a value, the value is read as yes/true/t/y/1 or
    // no/false/f/n/0 in any case.
    virtual void optional_boolean(const std::string& names, std::optional<bool>& target,
                                  const std::string& help) = 0;
    // The command is accepted but not listed, and has no -h of its own.
    virtual void hide_command() = 0;
};

}  // namespace updater
