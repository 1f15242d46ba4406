// The macOS way of looking at a folder entry, run on Linux: a link swapped for another between
// the look and the reading of its text is refused, never followed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/posix_entry.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using updater::files::detail::EntryLook;

TEST(MacosEntryLook, TheLinkTextComesFromTheLinkLookedAtOrNotAtAll) {
    testing_support::TempDir dir{"entry-look"};
    fs::create_symlink("first-target", dir.path() / "link");
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    char text[64];

    const EntryLook look(folder, "link");
    ASSERT_EQ(look.error(), 0);
    EXPECT_TRUE(S_ISLNK(look.info().st_mode));
    ASSERT_EQ(look.read_link(text, sizeof text), 12);
    EXPECT_EQ(std::string(text, 12), "first-target");

    // Another user puts a link of theirs in its place after the look (the file system may hand
    // the new link the old one's inode number; its owner still tells them apart).
    fs::remove(dir.path() / "link");
    fs::create_symlink("/etc/passwd", dir.path() / "link");
    if (::lchown((dir.path() / "link").c_str(), 65534, 65534) != 0) {
        ::close(folder);
        GTEST_SKIP() << "a link of another user cannot be made here (needs root)";
    }
    errno = 0;
    EXPECT_EQ(look.read_link(text, sizeof text), -1);
    EXPECT_EQ(errno, EAGAIN);

    const EntryLook missing(folder, "absent");
    EXPECT_EQ(missing.error(), ENOENT);
    ::close(folder);
}

}  // namespace
