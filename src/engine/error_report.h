#pragma once
// What a failed run tells a machine reader: the failure's class, the message the human output
// shows, and a hint at what to do about it.
#include <exception>
#include <string>

#include "common/error_class.h"

namespace updater {

struct ErrorReport {
    ErrorClass error_class = ErrorClass::Module;
    std::string message;
    std::string hint;
};

// The class of an exception: its tag where it carries one, otherwise its type.
ErrorClass error_class_of(const std::exception& error);

// What to try next for a failure of this class.
std::string_view error_class_hint(ErrorClass error_class);

// `message` is the line the runner prints for the failure.
ErrorReport error_report(ErrorClass error_class, std::string message);

}  // namespace updater
