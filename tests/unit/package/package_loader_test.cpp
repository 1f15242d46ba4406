/*
 * Checks how a firmware package becomes a script for the programmer: the loader takes the
 * package's bytes or path, picks one script document by flash size and secure boot, merges the
 * partitions it names and puts image bytes into the write instructions. The tests build archives,
 * pass them to `updater::load_tar` with the programmer of a fixture, and compare the script or the
 * error text, often from a table of cases. A load can change the programmer's partition table, so
 * a fixture is not carried from one load to the next.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "package/package_loader.h"
#include "programmer/partitions.h"
#include "support/package_builder.h"
#include "support/programmer_fixture.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

using testing_support::build_package;
using testing_support::Compression;
using testing_support::PackageMember;
using testing_support::ProgrammerFixture;
using updater::Failure;
using updater::ImageBytes;
using updater::InputError;
using updater::Script;

namespace {

constexpr std::uint32_t MiB = 1024 * 1024;

// A document whose script erases a target named after the document, so a test can tell
// which one the loader chose.
std::string document(const std::string& tag) {
    // The raw string closes just before the tag, so document("script2") gives {"version": 1,
    // "script": [["e", "script2"]]}.
    return R"({"version": 1, "script": [["e", ")" + tag + R"("]]})";
}

// Reads the tag back from the first instruction's target. The check for an empty script is needed
// because front() on an empty container is undefined.
std::string chosen(const Script& script) {
    return script.empty() ? "<empty>" : script.front().target;
}

std::vector<std::uint8_t> bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

// The document for the flash size comes first, with _enc added under secure boot; if it is absent
// or cannot be parsed, script2 is tried, then script. One that parses but lacks a version or a
// script goes straight to script: in the case "nothing usable" the package holds a good script2
// and is refused all the same.
TEST(PackageLoader, FallbackChainPicksTheDocumentForTheFlashSizeAndSecureBoot) {
    struct Case {
        const char* name;
        std::uint32_t flash_size;
        bool secure;
        std::vector<PackageMember> members;
        std::string expected;  // the chosen document's tag, or the error message
    };
    // The first three bodies are valid JSON that misses something, a null version being counted as
    // none. `bare` is the oldest form, a list of instructions with no object round it.
    const std::string no_version = R"({"script": [["e", "no_version"]]})";
    const std::string no_script = R"({"version": 1})";
    const std::string null_version = R"({"version": null, "script": [["e", "x"]]})";
    const std::string bare = R"([["e", "script"]])";
    auto text = PackageMember::text;
    // Sizes are in bytes: 8u << 20 is 8388608 and 512u << 10 is 524288. The last three cases hold
    // a bare script that would do on a supported size and still end in the size error, so the
    // fallback does not help a module of another size.
    const std::vector<Case> cases = {
        {"8MB prefers script_8MB",
         8u << 20,
         false,
         {text("script", bare), text("script2", document("script2")),
          text("script_8MB", document("script_8MB"))},
         "script_8MB"},
        {"8MB secure without _enc uses script2",
         8u << 20,
         true,
         {text("script_8MB", document("script_8MB")), text("script2", document("script2"))},
         "script2"},
        {"8MB secure uses _enc",
         8u << 20,
         true,
         {text("script_8MB", document("script_8MB")),
          text("script_8MB_enc", document("script_8MB_enc"))},
         "script_8MB_enc"},
        {"4MB prefers script_4MB",
         4u << 20,
         false,
         {text("script_8MB", document("script_8MB")), text("script2", document("script2")),
          text("script_4MB", document("script_4MB"))},
         "script_4MB"},
        {"4MB secure uses _enc",
         4u << 20,
         true,
         {text("script_4MB", document("script_4MB")),
          text("script_4MB_enc", document("script_4MB_enc"))},
         "script_4MB_enc"},
        {"size document not JSON",
         8u << 20,
         false,
         {text("script_8MB", "{not json"), text("script2", document("script2")),
          text("script", bare)},
         "script2"},
        {"size document not UTF-8",
         8u << 20,
         false,
         {PackageMember::bytes("script_8MB", {0x7B, 0xFF, 0xFE, 0x7D}),
          text("script2", document("script2"))},
         "script2"},
        {"size document without version skips script2",
         8u << 20,
         false,
         {text("script_8MB", no_version), text("script2", document("script2")),
          text("script", bare)},
         "script"},
        {"size document without script skips script2",
         8u << 20,
         false,
         {text("script_8MB", no_script), text("script2", document("script2")),
          text("script", bare)},
         "script"},
        {"null version counts as missing",
         8u << 20,
         false,
         {text("script_8MB", null_version), text("script", bare)},
         "script"},
        {"a document that is not an object",
         8u << 20,
         false,
         {text("script_8MB", "[1, 2]"), text("script2", document("script2")), text("script", bare)},
         "script"},
        {"both documents unparsable",
         8u << 20,
         false,
         {text("script_8MB", "]"), text("script2", "]"), text("script", bare)},
         "script"},
        {"oldest form alone on 4MB", 4u << 20, false, {text("script", bare)}, "script"},
        {"oldest form alone on 8MB", 8u << 20, false, {text("script", bare)}, "script"},
        {"nothing usable",
         8u << 20,
         false,
         {text("script_8MB", no_version), text("script2", document("script2"))},
         "Your board is not supported by this firmware package\nThis package holds the script "
         "documents script_8MB, script2; this module has 8 MB of flash and needs script_8MB, or "
         "a usable script2 or script."},
        {"oldest form unparsable",
         4u << 20,
         false,
         {text("script", "[[\"e\", ")},
         "Your board is not supported by this firmware package\nThis package holds the script "
         "documents script; this module has 4 MB of flash and needs script_4MB, or a usable "
         "script2 or script."},
        {"empty package, secure boot",
         4u << 20,
         true,
         {text("script_8MB_enc", document("x"))},
         "Your board is not supported by this firmware package\nThis package holds the script "
         "documents script_8MB_enc; this module has 4 MB of flash and needs script_4MB_enc, or "
         "a usable script2 or script."},
        {"2MB flash",
         2u << 20,
         false,
         {text("script_4MB", document("script_4MB")), text("script", bare)},
         "Cannot detect flash size! .. Aborting"},
        {"16MB flash",
         16u << 20,
         false,
         {text("script", bare)},
         "Cannot detect flash size! .. Aborting"},
        {"512KB flash is no 4MB flash",
         512u << 10,
         false,
         {text("script_4MB", document("script_4MB")), text("script", bare)},
         "Cannot detect flash size! .. Aborting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture with the case's flash size keeps a partition table changed by one load out
        // of the next.
        ProgrammerFixture f(64 * 1024, c.flash_size);
        const auto package = build_package(c.members);
        std::string got;
        try {
            got = chosen(updater::load_tar(package, *f.programmer, c.secure));
        } catch (const std::exception& e) {
            // One string takes either the chosen tag or the message, so a case needs a single
            // expected value. Both error kinds are caught here; which kind is thrown is left to
            // the next test.
            got = e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
}

// A flash size with no document name, here 2 MB, is a Failure; a supported size for which the
// package holds nothing to use is an InputError. Both loads get the same empty package, so the
// flash size alone makes the difference.
TEST(PackageLoader, ErrorKindsOfTheChain) {
    ProgrammerFixture f(64 * 1024, 2u << 20);
    EXPECT_THROW(updater::load_tar(build_package({}), *f.programmer), Failure);
    ProgrammerFixture g(64 * 1024, 4u << 20);
    EXPECT_THROW(updater::load_tar(build_package({}), *g.programmer), InputError);

    // The flasher's own failure while the size is found is passed on as it is.
    ProgrammerFixture h(64 * 1024);
    // Makes the fake's flash detection fail with this text, which must come out with nothing put
    // before or after it.
    h.fake.failures["detect"] = {"flash id did not answer"};
    try {
        updater::load_tar(build_package({PackageMember::text("script", "[]")}), *h.programmer);
        FAIL() << "no failure";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "flash id did not answer");
    }
}

// The loader gets bytes and no file name, so an extension cannot tell it the compression. The
// version is the text "2" here, where other documents have a number, and is accepted as well.
TEST(PackageLoader, EveryCompressionIsRecognisedFromTheContent) {
    const std::vector<PackageMember> members = {
        PackageMember::text("script_4MB", R"({"version": "2", "script": [["w", "ota_0", "app"]]})"),
        PackageMember::bytes("app", std::vector<std::uint8_t>(5000, 0xA5)),
    };
    for (auto compression :
         {Compression::None, Compression::Gzip, Compression::Bzip2, Compression::Xz}) {
        SCOPED_TRACE(static_cast<int>(compression));
        ProgrammerFixture f;
        const Script script = updater::load_tar(build_package(members, compression), *f.programmer);
        ASSERT_EQ(script.size(), 1u);
        // A loaded write has the member's name joined to its command, and its argument changes
        // from that name to the image's bytes.
        EXPECT_EQ(script[0].command, "w:app");
        const auto& image = std::get<ImageBytes>(script[0].argument);
        EXPECT_EQ(*image, std::vector<std::uint8_t>(5000, 0xA5));
    }
}

TEST(PackageLoader, InputThatIsNoArchiveIsAFailure) {
    ProgrammerFixture f;
    // Text that is no archive and a buffer of no bytes at all must both throw; neither may come
    // back as an empty script.
    for (const std::string& junk :
         {std::string("just some text, not an archive\n"), std::string()}) {
        EXPECT_THROW(updater::load_tar(bytes(junk), *f.programmer), Failure);
    }
    try {
        updater::load_tar(std::filesystem::path("/nonexistent/pkg.tar"), *f.programmer);
        FAIL() << "no failure";
    } catch (const Failure& e) {
        // The reason at the end comes from a helper instead of a literal, so this check does not
        // fix its wording.
        EXPECT_EQ(e.what(), "Cannot open firmware package /nonexistent/pkg.tar: " +
                                testing_support::missing_folder_reason());
    }
}

// Five instructions go in and five come out in the same order. The last one already says "w:app"
// in the package, which looks like a loaded write but is not one: its argument stays the text
// "app", so the command alone does not show whether an image is held.
TEST(PackageLoader, LoadsImagesIntoWriteAndOverwriteInstructions) {
    ProgrammerFixture f;
    const auto package = build_package({
        PackageMember::text("script_4MB", R"({"version": 1, "script": [
            ["e", "0x1000", "0x2000"], ["w", "ota_0", "app"], ["o", "0x10000", "app"],
            ["x", "fs", "whatever"], ["w:app", "factory", "app"]]})"),
        PackageMember::bytes("app", {1, 2, 3}),
        PackageMember::bytes("app", {4, 5, 6, 7}),  // the last member of a name wins
    });
    const Script script = updater::load_tar(package, *f.programmer);
    ASSERT_EQ(script.size(), 5u);
    EXPECT_EQ(script[0].command, "e");
    EXPECT_EQ(std::get<std::string>(script[0].argument), "0x2000");
    EXPECT_EQ(script[1].command, "w:app");
    EXPECT_EQ(script[2].command, "o:app");
    // ImageBytes acts as a pointer: *first compares the contents, first.get() the address.
    const auto& first = std::get<ImageBytes>(script[1].argument);
    const auto& second = std::get<ImageBytes>(script[2].argument);
    EXPECT_EQ(*first, (std::vector<std::uint8_t>{4, 5, 6, 7}));
    // Both instructions hold the same bytes, not a copy each.
    EXPECT_EQ(first.get(), second.get());
    // Only an exact "w" or "o" loads an image; other commands are left for the runner.
    EXPECT_EQ(script[3].command, "x");
    EXPECT_EQ(std::get<std::string>(script[4].argument), "app");
    // Loading only prepares the script; no write call may have reached the fake by now.
    EXPECT_TRUE(f.fake.calls_starting("write").empty());
}

// Messages count instructions from 1: the write is second in the list, hence #2. Neither a file on
// the test machine nor the bytes of "../app" may turn up as the image.
TEST(PackageLoader, AMissingImageEndsTheLoadAsAFailure) {
    ProgrammerFixture f;
    // Links are not images, and "../app" is just a name that does not match "app".
    PackageMember link{"app", {}, PackageMember::Kind::Symlink, "/etc/passwd"};
    const auto package = build_package({
        PackageMember::text("script", R"([["e", "ota_0"], ["w", "ota_0", "app"]])"),
        PackageMember::bytes("../app", {1, 2, 3}),
        link,
    });
    try {
        updater::load_tar(package, *f.programmer);
        FAIL() << "no failure";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(),
                     "Firmware package has no member 'app' (a link to '/etc/passwd', outside the "
                     "package; named by instruction #2)");
    }
}

// A symbolic link reads as the member it names: its target is read from the link's folder,
// leads only to members of the same archive, and is followed through a bounded chain. A link
// that leads nowhere is named with its target in the message.
TEST(PackageLoader, ASymbolicLinkReadsAsTheMemberItNames) {
    using Kind = PackageMember::Kind;
    auto symlink = [](std::string name, std::string target) {
        return PackageMember{std::move(name), {}, Kind::Symlink, std::move(target)};
    };
    // Hides the file-level `bytes` inside this test. The image is the value twice, so members with
    // different values can be told apart by their content.
    auto bytes = [](std::string name, std::uint8_t value) {
        return PackageMember::bytes(std::move(name), {value, value});
    };
    // Builds real, then l1 -> real, l2 -> l1 and so on up to l15 -> l14. That is 15 links; app ->
    // l15, added after the loop, is the 16th and the last that may be followed.
    std::vector<PackageMember> chain_of_16 = {bytes("real", 1)};
    for (int i = 1; i < 16; ++i) {
        chain_of_16.push_back(
            symlink("l" + std::to_string(i), i == 1 ? "real" : "l" + std::to_string(i - 1)));
    }
    chain_of_16.push_back(symlink("app", "l15"));
    // Replacing the last member of the copy turns app -> l15 into l16 -> l15; a new app -> l16
    // then makes 17 links, one past the limit.
    std::vector<PackageMember> chain_of_17 = chain_of_16;
    chain_of_17.back() = symlink("l16", "l15");
    chain_of_17.push_back(symlink("app", "l16"));
    struct Case {
        const char* name;
        std::string image;  // the instruction's member
        std::vector<PackageMember> members;
        std::uint8_t value;   // the image's bytes; 0: no member
        std::string problem;  // what the message says of the link
    };
    // A target is resolved against the folder of its link: dir/app with the target "real" finds
    // dir/real (value 2) and not the top-level real (value 1), while "../real" from there finds
    // the top-level one. When a name is held twice the later member counts, be it a file or a
    // link. In the loop case the message quotes the target of app itself, 'b', and not the place
    // where the loop closes.
    const std::vector<Case> cases = {
        {"beside it", "app", {bytes("real", 1), symlink("app", "real")}, 1, ""},
        {"from the link's own folder",
         "dir/app",
         {bytes("real", 1), bytes("dir/real", 2), symlink("dir/app", "real")},
         2,
         ""},
        {"up a folder", "dir/app", {bytes("real", 1), symlink("dir/app", "../real")}, 1, ""},
        {"a ./ name", "./app", {bytes("./real", 3), symlink("./app", "real")}, 3, ""},
        {"a chain of 16 links", "app", chain_of_16, 1, ""},
        {"a later file of the same name",
         "app",
         {bytes("real", 1), symlink("app", "real"), bytes("app", 4)},
         4,
         ""},
        {"a later link of the same name",
         "app",
         {bytes("real", 1), bytes("app", 4), symlink("app", "real")},
         1,
         ""},
        {"an absolute target",
         "app",
         {bytes("real", 1), symlink("app", "/real")},
         0,
         "a link to '/real', outside the package"},
        {"out of the archive",
         "app",
         {bytes("real", 1), symlink("app", "../real")},
         0,
         "a link to '../real', outside the package"},
        {"a loop",
         "app",
         {symlink("app", "b"), symlink("b", "app")},
         0,
         "a link to 'b', which leads round in a loop or through more than 16 links"},
        {"a chain of 17 links", "app", chain_of_17, 0,
         "a link to 'l16', which leads round in a loop or through more than 16 links"},
        {"a folder entry",
         "app",
         {PackageMember{"sub", {}, Kind::Directory, {}}, symlink("app", "sub")},
         0,
         "a link to 'sub', a folder"},
        {"a folder that holds members",
         "app",
         {bytes("sub/x", 1), symlink("app", "sub/")},
         0,
         "a link to 'sub/', a folder"},
        {"nothing",
         "app",
         {symlink("app", "nosuch")},
         0,
         "a link to 'nosuch', which the package does not hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgrammerFixture f;
        std::vector<PackageMember> members = c.members;
        // The script goes to the front, which leaves the case's own members in their order; that
        // order decides which of two members of one name wins.
        members.insert(members.begin(),
                       PackageMember::text("script", R"([["w", "ota_0", ")" + c.image + R"("]])"));
        const auto package = build_package(members);
        try {
            const Script script = updater::load_tar(package, *f.programmer);
            // Value 0 stands for no member, so a load that succeeds in such a case is an error;
            // the handler below checks the reverse. ASSERT_NE ends the whole test, not just this
            // case.
            ASSERT_NE(c.value, 0) << "found a member";
            EXPECT_EQ(*std::get<ImageBytes>(script.at(0).argument),
                      (std::vector<std::uint8_t>{c.value, c.value}));
        } catch (const Failure& e) {
            EXPECT_EQ(c.value, 0) << e.what();
            EXPECT_EQ(e.what(), "Firmware package has no member '" + c.image + "' (" + c.problem +
                                    "; named by instruction #1)");
        }
    }

    // A script document may be a link too.
    ProgrammerFixture f;
    // The document lies under a name the loader does not look for, so it can be found only through
    // the link script_4MB.
    const auto package =
        build_package({PackageMember::text("docs/4mb.json",
                                           R"({"version": 1, "script": [["w", "ota_0", "app"]]})"),
                       symlink("script_4MB", "docs/4mb.json"), bytes("app", 5)});
    const Script script = updater::load_tar(package, *f.programmer);
    EXPECT_EQ(*std::get<ImageBytes>(script.at(0).argument), (std::vector<std::uint8_t>{5, 5}));
}

// Here the order of members matters, which it does not for the target of a symbolic link: real
// followed by app -> real gives the image, app -> real followed by real does not.
TEST(PackageLoader, AHardLinkStandsForAnEarlierRegularMemberOnly) {
    using Kind = PackageMember::Kind;
    auto hardlink = [](std::string name, std::string target) {
        return PackageMember{std::move(name), {}, Kind::Hardlink, std::move(target)};
    };
    const PackageMember real = PackageMember::bytes("real", {1, 2, 3});
    struct Case {
        const char* name;
        std::vector<PackageMember> members;
        bool found;  // the script's image "app" is the bytes of "real"
    };
    // In the symbolic link case "sym" names a file that the package does hold, and the hard link
    // to it still fails: what a hard link names must itself be a regular file, or a hard link that
    // led to one.
    const std::vector<Case> cases = {
        {"a link to an earlier file", {real, hardlink("app", "real")}, true},
        // GNU tar writes a file added twice as a link to its first copy.
        {"the same file added twice",
         {PackageMember::bytes("app", {1, 2, 3}), hardlink("app", "app")},
         true},
        {"a link to a link to a file",
         {real, hardlink("mid", "real"), hardlink("app", "mid")},
         true},
        {"a link to a later file", {hardlink("app", "real"), real}, false},
        {"a link to nothing", {hardlink("app", "missing")}, false},
        {"a link to a symbolic link",
         {PackageMember{"sym", {}, Kind::Symlink, "real"}, real, hardlink("app", "sym")},
         false},
        {"a link to a folder",
         {PackageMember{"dir", {}, Kind::Directory, {}}, hardlink("app", "dir")},
         false},
    };
    for (const auto& c : cases) {
        // Each case runs on a plain and on a gzip archive, and the outcome must be the same for
        // both.
        for (const bool compressed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (compressed ? " (gzip)" : ""));
            ProgrammerFixture f;
            std::vector<PackageMember> members = c.members;
            members.insert(members.begin(),
                           PackageMember::text("script", R"([["w", "ota_0", "app"]])"));
            const auto package =
                build_package(members, compressed ? Compression::Gzip : Compression::None);
            try {
                const Script script = updater::load_tar(package, *f.programmer);
                EXPECT_TRUE(c.found);
                EXPECT_EQ(*std::get<ImageBytes>(script.at(0).argument),
                          (std::vector<std::uint8_t>{1, 2, 3}));
            } catch (const Failure& e) {
                EXPECT_FALSE(c.found);
                // A symbolic link that leads nowhere is described in the message; an unresolved
                // hard link is not. The member simply counts as absent, and only the instruction
                // is named.
                EXPECT_STREQ(e.what(),
                             "Firmware package has no member 'app' (named by instruction #1)");
            }
        }
    }
}

namespace {

// Archives written by libarchive in formats and compressions other than a package's.
std::vector<std::uint8_t> other_archive(int (*set_format)(struct archive*),
                                        int (*add_filter)(struct archive*)) {
    // The archive has one regular member, `script`, whose content is a valid bare script, so only
    // the container can be the ground for refusing it. libarchive needs the format and the filter
    // set before the archive is opened; a null `add_filter` adds no outer compression.
    std::vector<std::uint8_t> out;
    struct archive* a = archive_write_new();
    set_format(a);
    if (add_filter != nullptr) {
        add_filter(a);
    }
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* sink, const void* data, size_t length) -> la_ssize_t {
            // libarchive hands `&out` back as `sink`. The bytes are appended because the output
            // may arrive in several blocks.
            auto* bytes = static_cast<std::vector<std::uint8_t>*>(sink);
            bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data),
                          static_cast<const std::uint8_t*>(data) + length);
            // The callback returns the number of bytes it took, and the vector takes the whole
            // block.
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    const std::string script = R"([["e", "nvs"]])";
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "script");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The member's size has to be set before its header is written, as tar stores it there.
    archive_entry_set_size(entry, static_cast<la_int64_t>(script.size()));
    archive_write_header(a, entry);
    archive_write_data(a, script.data(), script.size());
    archive_entry_free(entry);
    // Closing sends what is still buffered, and the end of the archive, through the callback.
    // `out` is complete only after this, and it has to outlive the handle, which holds its
    // address.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace

TEST(PackageLoader, OnlyTarPlainOrWithGzipBzip2OrXzIsAPackage) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> archive;
    };
    // The first three are no tar at all; the last two are tar inside a compression that is not
    // accepted, so a check on the archive format alone would let them through.
    const Case cases[] = {
        {"cpio", other_archive(archive_write_set_format_cpio, nullptr)},
        {"zip", other_archive(archive_write_set_format_zip, nullptr)},
        {"7z", other_archive(archive_write_set_format_7zip, nullptr)},
        {"tar.lzma",
         other_archive(archive_write_set_format_pax_restricted, archive_write_add_filter_lzma)},
        {"tar.Z",
         other_archive(archive_write_set_format_pax_restricted, archive_write_add_filter_compress)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A load of an empty buffer fails too, so the case first has to show that an archive was
        // really written.
        ASSERT_GT(c.archive.size(), 20u);
        ProgrammerFixture f;
        try {
            updater::load_tar(c.archive, *f.programmer);
            // ADD_FAILURE notes the error and goes on with the next archive, where FAIL would end
            // the test.
            ADD_FAILURE() << "read as a package";
        } catch (const Failure& e) {
            // Bytes come without a file name, so the advice shows the placeholder FILE; a package
            // opened by its path has that path there, as the next test checks.
            EXPECT_EQ(std::string(e.what()),
                      "Cannot read firmware package: Unrecognized archive format\nA firmware "
                      "package is a tar archive (plain or compressed with gzip, bzip2 or xz). A "
                      "single image is flashed with: updater flash -f FILE -p PARTITION");
        }
    }
}

// Files given to flash -t: every error names the file and says what is wrong with it.
TEST(PackageLoader, PackageFileErrorsNameTheFileAndTheCause) {
    testing_support::TempDir dir("package-files");
    const auto put = [&](const std::string& name, const std::vector<std::uint8_t>& data) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return (dir / name).string();
    };
    // An application image: what a user gives -t by mistake.
    std::vector<std::uint8_t> image(70000, 0x5A);
    image[0] = 0xE9;
    const std::string app = put("app.bin", image);
    auto gzip = build_package({PackageMember::text("script", R"([["e", "nvs"]])"),
                               PackageMember::bytes("img", std::vector<std::uint8_t>(9000, 7))},
                              Compression::Gzip);
    // Drops the second half of the compressed data; the gzip header at the start stays intact.
    gzip.resize(gzip.size() / 2);
    const std::string cut = put("cut.tgz", gzip);
    const std::string empty = put("empty.tar", {});
    std::filesystem::create_directory(dir / "folder");
    const std::string folder = (dir / "folder").string();

    struct Case {
        std::string path;
        std::string message;
        bool input_error;
    };
    // Only the empty file is an input error. For the cut file the expected text stops after the
    // path and the colon, so the cause that follows is left open; the Failure handler below
    // compares no more than the length given here.
    const Case cases[] = {
        {app,
         "Cannot read firmware package " + app +
             ": Unrecognized archive format\nA firmware package is a tar archive (plain or "
             "compressed with gzip, bzip2 or xz). A single image is flashed with: updater flash "
             "-f " +
             app + " -p PARTITION",
         false},
        {folder,
         "Cannot read firmware package " + folder +
             ": it is a folder, not a file (a package is a tar archive)",
         false},
        {cut, "Cannot read firmware package " + cut + ": ", false},
        {empty, "Cannot read firmware package " + empty + ": the file is empty", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ProgrammerFixture f;
        try {
            updater::load_tar(std::filesystem::path(c.path), *f.programmer);
            ADD_FAILURE() << "read as a package";
        } catch (const InputError& e) {
            EXPECT_TRUE(c.input_error) << e.what();
            EXPECT_EQ(e.what(), c.message);
        } catch (const Failure& e) {
            EXPECT_FALSE(c.input_error) << e.what();
            // Cuts the message to the length of the expected text, so this checks how it begins
            // and a longer ending passes. The InputError handler compares the full text.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
    }
}

// A script that is no list is a package this tool cannot use (an input error); an instruction
// of the wrong form is a broken package (a failure, so the module leaves programming mode), and
// the message says what is wrong with it.
TEST(PackageLoader, ScriptsOfTheWrongFormAreRefusedNamingTheInstruction) {
    struct Case {
        std::string script;
        bool input_error;
        std::string message;
    };
    // Cases that use `prefix` fail in their first instruction; the one with a good erase in front
    // spells out #2 for itself.
    const std::string prefix = "Invalid instruction #1 in the firmware package script (";
    // The offending JSON is quoted as it is written out again, not as it stood in the package:
    // {"e": "fs"} appears without the space as {"e":"fs"}. For the long command the 80 characters
    // are the opening [" (2) and 78 of the 200 letters, followed by "...". An erase may stop after
    // its target, but a write may not, since it needs an image.
    const std::vector<Case> cases = {
        {R"("erase everything")", true,
         "The firmware package script is not a list of instructions: \"erase everything\""},
        {R"({"e": "fs"})", true,
         "The firmware package script is not a list of instructions: {\"e\":\"fs\"}"},
        {R"([["e", "fs"], "w ota_0 app"])", false,
         "Invalid instruction #2 in the firmware package script (not a list): \"w ota_0 app\""},
        {R"([[]])", false,
         prefix + "empty: an instruction is a command, a target and an argument): []"},
        {R"([["e"]])", false, prefix + "only a command: the target is missing): [\"e\"]"},
        {R"([["w", "ota_0", "app", "extra"]])", false,
         prefix + "4 elements: an instruction has at most 3 (a command, a target and an "
                  "argument)): [\"w\",\"ota_0\",\"app\",\"extra\"]"},
        {R"([["w", "ota_0", 5]])", false,
         prefix + "the argument must be a text, not a number): [\"w\",\"ota_0\",5]"},
        {R"([["e", ["nvs"]]])", false,
         prefix + "the target must be a text, not a list): [\"e\",[\"nvs\"]]"},
        {R"([[null, "nvs"]])", false,
         prefix + "the command must be a text, not null): [null,\"nvs\"]"},
        {R"([["w", "ota_0"]])", false,
         prefix + "a write names the image member): [\"w\",\"ota_0\"]"},
        // Long instructions are shown cut to 80 characters.
        {"[[\"" + std::string(200, 'n') + "\"]]", false,
         prefix + "only a command: the target is missing): [\"" + std::string(78, 'n') + "..."},
    };
    for (const auto& c : cases) {
        // Keeps the trace short for the script with the 200-letter command.
        SCOPED_TRACE(c.script.substr(0, 40));
        ProgrammerFixture f;
        // The script is put into an otherwise good document for 4 MB, and the member app exists,
        // so a case cannot fail for want of a document or an image.
        const auto package = build_package(
            {PackageMember::text("script_4MB", R"({"version": 1, "script": )" + c.script + "}"),
             PackageMember::bytes("app", {1})});
        try {
            updater::load_tar(package, *f.programmer);
            FAIL() << "no error";
        } catch (const InputError& e) {
            // Each handler first checks that its error type is the one the case asks for, then
            // compares the whole message.
            EXPECT_TRUE(c.input_error) << e.what();
            EXPECT_EQ(e.what(), c.message);
        } catch (const Failure& e) {
            EXPECT_FALSE(c.input_error) << e.what();
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// A key held twice in a document: the last one counts, as stored packages have always been
// read, and a warning names the key and which occurrence that is (standard error and a Warning
// note). Documents without repeats say nothing.
TEST(PackageLoader, AKeyHeldTwiceRunsItsLastOccurrenceWithAWarning) {
    struct Case {
        const char* name;
        std::string document;
        std::string target;  // of the script's one instruction
        std::vector<std::string> warnings;
    };
    // The first case repeats a key at the top level. The second repeats one inside "partitions",
    // so its warning also names the object that holds the key, and its count of 3 gives "the 3rd".
    const std::vector<Case> cases = {
        {"two scripts",
         R"({"version": 1, "script": [["e", "nvs"]], "script": [["e", "fs"]]})",
         "fs",
         {"Warning: script_4MB has the key \"script\" 2 times; the last one (the 2nd) is used"}},
        {"a partition named three times",
         R"({"version": 1, "partitions": {"data": ["0x200000", "0x1000"],
             "data": ["0x300000", "0x1000"], "data": ["0x310000", "0x1000"]},
             "script": [["e", "data"]]})",
         "data",
         {"Warning: script_4MB has the key \"data\" 3 times in \"partitions\"; the last one "
          "(the 3rd) is used"}},
        {"no repeats",
         R"({"version": 1, "partitions": {"data": ["0x200000", "0x1000"]},
             "script": [["e", "data"]]})",
         "data",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgrammerFixture f;
        const auto package = build_package({PackageMember::text("script_4MB", c.document)});
        const Script script = updater::load_tar(package, *f.programmer);
        ASSERT_EQ(script.size(), 1u);
        EXPECT_EQ(script[0].target, c.target);
        // Standard error must hold the warnings and nothing else, one to a line; for the case
        // without repeats that means no output at all.
        std::string expected_err;
        for (const auto& warning : c.warnings) {
            expected_err += warning + "\n";
        }
        EXPECT_EQ(f.err.str(), expected_err);
        std::vector<std::string> noted;
        // Notes of other kinds are passed over, so just the warnings have to match, in their
        // order.
        for (const auto& note : f.reporter.notes) {
            if (note.kind == updater::NoteKind::Warning) {
                noted.push_back(note.message);
            }
        }
        EXPECT_EQ(noted, c.warnings);
    }
    // The last partition entry is the one in the table.
    ProgrammerFixture f;
    // Loads the second case again on a fixture of its own, as those of the loop are gone. Of the
    // starts 0x200000, 0x300000 and 0x310000 the table must hold the last.
    updater::load_tar(build_package({PackageMember::text("script_4MB", cases[1].document)}),
                      *f.programmer);
    EXPECT_EQ(f.programmer->partitions().start("data"), 0x310000u);
}

TEST(PackageLoader, PartitionsOfADocumentAreMergedInTheirOrder) {
    ProgrammerFixture f(64 * 1024, 8u << 20);
    // No "script" in the document: the table still changes, then the oldest form is used.
    const auto package = build_package({
        PackageMember::text("script_8MB", R"({"version": 3, "partitions": {
            "zeta": ["0x600000", "0x1000"], "config": ["0x7FF000", "0x1000"],
            "alpha": ["0x601000", "0x1000"]}})"),
        PackageMember::text("script", R"([["e", "zeta"]])"),
    });
    const Script script = updater::load_tar(package, *f.programmer);
    EXPECT_EQ(chosen(script), "zeta");
    // `config` is in the table already and keeps its place while its start changes; zeta and alpha
    // are new and go to the end in the order of the document. A JSON parser that sorts its keys
    // would put alpha first.
    EXPECT_EQ(f.programmer->partitions().names(" "),
              "secureboot bootloader partitions nvs factory otadata ota_0 fs config fs1 all zeta "
              "alpha");
    EXPECT_EQ(f.programmer->partitions().start("config"), 0x7FF000u);

    // Without the oldest form the input error follows, and the merge stays.
    ProgrammerFixture g(64 * 1024, 8u << 20);
    const auto without_script = build_package({PackageMember::text(
        "script_8MB", R"({"version": 3, "partitions": {"config": ["0x7FF000", "0x1000"]}})")});
    // The merge is not undone when the load ends in an error, so a caller that goes on with the
    // same programmer works with the changed table.
    EXPECT_THROW(updater::load_tar(without_script, *g.programmer), InputError);
    EXPECT_EQ(g.programmer->partitions().start("config"), 0x7FF000u);
}

TEST(PackageLoader, PartitionsThatCannotBeMergedLeadToTheOldestFormAndChangeNothing) {
    // The entries break the merge in different ways: a list of one element, a start that is no
    // number, numbers in place of texts, a list in place of the object, and a partition whose end
    // does not fit in 32 bits (0x190000 + 0xFFFFFFFF = 0x10018FFFF).
    for (const char* partitions :
         {R"({"a": ["0x1000", "0x1000"], "config": ["0x7FF000"]})",
          R"({"a": ["0x1000", "0x1000"], "config": ["here", "0x1000"]})",
          R"({"a": ["0x1000", "0x1000"], "config": [4096, 4096]})", R"(["config"])",
          R"({"a": ["0x1000", "0x1000"], "otadata": ["0x190000", "0xFFFFFFFF"]})"}) {
        SCOPED_TRACE(partitions);
        ProgrammerFixture f;
        const auto package = build_package({
            PackageMember::text("script_4MB", std::string(R"({"version": 1, "partitions": )") +
                                                  partitions + R"(, "script": [["e", "doc"]]})"),
            PackageMember::text("script", R"([["e", "script"]])"),
        });
        // The document is dropped as a whole: its own script, which erases "doc", is well formed
        // and still not used.
        EXPECT_EQ(chosen(updater::load_tar(package, *f.programmer)), "script");
        // In four of the five cases "a" is well formed and stands before the faulty part, so it
        // would be left in the table if entries were stored one by one. All of them have to be
        // checked before the first is stored.
        EXPECT_FALSE(f.programmer->check_partition("a"));
        EXPECT_EQ(f.programmer->partitions().start("config"), 0x3FF000u);
    }
}

// Going over a limit ends the load as a Failure and does not lead to the next document. A size
// document that cannot be parsed is normally passed over for script, but the two cases with
// oversized JSON hold a member `script` to fall back on and are refused all the same.
TEST(PackageLoader, HostilePackagesAreRefusedBeforeAnythingIsWritten) {
    const std::string script = R"({"version": 1, "script": [["w", "ota_0", "big"]]})";
    struct Case {
        const char* name;
        std::vector<PackageMember> members;
        std::string message;
    };
    std::vector<Case> cases;
    // The image is one byte too long: 16 * 1048576 + 1 = 16777217. A member of exactly 16 MiB is
    // within the limit, which the next case relies on.
    cases.push_back({"a member over 16 MiB",
                     {PackageMember::text("script_4MB", script),
                      PackageMember::bytes("big", std::vector<std::uint8_t>(16 * MiB + 1, 0))},
                     "Firmware package member 'big' is larger than the largest flash (16777217 "
                     "bytes, at most 16777216)"});
    // A decompression bomb: a few hundred KiB of gzip that would expand to 80 MiB.
    std::vector<PackageMember> bomb = {PackageMember::text("script_4MB", script)};
    // Five members of exactly 16 MiB each pass the limit for one member and together make 80 MiB,
    // over the 64 MiB (67108864 bytes) for the whole package. The image "big" is not there, and
    // the size is still what gets reported.
    for (int i = 0; i < 5; ++i) {
        bomb.push_back(PackageMember::bytes("zeros" + std::to_string(i),
                                            std::vector<std::uint8_t>(16 * MiB, 0)));
    }
    cases.push_back({"a decompression bomb", bomb,
                     "Firmware package expands to more than 67108864 bytes; refusing to read it"});
    // A flood of empty members: the headers alone pass the limit.
    std::vector<PackageMember> flood = {PackageMember::text("script_4MB", script)};
    // Tar spends a 512-byte header on a member even when it is empty: 140000 * 512 = 71680000
    // bytes, more than 67108864.
    for (int i = 0; i < 140000; ++i) {
        flood.push_back(PackageMember::text("m" + std::to_string(i), ""));
    }
    cases.push_back({"a flood of empty members", flood,
                     "Firmware package expands to more than 67108864 bytes; refusing to read it"});
    // 100000 opening brackets stand against a limit of 64. A parser that recurses once per level
    // could run out of stack on them, so the depth has to be limited and not left to the parse to
    // find out.
    cases.push_back({"deeply nested JSON",
                     {PackageMember::text("script_4MB", std::string(100000, '[')),
                      PackageMember::text("script", "[]")},
                     "Firmware package member 'script_4MB' nests JSON deeper than 64 levels; "
                     "refusing it"});
    // Valid JSON, but a document this large could only exhaust memory while it is parsed.
    cases.push_back({"a huge JSON document",
                     {PackageMember::text("script_4MB", R"({"version": 1, "script": [], "pad": ")" +
                                                            std::string(2 * MiB, 'x') + "\"}"),
                      PackageMember::text("script", "[]")},
                     "Firmware package member 'script_4MB' is too large for a script document "
                     "(2097191 bytes, at most 1048576); refusing it"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto package = build_package(c.members, Compression::Gzip);
        // Compressed, these packages stay under 1 MiB, so a limit on the size of the input would
        // not stop them; the limits have to count what comes out of the decompression.
        ASSERT_LT(package.size(), 1024u * 1024u);
        ProgrammerFixture f;
        try {
            updater::load_tar(package, *f.programmer);
            FAIL() << "no failure";
        } catch (const Failure& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // Neither a write nor an erase may have reached the fake before the refusal.
        EXPECT_TRUE(f.fake.calls_starting("write").empty());
        EXPECT_TRUE(f.fake.calls_starting("erase").empty());
    }
}

// An empty list is still a list: the document counts as complete and the load succeeds with no
// instructions. It is not taken for a missing script, which would lead on to the oldest form and,
// as this package has none, to an InputError.
TEST(PackageLoader, AnEmptyScriptArrayIsAnEmptyScript) {
    ProgrammerFixture f;
    const auto package =
        build_package({PackageMember::text("script_4MB", R"({"version": 1, "script": []})")});
    EXPECT_TRUE(updater::load_tar(package, *f.programmer).empty());
}
