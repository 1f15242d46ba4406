// The configuration commands of the built updater against esp32sim: each change is checked byte
// for byte in the module's flash file and then read back through the matching display, and every
// rejected value must leave the flash exactly as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/module_sim.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The block is the last 4096 bytes of a 4 MB flash: 0x3FF000 + 0x1000 = 0x400000. The offsets used
// in the tests below count from its start.
constexpr std::size_t kConfigStart = 0x3FF000;
constexpr std::size_t kConfigSize = 4096;
// Expected at the head of standard output in the runs without -q. It is there even when a value is
// then rejected.
const std::string kMode = "Running in FTDI mode\n";
// Printed by the flasher library when the module leaves programming mode; it shows only when the
// handler has given standard output back, so it tells where that happened.
const std::string kReset = "Hard resetting via RTS pin...\n";

// Puts bytes into the running module's flash: the simulator maps its flash file shared, so a
// write to the file is what the module holds from then on.
void put_flash(const e2e::ModuleSim& sim, std::size_t offset, const Bytes& bytes) {
    // Opening for both reading and writing keeps the existing contents; for writing alone, the
    // stream would cut the file to zero length first. The stream closes on return, so the bytes
    // are in the file before the caller's next step.
    std::fstream file(sim.flash_path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Bytes config_of(const Bytes& flash) {
    // The flash must reach at least to 0x400000, or these iterators run past its end.
    return Bytes(flash.begin() + kConfigStart, flash.begin() + kConfigStart + kConfigSize);
}

void put_text(Bytes& block, std::size_t offset, std::size_t width, const std::string& text) {
    // The whole field is zeroed first, so no tail of a longer old text is left: "MyNet" over
    // "OldNet" must not end in the old "t". The width counts the closing zero, and nothing here
    // checks it, so a text must be at least one byte shorter than its field.
    std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(offset), width, std::uint8_t{0});
    std::copy(text.begin(), text.end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Two upper-case digits per byte, high half first, as the displays print them: byte 8 of the
// fixture is 8 * 37 + 11 = 307, which is 51 modulo 256 and gives "33".
std::string hex(const Bytes& block, std::size_t offset, std::size_t count) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = offset; i < offset + count; ++i) {
        out += digits[block[i] >> 4];
        out += digits[block[i] & 0x0F];
    }
    return out;
}

// "" when equal, else where the blocks first differ (the whole blocks make unreadable failures).
std::string first_difference(const Bytes& got, const Bytes& want) {
    // Sizes come first because the loop below indexes both blocks by the length of the first.
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + ", want " + std::to_string(want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i])
            return "byte " + std::to_string(i) + " is " + std::to_string(got[i]) + ", want " +
                   std::to_string(want[i]);
    }
    return "";
}

// A block in which every byte is known and reserved bytes differ from each other, so that a
// shifted or clobbered byte anywhere shows. The displayed texts hold known old values.
Bytes fixture_block() {
    Bytes block(kConfigSize);
    for (std::size_t i = 0; i < block.size(); ++i) {
        // As 37 is odd, 256 neighbouring bytes take 256 different values before the pattern
        // repeats, and each byte differs from the next by 37. Byte 0 is 11, byte 1 is 48, byte 7
        // is 270 - 256 = 14.
        block[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    block[52] = 5;     // EU868
    block[53] = 0xBA;  // Wi-Fi off on boot
    // From 162 on the text fields touch: 162 + 40 = 202, 202 + 40 = 242, 242 + 100 = 342, 342 + 55
    // = 397, 397 + 100 = 497. A write one byte too long therefore damages the next field and shows
    // in the comparison. Bytes 152 to 161 keep the pattern.
    put_text(block, 54, 33, "OldNet");
    put_text(block, 87, 65, "oldpass");
    put_text(block, 162, 40, "old-token");
    put_text(block, 202, 40, "old.example");
    put_text(block, 242, 100, "old-user");
    put_text(block, 342, 55, "old-nw");
    put_text(block, 397, 100, "old-extra");
    // Starts at 0 so that the writes which set it to 1 are seen to do so; the next byte starts at
    // 1 because its test turns it off.
    block[497] = 0x00;  // force_update
    block[498] = 0x01;  // auto_start
    block[533] = 0x00;  // FatFS
    return block;
}

// A module whose configuration block is the fixture; the rest of the flash is zero.
struct Module {
    // The simulator is built first and the constructor body runs last, so the flash file is there
    // when the fixture is put into it.
    e2e::ModuleSim sim{"4MB"};
    Bytes block = fixture_block();
    Module() { put_flash(sim, kConfigStart, block); }
};

// One write and the display that reads it back. The expected block is the fixture with `change`
// applied, so whatever `change` does not touch must survive the write.
struct WriteCase {
    const char* name;
    std::vector<std::string> write_args;
    std::string write_out;
    std::function<void(Bytes&)> change;  // what the write does to the fixture block
    std::vector<std::string> show_args;
    // Gets the expected block, so that a display of untouched fields can be worked out from the
    // fixture's pattern. The closing reset line is left out here and added by the loop.
    std::function<std::string(const Bytes&)> shown;  // the display of the changed block
};

TEST(ConfigCommandsOnModule, EachChangeLandsInTheBlockAndReadsBack) {
    // 16 bytes as 32 digits, where byte i has the value i. In the second key byte i is (15 - i) *
    // 0x10, so the two keys cannot be swapped or reversed unnoticed.
    const std::string key32 = "000102030405060708090A0B0C0D0E0F";
    const std::string key32b = "F0E0D0C0B0A090807060504030201000";
    // 32 bytes and the closing zero fill the 33-byte field exactly.
    const std::string ssid32(32, 'S');
    const std::vector<WriteCase> cases = {
        {"wifi ssid and password",
         {"wifi", "--ssid", "MyNet", "--pwd", "secret"},
         kMode + kReset,
         [](Bytes& b) {
             put_text(b, 54, 33, "MyNet");
             put_text(b, 87, 65, "secret");
             // The wifi, quoxel and vorlix writes also set this byte; the sigfox, lpwan and
             // write_remote cases expect it to stay 0.
             b[497] = 0x01;
         },
         {"wifi"},
         [](const Bytes&) {
             return kMode + "WIFI_SSID=MyNet\nWIFI_PWD=secret\nWIFI_ON_BOOT=OFF\n";
         }},
        {"wifi ssid of the longest length that reads back, password kept",
         {"-q", "wifi", "--ssid", ssid32},
         kReset,
         [&](Bytes& b) {
             std::copy(ssid32.begin(), ssid32.end(), b.begin() + 54);
             // Byte 86 is the last of the field and the old password begins at 87, so the zero
             // must land between the two texts.
             b[54 + 32] = 0;
             b[497] = 0x01;
         },
         {"-q", "wifi"},
         [](const Bytes&) {
             return "WIFI_SSID=" + std::string(32, 'S') + "\nWIFI_PWD=oldpass\nWIFI_ON_BOOT=OFF\n";
         }},
        {"sigfox credentials",
         {"sigfox", "--id", "0a1b2c3d", "--pac", "0011223344556677", "--privkey", key32, "--pubkey",
          key32b},
         kMode + "Sigfox credentials programmed successfully\n" + kReset,
         [](Bytes& b) {
             // The digits are given in lower case and stored as plain bytes, so the display gives
             // them back in upper case.
             const Bytes id = {0x0A, 0x1B, 0x2C, 0x3D};
             std::copy(id.begin(), id.end(), b.begin() + 8);
             // 0x00, 0x11 and so on up to 0x77, the bytes of "0011223344556677".
             for (std::uint8_t i = 0; i < 8; ++i)
                 b[12 + i] = static_cast<std::uint8_t>(i * 0x11);
             // The private key fills bytes 20 to 35 and the public key 36 to 51, ending right
             // before the region at 52. The display shows neither, so the flash comparison alone
             // checks them.
             for (std::uint8_t i = 0; i < 16; ++i) {
                 b[20 + i] = i;
                 b[36 + i] = static_cast<std::uint8_t>((15 - i) * 0x10);
             }
         },
         {"-q", "sigfox"},
         [](const Bytes&) { return std::string("SID: 0A1B2C3D\nPAC: 0011223344556677\n"); }},
        {"sigfox id alone under -q",
         {"-q", "sigfox", "--id", "DEADBEEF"},
         kReset,
         [](Bytes& b) {
             // Four bytes change and the PAC behind them keeps the fixture's pattern, which is why
             // the display is computed from the block: it starts with C7 (12 * 37 + 11 = 455, less
             // 256 is 199).
             const Bytes id = {0xDE, 0xAD, 0xBE, 0xEF};
             std::copy(id.begin(), id.end(), b.begin() + 8);
         },
         {"sigfox"},
         [](const Bytes& b) { return kMode + "SID: DEADBEEF\nPAC: " + hex(b, 12, 8) + "\n"; }},
        {"lpwan region",
         {"lpwan", "--region", "US915"},
         kMode + "Region US915 programmed successfully\n" + kReset,
         [](Bytes& b) { b[52] = 8; },
         {"lpwan", "--lora_region"},
         [](const Bytes&) { return kMode + "US915\n"; }},
        {"lpwan region IN865",
         {"lpwan", "--region", "IN865"},
         kMode + "Region IN865 programmed successfully\n" + kReset,
         [](Bytes& b) { b[52] = 7; },
         {"lpwan"},
         [](const Bytes& b) {
             // The first 20 bytes are still the fixture's pattern, because a region write changes
             // byte 52 and nothing else.
             return kMode + "SMAC: " + hex(b, 0, 8) + "\nSID: " + hex(b, 8, 4) +
                    "\nPAC: " + hex(b, 12, 8) + "\nLORA REGION=IN865\n";
         }},
        {"lpwan region erase",
         {"-q", "lpwan", "--erase_region"},
         kReset,
         [](Bytes& b) { b[52] = 255; },
         {"-q", "lpwan", "--lora_region"},
         [](const Bytes&) { return std::string("NONE\n"); }},
        {"quoxel every option",
         {"quoxel", "--token",   "tok",      "--mqtt",       "mqtt.example", "--uid",
          "user-1", "--nwprefs", "wifi,lte", "--extraprefs", "x=1",          "--auto_start",
          "false",  "--carrier", "acme",     "--apn",        "internet",     "--type",
          "LTE-M",  "--cid",     "3",        "--band",       "20",           "--lte_reset"},
         kMode + kReset,
         [](Bytes& b) {
             put_text(b, 162, 40, "tok");
             put_text(b, 202, 40, "mqtt.example");
             put_text(b, 242, 100, "user-1");
             put_text(b, 342, 55, "wifi,lte");
             put_text(b, 397, 100, "x=1");
             b[497] = 0x01;
             // The fixture holds 1 here, so "false" has to be written and cannot pass by being
             // ignored.
             b[498] = 0x00;
             // These fields touch as well: 634 + 129 = 763, 763 + 129 = 892, 892 + 17 = 909,
             // followed by three single bytes.
             put_text(b, 634, 129, "acme");
             put_text(b, 763, 129, "internet");
             put_text(b, 892, 17, "LTE-M");
             // Numbers are stored as one binary byte, not as text, which is why 256 is rejected
             // further down.
             b[909] = 3;
             b[910] = 20;
             b[911] = 0x01;
         },
         {"quoxel"},
         [](const Bytes&) {
             // Five texts are displayed; the LTE values and auto_start are checked in the flash
             // alone.
             return kMode +
                    "TOKEN=tok\nSERVER=mqtt.example\nUSERID=user-1\nNWPREFS=wifi,lte\n"
                    "EXTRAPREFS=x=1\n";
         }},
        {"quoxel one LTE value keeps the rest",
         {"quoxel", "--cid", "7"},
         kMode + kReset,
         [](Bytes& b) {
             // The LTE texts from 634 on still hold the fixture's pattern, so rewriting them as
             // empty or default values would show.
             b[909] = 7;
             b[497] = 0x01;
         },
         {"-q", "quoxel"},
         [](const Bytes&) {
             return std::string(
                 "TOKEN=old-token\nSERVER=old.example\nUSERID=old-user\nNWPREFS=old-nw\n"
                 "EXTRAPREFS=old-extra\n");
         }},
        {"vorlix LittleFS",
         {"vorlix", "--fs_type", "LittleFS"},
         kMode,
         [](Bytes& b) {
             // This write expects the mode line without the reset line, unlike the wifi and quoxel
             // writes.
             b[533] = 0x01;
             b[497] = 0x01;
         },
         {"vorlix"},
         [](const Bytes&) { return kMode + "fs_type=LittleFS\n"; }},
        {"vorlix 1 selects FatFS",
         {"vorlix", "--fs_type", "1"},
         kMode,
         [](Bytes& b) {
             // The argument 1 stands for FatFS, whose stored value is 0, so the argument is not
             // the byte that lands in the flash.
             b[533] = 0x00;
             b[497] = 0x01;
         },
         {"-q", "vorlix"},
         [](const Bytes&) { return std::string("fs_type=FatFS\n"); }},
        {"write_remote identity",
         // 60 bytes "A".."Z", "a".."z", "0".."7": only the first 52 are used.
         {"write_remote", "--contents",
          "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3"},
         kMode + "Board configuration programmed successfully\n" + kReset,
         [](Bytes& b) {
             // 52 letters for bytes 0 to 51, so the region at 52 must stay. The display then shows
             // the first eight, "A" to "H", as 41 to 48.
             const std::string identity = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
             std::copy(identity.begin(), identity.end(), b.begin());
         },
         {"smac"},
         [](const Bytes&) { return kMode + "SMAC=4142434445464748\n"; }},
        {"write_remote under -q keeps standard output swallowed",
         {"-q", "write_remote", "--contents",
          "MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMQ=="},
         "",
         [](Bytes& b) {
             // The text is the digits 0 to 9 over and over, so byte 8 is '8' (0x38) and byte 10 is
             // '0' (0x30), which gives the SID 38393031.
             for (std::size_t i = 0; i < 52; ++i)
                 b[i] = static_cast<std::uint8_t>('0' + i % 10);
         },
         {"-q", "lpwan"},
         [](const Bytes&) {
             return std::string(
                 "SMAC: 3031323334353637\nSID: 38393031\nPAC: 3233343536373839\n"
                 "LORA REGION=EU868\n");
         }},
    };

    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new module for each case, so no case depends on what an earlier one wrote.
        Module module;
        // A failed ASSERT leaves the whole test function, so the remaining cases are not run
        // either.
        ASSERT_FALSE(module.sim.port().empty());
        Bytes before = module.sim.flash();

        auto written = module.sim.updater(c.write_args);
        EXPECT_EQ(written.status, 0) << written.err;
        EXPECT_EQ(written.out, c.write_out);

        Bytes expected = module.block;
        c.change(expected);
        Bytes after = module.sim.flash();
        EXPECT_EQ(first_difference(config_of(after), expected), "");
        // Nothing outside the block changed.
        std::copy(expected.begin(), expected.end(),
                  before.begin() + static_cast<std::ptrdiff_t>(kConfigStart));
        EXPECT_TRUE(after == before) << "flash outside the configuration block changed";

        // The first run has taken the module out of its loader, and the next run needs it there
        // again.
        module.sim.reset_to_loader();
        auto shown = module.sim.updater(c.show_args);
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.out, c.shown(expected) + kReset);
        EXPECT_EQ(first_difference(config_of(module.sim.flash()), expected), "")
            << "a display wrote to the block";
    }
}

TEST(ConfigCommandsOnModule, DisplaysOfAnErasedBlock) {
    // Filled with 0xFF instead of zero, with no fixture on top, as a fully erased flash would be.
    e2e::ModuleSim sim("4MB", {}, 0xFF);
    ASSERT_FALSE(sim.port().empty());
    const Bytes before = sim.flash();
    // Eight erased bytes as hex digits. Among the single bytes, 0xFF at 53 reads as Wi-Fi ON (the
    // fixture's 0xBA is OFF), and 0xFF at 52 is what --erase_region writes and reads as NONE.
    const std::string F16(16, 'F');
    struct Display {
        std::vector<std::string> args;
        std::string out;
    };
    // Displays print also under -q.
    const std::vector<Display> displays = {
        {{"-q", "wifi"}, "WIFI_SSID=[not set]\nWIFI_PWD=[not set]\nWIFI_ON_BOOT=ON\n"},
        {{"-q", "quoxel"},
         "TOKEN=[not set]\nSERVER=[not set]\nUSERID=[not set]\nNWPREFS=[not set]\n"
         "EXTRAPREFS=[not set]\n"},
        {{"vorlix"}, kMode + "fs_type=[not set]\n"},
        {{"lpwan"},
         kMode + "SMAC: " + F16 + "\nSID: FFFFFFFF\nPAC: " + F16 + "\nLORA REGION=NONE\n"},
        {{"-q", "sigfox"}, "SID: FFFFFFFF\nPAC: " + F16 + "\n"},
        {{"-q", "smac"}, "SMAC=" + F16 + "\n"},
    };
    // One module serves all displays, since none of them may write; it has to be put back into the
    // loader after each one.
    for (const Display& d : displays) {
        SCOPED_TRACE(d.args.back());
        auto shown = sim.updater(d.args);
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown.out, d.out + kReset);
        sim.reset_to_loader();
    }
    EXPECT_TRUE(sim.flash() == before) << "a display wrote to the flash";
}

TEST(ConfigCommandsOnModule, VorlixShowsNothingForAnUnknownType) {
    Module module;
    // 0x02 is neither FatFS (0), LittleFS (1) nor erased (0xFF). The command still succeeds but
    // prints no fs_type line.
    put_flash(module.sim, kConfigStart + 533, {0x02});
    auto shown = module.sim.updater({"vorlix"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, kMode + kReset);
}

TEST(ConfigCommandsOnModule, RejectedValuesLeaveTheFlashUnchanged) {
    struct Rejected {
        std::vector<std::string> args;
        int status;
        std::string err;  // exact, or a prefix when `prefix_only`
        bool prefix_only = false;
    };
    // Several cases pair a good value with a bad one, such as a valid --uid with a wrong --band,
    // so writing the good one before checking the other would show. The long token is 38 letters
    // and one two-byte character: 39 characters but 40 bytes, one more than the limit.
    const std::vector<Rejected> cases = {
        {{"sigfox", "--id", "0A1B2C3"}, 2, "ID must be 8 HEX characters\n"},
        {{"sigfox", "--id", "0A1B2C3D", "--pubkey", "00"},
         2,
         "public key must be 32 HEX characters\n"},
        {{"sigfox", "--pac", "00112233445566ZZ"}, 2, "", true},
        {{"wifi", "--pwd", "p", "--ssid", std::string(34, 's')},
         2,
         "WiFi SSID is too long: at most 32 bytes\n"},
        {{"quoxel", "--token", std::string(38, 'A') + "\xC3\xA9"},
         2,
         "Device token is too long: at most 39 bytes\n"},
        {{"quoxel", "--uid", "u", "--band", "twenty"},
         2,
         "LTE band must be a decimal number",
         true},
        {{"quoxel", "--token", "t", "--cid", "256"},
         1,
         "Exception: LTE cid must be between 0 and 255",
         true},
        // 79 of the 80 characters of a valid 60-byte text: the padding is wrong.
        {{"write_remote", "--contents",
          "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY"},
         2,
         "",
         true},
        {{"write_remote", "--contents", "QUJD"}, 2, "", true},  // 3 bytes: no whole identity
    };
    for (const Rejected& c : cases) {
        // Reads three arguments, so a new case needs at least that many.
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        Module module;
        const Bytes before = module.sim.flash();
        auto outcome = module.sim.updater(c.args);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        // No reset line may appear after a rejection.
        EXPECT_EQ(outcome.out, kMode);
        if (c.prefix_only) {
            // Every text starts with an empty prefix, so for the cases with no expected wording
            // the next check is the one that demands a message.
            EXPECT_THAT(outcome.err, ::testing::StartsWith(c.err));
            EXPECT_FALSE(outcome.err.empty());
        } else {
            EXPECT_EQ(outcome.err, c.err);
        }
        EXPECT_TRUE(module.sim.flash() == before) << "the flash changed";
    }
}

}  // namespace
