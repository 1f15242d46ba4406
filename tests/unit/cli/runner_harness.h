/*
 * Runs the command line runner in memory: a test passes arguments and gets back the exit status,
 * the captured output and the recorded calls. run() builds a RunnerContext whose environment
 * lookup, port list and programmer factory read the harness's fields, so a test sets those fields
 * first. The factory notes what it was asked for, then either throws or builds a DeviceProgrammer
 * whose seams attach it to the fake loader. The fake and the streams belong to the harness and
 * run() does not clear them, so results can be inspected afterwards and a second run adds to the
 * first.
 */
#pragma once
// The runner over a FakeLoader, with fixed ports and environment: shared by the runner tests.
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/front_end.h"
#include "programmer/partitions.h"
#include "support/programmer_fixture.h"

namespace runner_testing {

using testing_support::FakeLoader;
using testing_support::LoaderRef;

// Reports no bridge and versions of 0, and turns the mode changes into no-ops, so that runs in PIC
// mode need no hardware.
class NoBridge : public bridge::Bridge {
  public:
    bool isdetected() override { return false; }
    int read_product_id() override { return 0; }
    int read_hw_version() override { return 0; }
    int read_fw_version() override { return 0; }
    void enter_vorlix_programming_mode() override {}
    void exit_vorlix_programming_mode(bool) override {}
    void reset_vorlix_module() override {}
    void close() override {}
};

// A module whose reset on leaving programming mode fails.
class ResetFailsLoader : public LoaderRef {
  public:
    using LoaderRef::LoaderRef;
    // Throws before anything reaches the fake, so no "hard_reset" is recorded for it.
    void hard_reset() override { throw esp::FlasherError("port vanished"); }
};

class FixedPorts : public updater::PortEnumerator {
  public:
    std::vector<updater::PortRecord> records;
    std::vector<updater::PortRecord> ports() override { return records; }
};

// Filled by position in run(), so the order of the fields must match the push_back there; swapping
// two of the bools would still compile.
struct FactoryCall {
    std::string port;
    std::uint32_t speed;
    bool continuation, ulvaro, debug, reset;
};

// Runs the runner over a FakeLoader; the programmer attaches to it without a handshake.
struct RunnerHarness {
    FakeLoader fake;
    std::ostringstream out, err;
    updater::Console console{out, err};
    FixedPorts ports;
    std::map<std::string, std::string> env;
    std::vector<FactoryCall> factory_calls;
    bool connect_fails = false;
    std::string connect_failure = "Failed to connect to ESP32: no serial data received";
    bool reset_fails = false;
    updater::SharedPackageWork* shared_work = nullptr;

    int run(std::vector<std::string> args) {
        updater::RunnerContext context{
            console,
            [this](const std::string& name) -> std::optional<std::string> {
                // A name held with an empty value comes back as an empty string, not as nullopt,
                // so a test can tell ESPPORT set but empty from ESPPORT unset.
                auto it = env.find(name);
                if (it == env.end())
                    return std::nullopt;
                return it->second;
            },
            ports,
            [this](const updater::ProgrammerOptions& options) {
                // Recorded before the possible throw, so a failed connection counts as a call too.
                // An empty factory_calls therefore means that the runner ended before trying to
                // connect.
                factory_calls.push_back({options.port, options.speed, options.continuation,
                                         options.mode == updater::LinkMode::Bridge, options.debug,
                                         options.reset});
                if (connect_fails) {
                    throw esp::FlasherError(connect_failure);
                }
                updater::ProgrammerSeams seams;
                seams.attach_running_stub = [this](
                                                const std::string&, std::uint32_t,
                                                updater::Console&) -> std::unique_ptr<esp::Loader> {
                    if (reset_fails)
                        return std::make_unique<ResetFailsLoader>(fake);
                    return std::make_unique<LoaderRef>(fake);
                };
                seams.make_bridge = [](const std::string&) -> std::unique_ptr<bridge::Bridge> {
                    return std::make_unique<NoBridge>();
                };
                seams.sleep = [](std::chrono::milliseconds) {};
                // Console output of the programmer goes where the runner's goes; the fake is
                // ready, so attach to it whatever the run asked for.
                updater::ProgrammerOptions attached = options;
                // Set on a copy after the call was recorded, so factory_calls keeps the
                // continuation the runner asked for.
                attached.continuation = true;
                return std::make_unique<updater::DeviceProgrammer>(console, attached, seams);
            }};
        context.shared_work = shared_work;
        return updater::run(args, context);
    }

    // Judged by a "disconnect" among the fake's calls; one left by an earlier run on the same
    // harness counts as well.
    bool left_programming_mode() const {
        return std::find(fake.calls.begin(), fake.calls.end(), "disconnect") != fake.calls.end();
    }
};

// What the runner says after refusing a port whose USB identity it cannot read.
inline const char* const MODE_HINT =
    "give --ftdi (a plain USB-serial adapter) or --pic (an expansion board with a PIC "
    "bridge) to choose the mode, since the port's USB identity cannot be read.\n";

// An empty port gives "Invalid serial port ! Use ...", which the tests expect as it stands.
inline std::string invalid_port(const std::string& port) {
    return "Invalid serial port " + port + "! Use list command to show valid ports.\n";
}

}  // namespace runner_testing
