#include "engine/error_report.h"

#include <cctype>

#include "bridge/ulvaro.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "esp/flasher_errors.h"
#include "serial/port.h"

namespace updater {

ErrorClass error_class_of(const std::exception& error) {
    if (const auto* tag = dynamic_cast<const ErrorClassTag*>(&error)) {
        return tag->error_class();
    }
    // Most derived types first: each is also one of the types below it.
    if (dynamic_cast<const Interrupted*>(&error) != nullptr) {
        return ErrorClass::Interrupted;
    }
    if (dynamic_cast<const InputError*>(&error) != nullptr) {
        return ErrorClass::Input;
    }
    if (dynamic_cast<const serial::PortError*>(&error) != nullptr) {
        return ErrorClass::Port;
    }
    if (dynamic_cast<const esp::FlashSizeError*>(&error) != nullptr) {
        // An address or length the user gave that does not fit the flash; a package's
        // contents are checked against the flash before this, and tagged as the package's.
        return ErrorClass::Input;
    }
    if (dynamic_cast<const esp::ModuleError*>(&error) != nullptr) {
        return ErrorClass::Module;
    }
    if (dynamic_cast<const esp::FlashVerifyError*>(&error) != nullptr) {
        return ErrorClass::Flash;
    }
    if (dynamic_cast<const esp::FlasherError*>(&error) != nullptr ||
        dynamic_cast<const bridge::BridgeError*>(&error) != nullptr) {
        // Timeouts, garbled or missing replies, a closed link.
        return ErrorClass::Connection;
    }
    if (dynamic_cast<const Failure*>(&error) != nullptr) {
        // Untagged failures are about the files and values the command line names.
        return ErrorClass::Input;
    }
    return ErrorClass::Module;
}

std::string_view error_class_hint(ErrorClass error_class) {
    switch (error_class) {
        case ErrorClass::Input:
            return "Check the command line and the files it names.";
        case ErrorClass::Port:
            return "Check the port name (the list command shows the ports) and that no other "
                   "program holds the port.";
        case ErrorClass::Connection:
            return "Check the cable and the module's power, try -s auto or a lower speed (-s), "
                   "and run again.";
        case ErrorClass::Module:
            return "The module refused the request or is not a supported module.";
        case ErrorClass::Flash:
            return "The flash did not keep what was written; run again, and set the module "
                   "aside if it fails again.";
        case ErrorClass::Package:
            return "Check that the firmware package or image is meant for this module.";
        case ErrorClass::Interrupted:
            return "The run was stopped; what it was changing may be incomplete: run the "
                   "command again.";
    }
    return "";
}

ErrorReport error_report(ErrorClass error_class, std::string message) {
    // A message that carries its own advice gives the same advice to a machine reader as to a
    // person; the class's general advice is for messages without one.
    constexpr std::string_view marker = "Hint: ";
    std::string hint(error_class_hint(error_class));
    if (const std::size_t at = message.rfind(marker); at != std::string::npos) {
        std::string own = message.substr(at + marker.size());
        if (!own.empty()) {
            own[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(own[0])));
            hint = std::move(own);
        }
    }
    return {error_class, std::move(message), std::move(hint)};
}

}  // namespace updater
