// The Windows side of the files seam: binary contents whatever the bytes, folders, read-only
// and linked targets refused with nothing written, and the state files' exclusive create and
// atomic replace.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using updater::Failure;
using updater::files::create_new_file;
using updater::files::FolderError;
using updater::files::read_input;
using updater::files::replace_file;
using updater::files::replace_state_file;

namespace {

using Bytes = std::vector<std::uint8_t>;

class Files : public ::testing::Test {
  protected:
    // The name is joined without touching the disk, so a test can also name a file that must not
    // exist, such as absent.bin.
    fs::path at(const std::string& name) const { return dir_.path() / name; }
    // The UTF-8 form the command line hands over.
    std::string utf8(const std::string& name) const {
        // On Windows path::string() goes through the active code page, while u8string() gives
        // UTF-8 on every machine. Its characters may be char8_t, so they are copied one by one
        // into a plain std::string.
        const auto text = at(name).u8string();
        return std::string(text.begin(), text.end());
    }
    static std::string text_of(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void put(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
    // Returns an empty string when the write succeeds, so a HasSubstr check on the result also
    // fails if nothing was refused. An exception that is not a Failure passes through and fails
    // the test.
    static std::string replace_error(const std::string& path, const Bytes& contents) {
        try {
            replace_file(path, contents);
            return "";
        } catch (const Failure& e) {
            return e.what();
        }
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            found.push_back(e.path().filename().string());
        }
        // The order of a directory iteration is unspecified, so the names are sorted before tests
        // compare them with a literal list.
        std::sort(found.begin(), found.end());
        return found;
    }

    testing_support::TempDir dir_{"files-test"};
};

// Text mode would write CR LF for LF and stop reading at Ctrl-Z.
TEST_F(Files, BinaryContentsRoundTripByteForByteUnderNonAsciiNames) {
    Bytes contents;
    for (int i = 0; i < 3000; ++i) {
        for (std::uint8_t b : {0x0A, 0x0D, 0x1A, 0x0D, 0x0A, 0x00}) {
            // Every seventh round is shifted by its index, so that other byte values occur too:
            // round 7 turns 0x0A into 0x11. The sum wraps at 256, as in round 252, where 0x0A
            // becomes 0x06.
            contents.push_back(static_cast<std::uint8_t>(b + (i % 7 == 0 ? i % 256 : 0)));
        }
    }
    // Joining an empty name leaves a separator at the end, so the file name can be appended
    // directly. The escapes are U+00FC and U+20AC in UTF-8.
    const std::string path = utf8("") + "Sicherung-\xC3\xBC\xE2\x82\xAC.bin";
    replace_file(path, contents);
    // A limit above the file's size returns the whole file, and a smaller one cuts the result
    // instead of failing.
    EXPECT_EQ(read_input(path, contents.size() + 10), contents);
    EXPECT_EQ(read_input(path, 5), Bytes(contents.begin(), contents.begin() + 5));
    // Replacing keeps nothing of the old, longer file and leaves no temporary file.
    replace_file(path, bytes("\x1a\n"));
    EXPECT_EQ(read_input(path, 100), bytes("\x1a\n"));
    EXPECT_EQ(names().size(), 1u);
}

TEST_F(Files, FoldersReadOnlyFilesAndMissingFoldersAreRefusedWithNothingWritten) {
    fs::create_directory(at("folder"));
    EXPECT_THROW(read_input(utf8("folder"), 10), FolderError);
    EXPECT_THROW(replace_file(utf8("folder"), bytes("x")), FolderError);
    // With a trailing separator the path must still be recognised as a folder, not taken for a
    // file with an empty name.
    EXPECT_THROW(replace_file(utf8("folder") + "\\", bytes("x")), FolderError);

    put(at("old.cb"), "old backup");
    // Asserted, because without the attribute the replacement below would go through. It is reset
    // after the checks, since Windows does not delete a file while it is read-only.
    ASSERT_TRUE(::SetFileAttributesW(at("old.cb").c_str(), FILE_ATTRIBUTE_READONLY));
    const std::string error = replace_error(utf8("old.cb"), bytes("new"));
    EXPECT_THAT(error, HasSubstr("read-only"));
    EXPECT_THAT(error, HasSubstr("Cannot write " + utf8("old.cb")));
    EXPECT_EQ(text_of(at("old.cb")), "old backup");
    ::SetFileAttributesW(at("old.cb").c_str(), FILE_ATTRIBUTE_NORMAL);

    EXPECT_THAT(replace_error(utf8("absent\\x.cb"), bytes("new")), HasSubstr("Cannot create"));
    try {
        read_input(utf8("absent.bin"), 10);
        ADD_FAILURE() << "no failure";
    } catch (const Failure& e) {
        EXPECT_THAT(e.what(), HasSubstr("Cannot open " + utf8("absent.bin") + ": "));
    }
    // The full listing shows that no temporary file stayed behind and that the missing parent
    // folder was not created on the way.
    EXPECT_EQ(names(), (std::vector<std::string>{"folder", "old.cb"}));
}

TEST_F(Files, StateFilesAreCreatedOnlyUnderFreeNamesAndReplacedWhole) {
    EXPECT_TRUE(create_new_file(at("a.cb"), "first\n\x1a"));
    // A taken name is an ordinary outcome, told by the return value and not by an exception, and
    // the first contents stay.
    EXPECT_FALSE(create_new_file(at("a.cb"), "second"));
    EXPECT_EQ(text_of(at("a.cb")), "first\n\x1a");

    // The first call finds no target and the second finds one, so both creating and replacing are
    // covered. The CR LF must come back unchanged.
    replace_state_file(at("pending.entry"), "one\n");
    replace_state_file(at("pending.entry"), "two\r\n");
    EXPECT_EQ(text_of(at("pending.entry")), "two\r\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"a.cb", "pending.entry"}));

    EXPECT_THROW(replace_state_file(at("absent") / "pending.entry", "x"),
                 updater::files::StateFileError);
}

}  // namespace
