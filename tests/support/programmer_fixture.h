#pragma once
// A DeviceProgrammer over a FakeLoader, with the console captured in strings.
#include <memory>
#include <sstream>

#include "common/console.h"
#include "programmer/device_programmer.h"
#include "programmer/partitions.h"
#include "support/fake_loader.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace testing_support {

// Forwards to a FakeLoader the fixture keeps, so tests can inspect it after the programmer
// took ownership of its loader.
class LoaderRef : public esp::Loader {
  public:
    explicit LoaderRef(FakeLoader& fake) : fake_(fake) {}
    void change_baud(std::uint32_t b) override { fake_.change_baud(b); }
    esp::Bytes read_flash(std::uint32_t o, std::uint32_t n, updater::Reporter& r,
                          std::string_view target) override {
        return fake_.read_flash(o, n, r, target);
    }
    void erase_region(std::uint32_t o, std::uint32_t n, updater::Reporter& r,
                      std::string_view target) override {
        fake_.erase_region(o, n, r, target);
    }
    void erase_flash() override { fake_.erase_flash(); }
    std::uint32_t detect_flash_size() override { return fake_.detect_flash_size(); }
    void write_flash(const esp::Args& a, updater::Reporter& r) override { fake_.write_flash(a, r); }
    std::string get_chip_description() override { return fake_.get_chip_description(); }
    std::array<std::uint8_t, 6> read_mac() override { return fake_.read_mac(); }
    void hard_reset() override { fake_.hard_reset(); }
    void disconnect() override { fake_.disconnect(); }

  private:
    FakeLoader& fake_;
};

// The block journal of this test process, in a folder of its own. ctest runs the tests of several
// programs at once, all on the same fake module: with one shared journal a test would find the
// copies and pending changes of another and print warnings it does not expect.
struct PrivateStateHome {
    TempDir folder{"updater-test-state"};
    ScopedEnvironment variable{"XDG_STATE_HOME", folder.path().string()};
};
inline const PrivateStateHome private_state_home_of_this_process;

struct ProgrammerFixture {
    explicit ProgrammerFixture(std::uint32_t flash_bytes = 4 * 1024 * 1024,
                               std::uint32_t detected_bytes = 4 * 1024 * 1024, bool debug = true,
                               std::uint32_t baud = 921600)
        : fake(flash_bytes, detected_bytes), console(out, err) {
        updater::ProgrammerSeams seams;
        seams.attach_running_stub = [this](const std::string&, std::uint32_t,
                                           updater::Console&) -> std::unique_ptr<esp::Loader> {
            return std::make_unique<LoaderRef>(fake);
        };
        seams.sleep = [](std::chrono::milliseconds) {};
        seams.make_bridge = [](const std::string&) -> std::unique_ptr<bridge::Bridge> {
            return nullptr;
        };
        // Continuation mode attaches without reset, sync or speed switch: the fake is ready.
        updater::ProgrammerOptions options;
        options.port = "/dev/fake";
        options.speed = baud;
        options.continuation = true;
        options.debug = debug;
        programmer = std::make_unique<updater::DeviceProgrammer>(console, options, seams);
        programmer->set_reporter(reporter);
        fake.calls.clear();
        out.str("");
        err.str("");
    }

    FakeLoader fake;
    std::ostringstream out;
    std::ostringstream err;
    updater::Console console;
    RecordingReporter reporter;
    // The messages of the Result notes the programmer was given.
    std::vector<std::string>& log = reporter.results;
    std::unique_ptr<updater::DeviceProgrammer> programmer;
};

}  // namespace testing_support
