// Secret files that only POSIX systems have: a FIFO and an endless device.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "cli/arguments.h"
#include "common/errors.h"
#include "support/temp_dir.h"

namespace {

// The error with which reading the command line's secret fails.
std::string refusal(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    updater::Console console(out, err);
    std::istringstream standard_input;
    try {
        updater::process_arguments(
            args, [](const std::string&) { return std::optional<std::string>(); }, console,
            standard_input);
    } catch (const updater::InputError& e) {
        return e.what();
    }
    return "accepted";
}

}  // namespace

TEST(Arguments, SecretsFromAFifoOrAnEndlessDeviceNeitherWaitNorGrow) {
    const testing_support::TempDir dir("secrets-posix");
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO nobody writes to reads as empty instead of waiting forever.
    EXPECT_EQ(refusal({"-p", "x", "wifi", "--pwd-file", fifo}),
              "--pwd-file " + fifo +
                  ": the file is empty, so there is no secret (it is the first line); to clear "
                  "the field, give --pwd \"\"");
    // Reading stops after 4097 bytes: /dev/zero would otherwise give some 270 MB.
    EXPECT_EQ(refusal({"-p", "x", "quoxel", "--token-file", "/dev/zero"}),
              "--token-file /dev/zero: the first line is longer than 4096 bytes; the secret is the "
              "first line of the file");
}
