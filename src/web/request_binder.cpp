/*
 * Matches the options of one job request, a list of names with optional values, to the variables a
 * command declares, converting text to flags, numbers and yes/no. A bind method looks up its
 * option through take(), directly or by way of single_value(), and take() marks what it finds in
 * bound_. Once the command has declared its options, check_all_bound() reports an entry left
 * unmarked, so it must run last. Refusals are thrown as InputError, and a target whose option is
 * absent keeps the value it had.
 */
#include "web/request_binder.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/errors.h"

namespace updater::web {

namespace {

// "-f,--file" -> {"-f", "--file"}.
std::vector<std::string> split_names(const std::string& names) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty parts are skipped: with "-f," the second round starts at 3, the size, finds no comma
    // and adds nothing.
    while (start <= names.size()) {
        const std::size_t comma = names.find(',', start);
        const std::size_t end = comma == std::string::npos ? names.size() : comma;
        if (end > start) {
            parts.push_back(names.substr(start, end - start));
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return parts;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

// Compares whole names, so "--fi" does not match "--file", and returns repeats in the order given.
// The pointers lead into options_, which must not change while they are in use.
std::vector<const JobOption*> RequestBinder::take(const std::string& names) {
    const std::vector<std::string> wanted = split_names(names);
    std::vector<const JobOption*> given;
    for (std::size_t i = 0; i < options_.size(); ++i) {
        if (std::find(wanted.begin(), wanted.end(), options_[i].name) != wanted.end()) {
            bound_[i] = true;
            given.push_back(&options_[i]);
        }
    }
    return given;
}

std::optional<std::string> RequestBinder::single_value(const std::string& names) {
    const auto given = take(names);
    if (given.empty()) {
        return std::nullopt;
    }
    if (given.size() > 1) {
        throw InputError(given.front()->name + " is given more than once");
    }
    if (!given.front()->value) {
        throw InputError(given.front()->name + " needs a value");
    }
    return given.front()->value;
}

void RequestBinder::text(const std::string& names, std::optional<std::string>& target,
                         const std::string&) {
    if (auto value = single_value(names)) {
        target = std::move(value);
    }
}

void RequestBinder::texts(const std::string& names, std::vector<std::string>& target,
                          const std::string&) {
    for (const JobOption* option : take(names)) {
        if (!option->value) {
            throw InputError(option->name + " needs a value");
        }
        target.push_back(*option->value);
    }
}

void RequestBinder::secret_file(const std::string& names, std::optional<std::string>&) {
    if (const auto given = take(names); !given.empty()) {
        throw InputError(given.front()->name + ": a secret is given as its value here");
    }
}

// Giving the flag twice is accepted and has the same effect as giving it once.
void RequestBinder::flag(const std::string& names, bool& target, const std::string&) {
    for (const JobOption* option : take(names)) {
        if (option->value) {
            throw InputError(option->name + " takes no value");
        }
        target = true;
    }
}

void RequestBinder::integer(const std::string& names, std::optional<std::uint32_t>& target,
                            const std::string&) {
    const auto value = single_value(names);
    if (!value) {
        return;
    }
    std::uint32_t number = 0;
    const char* end = value->data() + value->size();
    // from_chars takes digits only here: a sign or a leading space fails, "12x" stops with last
    // before end, and 4294967296 is reported as out of range for 32 bits.
    const auto [last, error] = std::from_chars(value->data(), end, number);
    if (value->empty() || error != std::errc() || last != end) {
        throw InputError(split_names(names).back() + " must be a whole number, not " + *value);
    }
    target = number;
}

void RequestBinder::optional_boolean(const std::string& names, std::optional<bool>& target,
                                     const std::string&) {
    const auto given = take(names);
    // An absent option leaves target as it was, so an empty target still tells "not said" from
    // "no".
    if (given.empty()) {
        return;
    }
    if (given.size() > 1) {
        throw InputError(given.front()->name + " is given more than once");
    }
    // The bare name means yes, which is why single_value(), which demands a value, is not used
    // here.
    if (!given.front()->value) {
        target = true;
        return;
    }
    const std::string value = lower(*given.front()->value);
    if (value == "yes" || value == "true" || value == "t" || value == "y" || value == "1") {
        target = true;
    } else if (value == "no" || value == "false" || value == "f" || value == "n" || value == "0") {
        target = false;
    } else {
        throw InputError(given.front()->name + " must be yes or no, not " + *given.front()->value);
    }
}

void RequestBinder::check_all_bound(const std::string& command) const {
    for (std::size_t i = 0; i < options_.size(); ++i) {
        if (!bound_[i]) {
            throw InputError("The job " + command + " has no option " + options_[i].name);
        }
    }
}

}  // namespace updater::web
