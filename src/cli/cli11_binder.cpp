#include "cli/cli11_binder.h"

#include <algorithm>
#include <cctype>

#include <CLI/CLI.hpp>

#include "common/errors.h"

namespace updater {
namespace {

constexpr const char* kBooleanExpected = "Boolean value expected [yes, true, 1 or no, false, 0]";
constexpr const char* kSecretFileHelp =
    "read the value from the first line of this file ('-': standard input), out of sight of ps";

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A decimal integer as the parser reads it: digits only, so "0x1000" and "-1" are no integers,
// and a value beyond 32 bits is too large rather than malformed.
enum class DecimalError { none, not_decimal, too_large };

DecimalError check_decimal(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return DecimalError::not_decimal;
    }
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
    std::string_view significant = text.substr(first);
    if (significant.size() > 10 ||
        (significant.size() == 10 && significant > std::string_view("4294967295"))) {
        return DecimalError::too_large;
    }
    return DecimalError::none;
}

const CLI::Validator& decimal_validator() {
    static const CLI::Validator validator(
        [](std::string& value) -> std::string {
            switch (check_decimal(value)) {
                case DecimalError::none:
                    return {};
                case DecimalError::too_large:
                    return "Value " + value + " is too large (at most 4294967295)";
                case DecimalError::not_decimal:
                    break;
            }
            return "Value " + value + " is not a decimal integer";
        },
        // No description: the option's type name (INT) says it all, and the help would show
        // both as "INT:INT".
        "");
    return validator;
}

const CLI::Validator& boolean_validator() {
    static const CLI::Validator validator(
        [](std::string& value) -> std::string {
            try {
                str2bool(value);
                return {};
            } catch (const InputError& e) {
                return e.what();
            }
        },
        "BOOL");
    return validator;
}

}  // namespace

bool str2bool(const std::string& text) {
    const std::string value = lower(text);
    if (value == "yes" || value == "true" || value == "t" || value == "y" || value == "1") {
        return true;
    }
    if (value == "no" || value == "false" || value == "f" || value == "n" || value == "0") {
        return false;
    }
    throw InputError(kBooleanExpected);
}

std::optional<std::uint32_t> parse_decimal(std::string_view text) {
    if (check_decimal(text) != DecimalError::none) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return static_cast<std::uint32_t>(value);
}

Cli11OptionBinder::Cli11OptionBinder(CLI::App& level, std::vector<std::string>& optional_booleans)
    : level_(level), optional_booleans_(optional_booleans) {}

void Cli11OptionBinder::text(const std::string& names, std::optional<std::string>& target,
                             const std::string& help) {
    level_.add_option_function<std::string>(
        names, [&target](const std::string& value) { target = value; }, help);
}

void Cli11OptionBinder::texts(const std::string& names, std::vector<std::string>& target,
                              const std::string& help) {
    level_
        .add_option_function<std::vector<std::string>>(
            names,
            [&target](const std::vector<std::string>& values) {
                target.insert(target.end(), values.begin(), values.end());
            },
            help)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->expected(1)
        ->allow_extra_args(false);
}

void Cli11OptionBinder::secret_file(const std::string& names, std::optional<std::string>& target) {
    text(names, target, kSecretFileHelp);
}

void Cli11OptionBinder::flag(const std::string& names, bool& target, const std::string& help) {
    level_.add_flag(names, target, help);
}

void Cli11OptionBinder::integer(const std::string& names, std::optional<std::uint32_t>& target,
                                const std::string& help) {
    level_
        .add_option_function<std::string>(
            names, [&target](const std::string& value) { target = parse_decimal(value); }, help)
        ->check(decimal_validator())
        ->type_name("INT");
}

void Cli11OptionBinder::integer_or_word(const std::string& names,
                                        std::optional<std::uint32_t>& target,
                                        const std::string& word, bool& chosen_word,
                                        const std::string& help) {
    const CLI::Validator decimal_or_word(
        [word](std::string& value) -> std::string {
            if (value == word) {
                return {};
            }
            std::string error = decimal_validator()(value);
            if (error.ends_with("is not a decimal integer")) {
                error += " nor " + word;
            }
            return error;
        },
        "");
    level_
        .add_option_function<std::string>(
            names,
            [&target, &chosen_word, word](const std::string& value) {
                // The last one given counts, a number or the word.
                chosen_word = value == word;
                target = chosen_word ? std::nullopt : parse_decimal(value);
            },
            help)
        ->check(decimal_or_word)
        ->type_name("INT|" + word);
}

void Cli11OptionBinder::optional_boolean(const std::string& names, std::optional<bool>& target,
                                         const std::string& help) {
    optional_booleans_.push_back(names);
    level_
        .add_option_function<std::string>(
            names,
            [&target, names](const std::string& value) {
                // An empty value reaches here without passing the validator.
                try {
                    target = str2bool(value);
                } catch (const InputError& e) {
                    throw CLI::ValidationError(names, e.what());
                }
            },
            help)
        ->expected(0, 1)
        ->default_str("true")
        ->option_text("[BOOL]")
        ->check(boolean_validator());
}

void Cli11OptionBinder::hide_command() {
    level_.group("");
    level_.set_help_flag();
}

void reject_empty_booleans(std::span<const std::string> args,
                           std::span<const std::string> optional_booleans) {
    for (const std::string& arg : args) {
        for (const std::string& name : optional_booleans) {
            if (arg.size() == name.size() + 1 && arg.starts_with(name) && arg.back() == '=') {
                throw CLI::ValidationError(name, kBooleanExpected);
            }
        }
    }
}

}  // namespace updater
