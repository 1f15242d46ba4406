#pragma once
// The steps a run of a command on one module is made of, shared by the run on one port and the
// run on each of several: the exit statuses, running the command on a connected module,
// turning what a run throws into its message and status, and what --record writes of a run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/error_class.h"
#include "common/errors.h"
#include "common/follow_up.h"
#include "common/interrupt.h"
#include "common/printable.h"
#include "engine/command_line.h"
#include "engine/context.h"
#include "engine/error_report.h"
#include "engine/json_events.h"
#include "engine/run_record.h"
#include "programmer/device_programmer.h"
#include "serial/port_list.h"

namespace updater::run_steps {

inline constexpr int kDone = 0;
inline constexpr int kFailureLeftProgrammingMode = 1;
inline constexpr int kFailureStillInProgrammingMode = 2;
// An input error is no success: it ends with 2 like a rejected command line.
inline constexpr int kInputError = 2;
inline constexpr int kInterrupted = 130;

// What a run found out about its module once connected.
struct ModuleIdentity {
    std::optional<std::string> chip;
    std::optional<std::string> mac;
    std::optional<std::int64_t> flash_size;
    // The link's full speed once connected (with -s auto: the speed it settled on).
    std::optional<std::uint32_t> speed;
};

// What a run on one of several modules (or with --record) needs besides the command's own work.
struct ModuleHooks {
    // Reports the run's progress in place of the console's reporter (not under --json).
    Reporter* reporter = nullptr;
    // Read the chip, the MAC and the flash size once connected, into `identity`.
    bool identify = false;
    // Told the MAC once connected; may throw to end the run (the same module on another port).
    std::function<void(const std::string& mac)> on_mac;
    // Told what was found out once connected (under identify).
    std::function<void(const ModuleIdentity& identity)> on_identity;
    ModuleIdentity identity;
};

// The steps of a run from the mode choice on; `programmer` is set as soon as it exists so that
// the failure handling can take the module out of programming mode. `reporter` outlives it;
// under --json the run reports through `json` instead.
int run_command(CommandLine& cl, EngineContext& context, std::unique_ptr<Reporter>& reporter,
                std::unique_ptr<DeviceProgrammer>& programmer, JsonEventStream* json,
                ModuleHooks* hooks);

// The follow-up line, when there is one, is printed after the message and becomes the hint.
void tell_follow_up(Console& console, std::optional<ErrorReport>& report,
                    const std::string& follow_up);

// Prints the interruption and, once the command has begun to change the module, what it leaves
// behind; the status is that of an interrupted run.
int interrupted(Console& console, std::optional<ErrorReport>& report,
                const std::string& message = "Interrupted");

// Prints the failure and tries to leave programming mode; the status says whether that worked.
int failed(Console& console, std::optional<ErrorReport>& report, ErrorClass error_class,
           const std::string& message, DeviceProgrammer* programmer,
           const std::string& follow_up = {});

// Runs `body`, turning what it throws into the message, the report and the status of the run.
// `programmer` is the run's, once it exists: a failure takes the module out of programming mode.
template <class Body>
int guarded(Console& console, std::optional<ErrorReport>& report,
            std::unique_ptr<DeviceProgrammer>& programmer, Body&& body) {
    try {
        return body();
    } catch (const Interrupted& e) {
        return interrupted(console, report, e.what());
    } catch (const InputError& e) {
        if (interrupt_requested()) {
            return interrupted(console, report);
        }
        const std::string line = printable_lines(e.what());
        console.eprint(line);
        report = error_report(error_class_of(e), line);
        tell_follow_up(console, report, follow_up_of(e));
        return kInputError;
    } catch (const std::exception& e) {
        // An operation cut short by the signal fails in its own way; the interrupt is the cause.
        if (interrupt_requested()) {
            return interrupted(console, report);
        }
        return failed(console, report, error_class_of(e), e.what(), programmer.get(),
                      follow_up_of(e));
    } catch (...) {
        if (interrupt_requested()) {
            return interrupted(console, report);
        }
        return failed(console, report, ErrorClass::Module, "unknown error", programmer.get());
    }
}

// What --record writes of a run, gathered on the way.
struct RecordFacts {
    std::optional<std::string> path;
    // The record file was found unwritable before the run: its message is out, and no line is
    // tried.
    bool unusable = false;
    std::string command;
    std::optional<std::string> port;
    // A command line refused before any port was opened: the ports it named (or --all-ports
    // matched), one record line each; with --all-ports before the match, one line without one.
    std::vector<std::string> ports;
    bool all_ports = false;
    bool works_on_modules = true;  // false for a command that reaches no module (list)
    std::optional<std::string> location;
    ModuleIdentity identity;
    std::optional<std::string> package;
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point started_steady = std::chrono::steady_clock::now();
};

// The package a flash writes, as given on its command line; nothing for any other command.
std::optional<std::string> package_of(const CommandLine& cl);

// The USB location of `port` as `ports` lists it; nothing when it is not known.
std::optional<std::string> usb_location(const std::string& port, PortEnumerator& ports);

// The SHA-256 of a package file as 64 lower-case hexadecimal digits; nothing when it cannot be
// read.
std::optional<std::string> package_digest(const std::string& path);

RecordEntry record_entry(const RecordFacts& facts, int status,
                         const std::optional<ErrorReport>& report,
                         const std::optional<std::string>& package_sha256);

// Appends the record line; a record that cannot be written fails a run that otherwise
// succeeded, since the line's log would miss it.
int append_record(RunRecord& record, const RecordEntry& entry, Console& console, int status);

}  // namespace updater::run_steps
