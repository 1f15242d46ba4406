// Ports that only POSIX systems have: a pseudo-terminal and links to devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "runner_harness.h"
#include "support/temp_dir.h"

using runner_testing::invalid_port;
using runner_testing::MODE_HINT;
using runner_testing::RunnerHarness;

TEST(Runner, PseudoTerminalsAndLinksToDevicesGetAHint) {
    const testing_support::TempDir temp("updater-port-hint");
    // A real pseudo-terminal, and links to it and to another device.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave side can be opened only after both grantpt and unlockpt. The assertions end the
    // test at once if a step fails.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Copied at once, because ptsname may return a static buffer that a later call overwrites.
    const std::string pty = ::ptsname(master);
    const std::string pty_link = (temp.path() / "module").string();
    const std::string device_link = (temp.path() / "usb-FTDI_FT232R_A1-if00-port0").string();
    std::filesystem::create_symlink(pty, pty_link);
    std::filesystem::create_symlink("/dev/null", device_link);
    const std::string modes = MODE_HINT;

    // The refusal line names the port as typed, and the hint then tells what it leads to. A link
    // to an ordinary device also gets its target suggested for -p.
    const std::pair<std::string, std::string> cases[] = {
        {pty, invalid_port(pty) + pty + " is a pseudo-terminal: " + modes},
        {pty_link, invalid_port(pty_link) + pty_link + " is a link to the pseudo-terminal " + pty +
                       ": " + modes},
        {device_link, invalid_port(device_link) + device_link +
                          " is a link to /dev/null: give -p /dev/null, or " + modes},
    };
    // The master stays open until the loop is over, so the pseudo-terminal still exists while its
    // name is examined.
    for (const auto& [port, err] : cases) {
        RunnerHarness h;
        // No mode flag is given and the port list is empty, so the run must end with status 2
        // before a programmer is requested.
        EXPECT_EQ(h.run({"-p", port, "wmac"}), 2);
        EXPECT_EQ(h.err.str(), err);
        EXPECT_TRUE(h.factory_calls.empty());
    }
    ::close(master);
}
