#pragma once
// The small, stable set of failure classes a script may branch on. Most classes follow from an
// exception's type; where the type cannot tell (an InputError that names a bad port, a failure
// found while checking a package), the throw site or a boundary tags the exception.
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "common/errors.h"

namespace updater {

enum class ErrorClass {
    Input,        // the command line, or a file or value it names, cannot be used
    Port,         // the serial port cannot be found or opened, or went away
    Connection,   // no contact with the module, or the link failed during the run
    Module,       // the module answered but refused a request or is not a supported module
    Flash,        // the flash does not hold what was written or erased
    Package,      // the firmware package or image cannot be used on this module
    Interrupted,  // the user or the system stopped the run
};

// "input", "port", "connection", "module", "flash", "package", "interrupted".
std::string_view error_class_name(ErrorClass error_class);

// Carried by an exception whose class its type does not tell.
class ErrorClassTag {
  public:
    explicit ErrorClassTag(ErrorClass error_class) : error_class_(error_class) {}
    virtual ~ErrorClassTag() = default;
    ErrorClass error_class() const { return error_class_; }

  private:
    ErrorClass error_class_;
};

// An exception of type E (still caught as E) that carries its class.
template <class E>
class Classified : public E, public ErrorClassTag {
  public:
    Classified(ErrorClass error_class, const std::string& message)
        : E(message), ErrorClassTag(error_class) {}
};

// Runs `work`; an InputError or Failure of exactly those types that leaves it is tagged with
// `error_class`. Errors with a type of their own (device, port, interrupt) and errors tagged
// already pass unchanged, since their class is known better where they arose.
template <class Work>
decltype(auto) with_error_class(ErrorClass error_class, Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (const ErrorClassTag&) {
        throw;
    } catch (const InputError& e) {
        if (typeid(e) != typeid(InputError)) {
            throw;
        }
        throw Classified<InputError>(error_class, e.what());
    } catch (const Failure& e) {
        if (typeid(e) != typeid(Failure)) {
            throw;
        }
        throw Classified<Failure>(error_class, e.what());
    }
}

}  // namespace updater
