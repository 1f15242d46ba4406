/*
 * Checks the order in which the state folder is chosen: an absolute XDG path as it is, else
 * Library/Application Support under `home`, else under `database_home`. A relative XDG path or an
 * empty value counts as unset, and with nothing left the result is std::nullopt.
 */
#include "common/macos_state_folder.h"

#include <gtest/gtest.h>

namespace {

TEST(MacosStateFolder, XdgWhenAbsoluteElseApplicationSupportOfTheHomeFolder) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* database_home;
        std::optional<std::filesystem::path> expected;
    };
    const Case cases[] = {
        {"/tmp/state", "/Users/ann", "/Users/db", "/tmp/state"},
        {"relative/state", "/Users/ann", nullptr, "/Users/ann/Library/Application Support"},
        {"", "/Users/ann", nullptr, "/Users/ann/Library/Application Support"},
        {nullptr, "/Users/ann", "/Users/db", "/Users/ann/Library/Application Support"},
        {nullptr, "", "/Users/db", "/Users/db/Library/Application Support"},
        {nullptr, nullptr, "/Users/db", "/Users/db/Library/Application Support"},
        {nullptr, nullptr, nullptr, std::nullopt},
        {nullptr, "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, hence the text for unset values.
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        EXPECT_EQ(updater::macos::state_folder(c.xdg, c.home, c.database_home), c.expected);
    }
}

}  // namespace
