/*
 * Maps each failure class to its fixed lower-case name.
 */
#include "common/error_class.h"

namespace updater {

std::string_view error_class_name(ErrorClass error_class) {
    switch (error_class) {
        case ErrorClass::Input:
            return "input";
        case ErrorClass::Port:
            return "port";
        case ErrorClass::Connection:
            return "connection";
        case ErrorClass::Module:
            return "module";
        case ErrorClass::Flash:
            return "flash";
        case ErrorClass::Package:
            return "package";
        case ErrorClass::Interrupted:
            return "interrupted";
    }
    // Reached only by a value that matches no enumerator; the switch has no default, so compilers
    // can warn when a new class lacks a case.
    return "module";
}

}  // namespace updater
