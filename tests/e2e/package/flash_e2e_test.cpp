// The flash command of the built updater against esp32sim on a pseudo-terminal: firmware
// packages (-t) and single images (-f with -p). Every test starts its own module, whose flash
// file begins filled with 0x00 so that erased (0xFF) and untouched areas can be told apart, and
// asserts the flash file afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "e2e/module_sim.h"
#include "support/package_builder.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using e2e::all_bytes;
using e2e::MiB;
using testing_support::build_package;
using testing_support::Compression;
using testing_support::PackageMember;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t CONFIG = 0x3FF000;
constexpr std::size_t CONFIG_END = 0x400000;
constexpr std::size_t OTADATA = 0x190000;
constexpr std::size_t OTA_0 = 0x1A0000;
constexpr std::size_t FACTORY = 0x10000;
constexpr std::size_t APP_SIZE = 0x180000;  // ota_0 and factory

const std::string SUCCESS = "Flash operation successful.               \n";

// Bytes that are neither 0x00 nor 0xFF in long runs, different for every seed.
Bytes noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

Bytes slice(const Bytes& flash, std::size_t from, std::size_t to) {
    return {flash.begin() + static_cast<std::ptrdiff_t>(from),
            flash.begin() + static_cast<std::ptrdiff_t>(to)};
}

// The image followed by 0xFF up to `size`.
Bytes filled(Bytes image, std::size_t size) {
    image.resize(size, 0xFF);
    return image;
}

// The boot selection record for ota_0 (true) or factory, built from its field layout, followed
// by 0xFF to `size`.
Bytes boot_record(bool ota, std::uint32_t image_size, std::size_t size = 0x1000) {
    Bytes record(40, 0x00);
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            record[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    put(0, ota ? 1 : 0);
    put(4, ota ? 0 : 1);
    put(12, image_size);
    std::fill(record.begin() + 20, record.begin() + 36, 0xFF);
    const std::uint8_t header[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uLong crc = crc32(0L, header, 4);
    crc = crc32(crc, record.data(), 36);
    put(36, static_cast<std::uint32_t>(crc));
    return filled(record, size);
}

// A script document holding the instructions (and partition entries) given as JSON text.
std::string document(const std::string& script, const std::string& partitions = "") {
    std::string text = R"({"version": "1.0.0", )";
    if (!partitions.empty()) {
        text += R"("partitions": {)" + partitions + "}, ";
    }
    return text + R"("script": [)" + script + "]}";
}

class Module : public e2e::ModuleSim {
  public:
    explicit Module(const std::string& flash_size = "4MB", std::vector<std::string> extra = {})
        : ModuleSim(flash_size, std::move(extra)) {}

    // Puts bytes into the flash before a run; the simulator maps the file shared, so it sees
    // them at once.
    void seed(std::size_t at, const Bytes& bytes) const {
        std::fstream file(flash_path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(at));
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    std::string file(const std::string& name, const Bytes& bytes) const {
        const auto path = dir() / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    std::string package(const std::vector<PackageMember>& members,
                        Compression compression = Compression::None) const {
        return file("firmware.pkg", build_package(members, compression));
    }

    // The configuration block the module holds before a run.
    Bytes seed_config(std::size_t at = CONFIG) const {
        Bytes block = noise(0x1000, static_cast<std::uint32_t>(at));
        seed(at, block);
        return block;
    }
};

// Checks that standard error holds only self-erasing flash progress texts: each one a blank,
// the flasher's message and 15 blanks, followed by as many backspaces. Returns their number.
std::size_t progress_texts(const std::string& err) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < err.size()) {
        const std::size_t backspaces = err.find('\b', at);
        if (backspaces == std::string::npos) {
            ADD_FAILURE() << "not a progress text: " << err.substr(at);
            break;
        }
        const std::string text = err.substr(at, backspaces - at);
        std::size_t end = err.find_first_not_of('\b', backspaces);
        if (end == std::string::npos) {
            end = err.size();
        }
        EXPECT_EQ(end - backspaces, text.size()) << text;
        EXPECT_THAT(text, StartsWith(" "));
        EXPECT_THAT(text, EndsWith(std::string(15, ' ')));
        ++count;
        at = end;
    }
    return count;
}

}  // namespace

TEST(FlashPackage, ErasesThenWritesAndSelectsOta0) {
    Module sim;
    const Bytes config = sim.seed_config();
    const Bytes app = noise(0x23456, 1);
    const auto package =
        sim.package({PackageMember::text("script_4MB", document(R"(["e", "nvs"], ["e", "ota_0"],
                                                                  ["w", "ota_0", "app.bin"])")),
                     PackageMember::bytes("app.bin", app)});

    auto outcome = sim.updater({"flash", "-t", package});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, StartsWith("Running in FTDI mode\n" + SUCCESS));
    EXPECT_GT(progress_texts(outcome.err), 2u);
    EXPECT_THAT(outcome.err, HasSubstr(" Erasing at 0x00009000"));
    EXPECT_THAT(outcome.err, HasSubstr(" Writing at 0x001a0000"));

    const Bytes flash = sim.flash();
    EXPECT_EQ(slice(flash, OTA_0, OTA_0 + APP_SIZE), filled(app, APP_SIZE));
    EXPECT_EQ(slice(flash, OTADATA, OTADATA + 0x1000), boot_record(true, app.size()));
    EXPECT_EQ(slice(flash, CONFIG, CONFIG_END), config);
    EXPECT_TRUE(all_bytes(flash, 0x9000, 0x10000, 0xFF));
    EXPECT_TRUE(all_bytes(flash, 0, 0x9000, 0x00));
    EXPECT_TRUE(all_bytes(flash, 0x10000, OTADATA, 0x00));
    EXPECT_TRUE(all_bytes(flash, OTADATA + 0x1000, OTA_0, 0x00));
    EXPECT_TRUE(all_bytes(flash, OTA_0 + APP_SIZE, CONFIG, 0x00));
}

TEST(FlashPackage, QuietShowsNoProgressAndNoSuccessLine) {
    Module sim;
    const Bytes app = noise(0x3000, 2);
    const auto package =
        sim.package({PackageMember::text("script_4MB", document(R"(["w", "factory", "a"])")),
                     PackageMember::bytes("a", app)});
    auto outcome = sim.updater({"-q", "flash", "-t", package});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // Only what leaving programming mode prints after the handler restored standard output.
    EXPECT_THAT(outcome.out, Not(HasSubstr("Running in")));
    EXPECT_THAT(outcome.out, Not(HasSubstr("Flash operation")));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(slice(sim.flash(), FACTORY, FACTORY + APP_SIZE), filled(app, APP_SIZE));
}

TEST(FlashPackage, FileSystemAndNvsErasesPickTheAreaOfTheFlashSize) {
    struct Case {
        const char* flash_size;
        std::size_t fs_from, fs_to;
        std::size_t untouched_to;  // from the end of nvs
    };
    for (const Case& c :
         {Case{"4MB", 0x380000, 0x3FF000, 0x380000}, Case{"8MB", 0x400000, 0x800000, CONFIG}}) {
        SCOPED_TRACE(c.flash_size);
        Module sim(c.flash_size);
        const Bytes config = sim.seed_config();
        const auto package = sim.package({PackageMember::text(
            std::string("script_") + c.flash_size, document(R"(["e", "fs"], ["e", "nvs"])"))});
        auto outcome = sim.updater({"flash", "-t", package});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_THAT(outcome.out, StartsWith("Running in FTDI mode\n" + SUCCESS));

        const Bytes flash = sim.flash();
        EXPECT_TRUE(all_bytes(flash, 0x9000, 0x10000, 0xFF));  // nvs
        EXPECT_TRUE(all_bytes(flash, c.fs_from, c.fs_to, 0xFF));
        EXPECT_EQ(slice(flash, CONFIG, CONFIG_END), config);
        EXPECT_TRUE(all_bytes(flash, 0, 0x9000, 0x00));
        EXPECT_TRUE(all_bytes(flash, 0x10000, c.untouched_to, 0x00));
    }
}

// `all` written: every erase instruction is ignored, the image is filled to the whole flash,
// the configuration block stays, and no boot record is written over the image.
TEST(FlashPackage, AllWrittenFillsTheWholeFlashAroundTheBlock) {
    Module sim;
    const Bytes config = sim.seed_config();
    const Bytes image = noise(0x20000, 3);
    const auto package = sim.package(
        {PackageMember::text("script_4MB", document(R"(["e", "nvs"], ["w", "all", "full.bin"],
                                                       ["w", "ota_0", "app.bin"])")),
         PackageMember::bytes("full.bin", image), PackageMember::bytes("app.bin", image)});

    auto outcome = sim.updater({"-d", "flash", "-t", package});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.err,
                HasSubstr("Ignoring erase instruction nvs as entire flash partition is being "
                          "written.\n"));
    EXPECT_THAT(outcome.err, HasSubstr("OTA partition has been written.\n"));
    EXPECT_THAT(outcome.err, Not(HasSubstr("Setting otadata partition")));

    const Bytes flash = sim.flash();
    EXPECT_EQ(slice(flash, 0, image.size()), image);
    EXPECT_TRUE(all_bytes(flash, image.size(), OTA_0, 0xFF));
    EXPECT_EQ(slice(flash, OTA_0, OTA_0 + APP_SIZE), filled(image, APP_SIZE));
    EXPECT_TRUE(all_bytes(flash, OTA_0 + APP_SIZE, CONFIG, 0xFF));
    EXPECT_EQ(slice(flash, CONFIG, CONFIG_END), config);
}

// `all` erased: the whole chip is erased before anything is written, and no boot record
// follows the application.
TEST(FlashPackage, AllErasedClearsTheChipFirst) {
    Module sim;
    sim.seed_config();
    const Bytes app = noise(0x4000, 4);
    const auto package =
        sim.package({PackageMember::text("script_4MB", document(R"(["w", "ota_0", "app.bin"],
                                                                  ["e", "all"])")),
                     PackageMember::bytes("app.bin", app)});
    auto outcome = sim.updater({"flash", "-t", package});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Bytes flash = sim.flash();
    EXPECT_EQ(slice(flash, OTA_0, OTA_0 + APP_SIZE), filled(app, APP_SIZE));
    EXPECT_TRUE(all_bytes(flash, 0, OTA_0, 0xFF));  // otadata erased, no record
    EXPECT_TRUE(all_bytes(flash, OTA_0 + APP_SIZE, 4 * MiB, 0xFF));
}

// Whenever the script itself erased or wrote otadata, the runner leaves it as the script did.
TEST(FlashPackage, NoBootRecordWhenTheScriptTookCareOfOtadata) {
    const Bytes app = noise(0x5000, 5);
    const Bytes own_record = noise(0x800, 6);
    struct Case {
        const char* script;
        Bytes otadata;
    };
    const std::vector<Case> cases = {
        {R"(["e", "otadata"], ["w", "ota_0", "app.bin"])", Bytes(0x1000, 0xFF)},
        {R"(["e", "ota"], ["w", "ota_0", "app.bin"])", Bytes(0x1000, 0xFF)},
        {R"(["e", "0x180000", "0x20000"], ["w", "factory", "app.bin"])", Bytes(0x1000, 0xFF)},
        {R"(["w", "ota_0", "app.bin"], ["w", "otadata", "own.bin"])", filled(own_record, 0x1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Module sim;
        const auto package = sim.package({PackageMember::text("script_4MB", document(c.script)),
                                          PackageMember::bytes("app.bin", app),
                                          PackageMember::bytes("own.bin", own_record)});
        auto outcome = sim.updater({"-q", "flash", "-t", package});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(slice(sim.flash(), OTADATA, OTADATA + 0x1000), c.otadata);
    }
}

// ota_0 wins over factory in either order; the record carries the length of the image written
// last to either of them.
TEST(FlashPackage, Ota0AndFactoryInEitherOrder) {
    const Bytes first = noise(0x3000, 7);
    const Bytes second = noise(0x2000, 8);
    for (const bool ota_first : {true, false}) {
        SCOPED_TRACE(ota_first ? "ota_0 first" : "factory first");
        Module sim;
        const std::string script =
            ota_first ? R"(["w", "ota_0", "first.bin"], ["w", "factory", "second.bin"])"
                      : R"(["w", "factory", "first.bin"], ["w", "ota_0", "second.bin"])";
        const auto package = sim.package({PackageMember::text("script_4MB", document(script)),
                                          PackageMember::bytes("first.bin", first),
                                          PackageMember::bytes("second.bin", second)});
        auto outcome = sim.updater({"-q", "flash", "-t", package});
        ASSERT_EQ(outcome.status, 0) << outcome.err;

        const Bytes flash = sim.flash();
        const Bytes& ota_image = ota_first ? first : second;
        const Bytes& factory_image = ota_first ? second : first;
        EXPECT_EQ(slice(flash, OTA_0, OTA_0 + APP_SIZE), filled(ota_image, APP_SIZE));
        EXPECT_EQ(slice(flash, FACTORY, FACTORY + APP_SIZE), filled(factory_image, APP_SIZE));
        EXPECT_EQ(slice(flash, OTADATA, OTADATA + 0x1000), boot_record(true, second.size()));
    }
}

// An unknown command or target stops the write pass where it stands: every erase and the
// writes before it are done, nothing after it is written and no boot record follows.
// The whole package is checked before the first erase: one that would fail anywhere changes
// nothing, and its error keeps its message and kind.
TEST(FlashPackage, APackageThatWouldFailChangesNothing) {
    const Bytes app = noise(0x3000, 9);
    struct Case {
        const char* bad;
        const char* partitions;
        int status;
        const char* message;
    };
    for (const Case& c : {
             Case{R"(["x", "factory", "app.bin"])", "", 2, "Invalid script command x\n"},
             Case{R"(["w", "nosuch", "app.bin"])", "", 2,
                  "Invalid partition or memory region nosuch\n"
                  "A target must be one of: secureboot bootloader partitions nvs factory otadata "
                  "ota_0 fs config fs1 all (or a hexadecimal offset such as 0x10000)\n"},
             // The boot record is written over the whole otadata entry: one that meets the
             // block would replace it.
             Case{R"(["e", "fs"])", R"("otadata": ["0x3FF000", "0x1000"])", 1,
                  "Exception: The package's otadata (0x3FF000, size 0x1000) overlaps its config "
                  "(0x3FF000, size 0x1000): the boot record written to otadata after the "
                  "application image would overwrite the configuration block. Nothing was "
                  "written; the package's partition table must keep otadata and config apart\n"},
             Case{R"(["e", "fs"])", R"("otadata": ["0x3FE000", "0x2000"])", 1,
                  "Exception: The package's otadata (0x3FE000, size 0x2000) overlaps its config "
                  "(0x3FF000, size 0x1000): the boot record written to otadata after the "
                  "application image would overwrite the configuration block. Nothing was "
                  "written; the package's partition table must keep otadata and config apart\n"},
             Case{R"(["w", "ota_0", 5])", "", 1,
                  "Exception: Invalid instruction #3 in the firmware package script (the "
                  "argument must be a text, not a number): [\"w\",\"ota_0\",5]\n"},
             Case{R"(["e", "0x3FF000", "0x2000"])", "", 1,
                  "Exception: Erase of 0x2000 bytes at 0x3FF000 runs past the end of the "
                  "module's flash (4 MB)\n"},
             Case{R"(["w", "all", "app.bin"])", R"("config": ["0x3FF000", "0x400000"])", 1,
                  "Exception: Partition config (0x3FF000, size 0x400000) runs past the end of "
                  "the module's flash (4 MB)\n"},
         }) {
        SCOPED_TRACE(c.bad);
        Module sim;
        const std::string script = std::string(R"(["e", "nvs"], ["w", "ota_0", "app.bin"], )") +
                                   c.bad + R"(, ["w", "factory", "app.bin"])";
        const auto package =
            sim.package({PackageMember::text("script_4MB", document(script, c.partitions)),
                         PackageMember::bytes("app.bin", app)});
        auto outcome = sim.updater({"-q", "flash", "-t", package});
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.message);
        EXPECT_EQ(outcome.out, "");
        EXPECT_TRUE(all_bytes(sim.flash(), 0, 4 * MiB, 0x00));
    }
}

TEST(FlashPackage, AnEmptyScriptChangesNothingAndSucceeds) {
    Module sim;
    const auto package = sim.package({PackageMember::text("script_4MB", document(""))});
    auto outcome = sim.updater({"flash", "-t", package});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, StartsWith("Running in FTDI mode\n" + SUCCESS));
    EXPECT_TRUE(all_bytes(sim.flash(), 0, 4 * MiB, 0x00));
}

// A package that moves otadata and config: the boot record lands in the new otadata (filled to
// its new size), the block is kept at its new place, and the old place is an ordinary area.
TEST(FlashPackage, MovedOtadataAndConfigAreFollowed) {
    Module sim;
    const Bytes moved_config = sim.seed_config(0x200000);
    sim.seed_config(CONFIG);
    const Bytes app = noise(0x100000, 10);  // runs across 0x200000
    const Bytes data = noise(0x2000, 11);
    const auto package = sim.package(
        {PackageMember::text("script_4MB",
                             document(R"(["w", "ota_0", "app.bin"], ["w", "data", "data.bin"])",
                                      R"("otadata": ["0x191000", "0x2000"],
                                         "config": ["0x200000", "0x1000"],
                                         "data": ["0x3FE000", "0x2000"])")),
         PackageMember::bytes("app.bin", app), PackageMember::bytes("data.bin", data)});

    auto outcome = sim.updater({"-q", "flash", "-t", package});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Bytes flash = sim.flash();
    EXPECT_EQ(slice(flash, 0x191000, 0x193000), boot_record(true, app.size(), 0x2000));
    EXPECT_TRUE(all_bytes(flash, OTADATA, 0x191000, 0x00));
    EXPECT_EQ(slice(flash, OTA_0, 0x200000), slice(app, 0, 0x200000 - OTA_0));
    EXPECT_EQ(slice(flash, 0x200000, 0x201000), moved_config);
    EXPECT_EQ(slice(flash, 0x201000, OTA_0 + app.size()), slice(app, 0x201000 - OTA_0, app.size()));
    EXPECT_EQ(slice(flash, 0x3FE000, CONFIG_END), data);
}

// A package that moves config away and puts otadata where the block was: the block's old
// place is an ordinary area then; its bytes are kept in the journal and the boot record is
// written there.
TEST(FlashPackage, OtadataAtTheBlocksOldPlaceIsWrittenOnceConfigHasMoved) {
    Module sim;
    const Bytes moved_config = sim.seed_config(0x200000);
    const Bytes old_config = sim.seed_config(CONFIG);
    const Bytes app = noise(0x3000, 23);
    const auto package = sim.package(
        {PackageMember::text("script_4MB", document(R"(["w", "ota_0", "app.bin"])",
                                                    R"("otadata": ["0x3FF000", "0x1000"],
                                                       "config": ["0x200000", "0x1000"])")),
         PackageMember::bytes("app.bin", app)});
    auto outcome = sim.updater({"-q", "flash", "-t", package});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Bytes flash = sim.flash();
    EXPECT_EQ(slice(flash, CONFIG, CONFIG_END), boot_record(true, app.size()));
    EXPECT_EQ(slice(flash, 0x200000, 0x201000), moved_config);
    EXPECT_NE(slice(flash, CONFIG, CONFIG_END), old_config);
    // The journal holds the old place's bytes.
    bool copied = false;
    const std::string wanted = e2e::base64(old_config);
    for (const auto& file : std::filesystem::recursive_directory_iterator(e2e::test_state_home())) {
        if (file.is_regular_file() && file.path().extension() == ".cb") {
            std::ifstream in(file.path());
            std::string line;
            std::getline(in, line);
            copied = copied || line == wanted;
        }
    }
    EXPECT_TRUE(copied) << outcome.err;
}

TEST(FlashPackage, EveryCompressionIsRecognisedFromTheContent) {
    const Bytes app = noise(0x6000, 12);
    for (const Compression compression :
         {Compression::None, Compression::Gzip, Compression::Bzip2, Compression::Xz}) {
        SCOPED_TRACE(static_cast<int>(compression));
        Module sim;
        const auto package =
            sim.package({PackageMember::text("script_4MB", document(R"(["w", "factory", "a"])")),
                         PackageMember::bytes("a", app)},
                        compression);
        auto outcome = sim.updater({"-q", "flash", "-t", package});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const Bytes flash = sim.flash();
        EXPECT_EQ(slice(flash, FACTORY, FACTORY + APP_SIZE), filled(app, APP_SIZE));
        EXPECT_EQ(slice(flash, OTADATA, OTADATA + 0x1000), boot_record(false, app.size()));
    }
}

TEST(FlashImage, ToAPartitionAnOffsetTheBlockOrNothing) {
    const Bytes image = noise(0x2800, 13);
    {
        Module sim;
        auto outcome = sim.updater({"flash", "-f", sim.file("app.bin", image), "-p", "factory"});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_THAT(outcome.out, StartsWith("Running in FTDI mode\nFlash operation successful.\n"));
        EXPECT_GT(progress_texts(outcome.err), 0u);
        const Bytes flash = sim.flash();
        EXPECT_EQ(slice(flash, FACTORY, FACTORY + APP_SIZE), filled(image, APP_SIZE));
        EXPECT_EQ(slice(flash, OTADATA, OTADATA + 0x1000), boot_record(false, image.size()));
    }
    {
        // At an offset: written as it is, not filled, and no boot record.
        Module sim;
        auto outcome =
            sim.updater({"-q", "flash", "-f", sim.file("app.bin", image), "-p", "0x10000"});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const Bytes flash = sim.flash();
        EXPECT_EQ(slice(flash, FACTORY, FACTORY + image.size()), image);
        EXPECT_TRUE(all_bytes(flash, FACTORY + image.size(), 4 * MiB, 0x00));
        EXPECT_TRUE(all_bytes(flash, 0, FACTORY, 0x00));
    }
    {
        // The block's own partition lies wholly inside the block: nothing is written.
        Module sim;
        const Bytes config = sim.seed_config();
        auto outcome =
            sim.updater({"flash", "-f", sim.file("cb.bin", noise(0x1000, 14)), "-p", "cb"});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_THAT(outcome.out, StartsWith("Running in FTDI mode\nFlash operation successful.\n"));
        const Bytes flash = sim.flash();
        EXPECT_EQ(slice(flash, CONFIG, CONFIG_END), config);
        EXPECT_TRUE(all_bytes(flash, 0, CONFIG, 0x00));
    }
    {
        Module sim;
        auto outcome = sim.updater({"flash", "-f", sim.file("app.bin", image), "-p", "nosuch"});
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, "Running in FTDI mode\n");
        EXPECT_EQ(outcome.err,
                  "Invalid partition or memory region nosuch\n"
                  "A target must be one of: secureboot bootloader partitions nvs factory otadata "
                  "ota_0 fs config fs1 all (or a hexadecimal offset such as 0x10000)\n");
        EXPECT_TRUE(all_bytes(sim.flash(), 0, 4 * MiB, 0x00));
    }
    {
        // A file that opens but cannot be read is a failure, not an empty image.
        Module sim;
        auto outcome = sim.updater({"-q", "flash", "-f", sim.dir().string(), "-p", "ota_0"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "Exception: Cannot read " + sim.dir().string() +
                                   ": it is a folder, not a file\n");
        EXPECT_TRUE(all_bytes(sim.flash(), 0, 4 * MiB, 0x00));
    }
    {
        // An endless file is read only as far as any flash reaches: at an offset it cannot
        // fit, and the run ends instead of filling memory.
        Module sim;
        auto outcome = sim.updater({"-q", "flash", "-f", "/dev/zero", "-p", "0x10000"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err,
                  "Exception: Content at offset 0x10000 does not fit available flash size of "
                  "4MB\n");
        EXPECT_TRUE(all_bytes(sim.flash(), 0, 4 * MiB, 0x00));
    }
}

// A single image that sends nothing (it lies within the block, or past a 4 MB flash) still
// succeeds, with a warning that is not hidden by -q, names what happened and shows how to
// write that range; a machine reader gets it as a warning event.
TEST(FlashImage, AnImageThatWritesNothingSucceedsWithAWarning) {
    struct Case {
        const char* partition;
        bool quiet;
        const char* warning;  // the first line; the second starts with the hint
        const char* hint;
    };
    for (const Case& c : {
             Case{"cb", false,
                  "Warning: nothing was written: cb lies within the configuration block, which "
                  "flash keeps as the module holds it.",
                  "To write the block from "},
             Case{"config", true,
                  "Warning: nothing was written: config lies within the configuration block, "
                  "which flash keeps as the module holds it.",
                  "To write the block from "},
             Case{"fs1", true,
                  "Warning: nothing was written: fs1 starts at 0x400000, past the end of this "
                  "module's 4 MB of flash.",
                  "The file system of this module is fs; to write it, use: updater flash -f "},
         }) {
        SCOPED_TRACE(c.partition);
        Module sim;
        const Bytes config = sim.seed_config();
        const Bytes before = sim.flash();
        const std::string file = sim.file("image.bin", noise(0x1000, 21));
        std::vector<std::string> args = {"flash", "-f", file, "-p", c.partition};
        if (c.quiet) {
            args.insert(args.begin(), "-q");
        }
        auto outcome = sim.updater(args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        if (c.quiet) {
            EXPECT_THAT(outcome.out, Not(HasSubstr("Flash operation successful.")));
        } else {
            EXPECT_THAT(outcome.out,
                        StartsWith("Running in FTDI mode\nFlash operation successful.\n"));
        }
        EXPECT_THAT(outcome.err, HasSubstr(std::string(c.warning) + "\n" + c.hint + file));
        EXPECT_EQ(sim.flash(), before);

        sim.reset_to_loader();
        auto json = sim.updater({"--json", "flash", "-f", file, "-p", c.partition});
        ASSERT_EQ(json.status, 0) << json.err;
        const std::size_t event = json.out.find("\"event\":\"warning\"");
        ASSERT_NE(event, std::string::npos) << json.out;
        const std::string line = json.out.substr(event, json.out.find('\n', event) - event);
        EXPECT_THAT(line, HasSubstr("nothing was written"));
        EXPECT_THAT(line, HasSubstr("\"target\":\"" + std::string(c.partition) + "\""));
        EXPECT_EQ(sim.flash(), before);
    }
    {
        // The hint's command writes the block.
        Module sim;
        sim.seed_config();
        const Bytes block = noise(0x1000, 22);
        const std::string file = sim.file("cb.bin", block);
        auto outcome = sim.updater({"-q", "copy", "-r", "-p", "config", "-f", file});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(slice(sim.flash(), CONFIG, CONFIG_END), block);
    }
}

// A partition that runs past the end of the flash: the image and its fill stop at the end.
TEST(FlashPackage, APartitionPastTheFlashEndIsFilledToTheEnd) {
    Module sim("8MB");
    const Bytes tail = noise(0x1000, 15);
    const auto package = sim.package(
        {PackageMember::text("script_8MB", document(R"(["w", "tail", "tail.bin"])",
                                                    R"("tail": ["0x7F8000", "0x10000"])")),
         PackageMember::bytes("tail.bin", tail)});
    auto outcome = sim.updater({"-q", "flash", "-t", package});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Bytes flash = sim.flash();
    EXPECT_EQ(slice(flash, 0x7F8000, 0x7F9000), tail);
    EXPECT_TRUE(all_bytes(flash, 0x7F9000, 8 * MiB, 0xFF));
    EXPECT_TRUE(all_bytes(flash, 0, 0x7F8000, 0x00));
}

// Write instructions at random places around the block, with random sizes and contents, never
// change the block's 4096 bytes on the module.
TEST(FlashPackage, RandomWritesAroundTheBlockKeepIt) {
    std::mt19937 random(20240612);
    auto hex = [](std::size_t value) {
        char text[24];
        std::snprintf(text, sizeof text, "0x%zX", value);
        return std::string(text);
    };
    for (const std::string flash_size : {"4MB", "8MB"}) {
        SCOPED_TRACE(flash_size);
        Module sim(flash_size);
        const Bytes config = sim.seed_config();
        std::string partitions;
        std::string script;
        std::vector<PackageMember> members;
        for (int i = 0; i < 8; ++i) {
            std::size_t start =
                CONFIG + std::uniform_int_distribution<std::size_t>(0, 0xA000)(random) - 0x5000;
            if (start == CONFIG) {
                --start;  // starting at the block and running past it is refused
            }
            const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 0x8000)(random);
            const std::size_t length =
                std::uniform_int_distribution<std::size_t>(1, size + 0x1000)(random);
            const std::string name = "p" + std::to_string(i);
            partitions +=
                (i ? ", \"" : "\"") + name + "\": [\"" + hex(start) + "\", \"" + hex(size) + "\"]";
            script += (i ? ", [\"w\", \"" : "[\"w\", \"") + name + "\", \"" + name + ".bin\"]";
            members.push_back(PackageMember::bytes(name + ".bin", noise(length, 100 + i)));
        }
        members.push_back(
            PackageMember::text("script_" + flash_size, document(script, partitions)));
        auto outcome = sim.updater({"-q", "flash", "-t", sim.package(members)});
        ASSERT_EQ(outcome.status, 0) << outcome.err;

        const Bytes flash = sim.flash();
        EXPECT_EQ(slice(flash, CONFIG, CONFIG_END), config);
        EXPECT_FALSE(all_bytes(flash, CONFIG - 0x5000, CONFIG, 0x00)) << "nothing was written";
    }
}
