#include <algorithm>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "block_helpers.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "config/config_commands.h"
#include "programmer/partitions.h"
#include "support/programmer_fixture.h"

using namespace updater;
using config_testing::patterned_block;
using config_testing::text_bytes;
using config_testing::with;
using Lines = std::vector<std::string>;

namespace {

// The block is the last 4 KiB sector below 4 MiB: 0x3FF000 + 0x1000 = 0x400000.
constexpr std::uint32_t kConfigStart = 0x3FF000;

// -q for the life of the object.
struct QuietConsole {
    explicit QuietConsole(Console& console) : console(console) { console.set_quiet(true); }
    // Runs also when a handler throws. Quiet is switched off, not put back to its earlier state,
    // so these objects must not be nested.
    ~QuietConsole() { console.set_quiet(false); }
    Console& console;
};

// A module reached through the programmer, with standard output swallowed as the runner leaves it
// before a handler runs. The progress texts are printed to standard output, as the flasher
// library's own texts are, so a handler that restores too early shows them.
class ConfigCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        fx.console.swallow();
        fx.console.println("connected (hidden)");
        fx.reporter.on_text = [this](std::string_view text) { fx.console.println(text); };
    }

    // Copies into the fake's memory without going through the programmer, so loading a block adds
    // no entry to the recorded writes that tests count. The block must not reach past the end of
    // the flash.
    void load(const Bytes& block) {
        std::copy(block.begin(), block.end(), fx.fake.flash.begin() + kConfigStart);
    }
    Bytes module_block() const {
        auto start = fx.fake.flash.begin() + kConfigStart;
        return Bytes(start, start + 4096);
    }
    // Gives one element for each printed line, without its line break. No output gives an empty
    // list, which is how tests see that nothing was shown.
    Lines lines() const {
        Lines out;
        std::istringstream in(fx.out.str());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Runs a handler and returns what it printed, starting from a clean capture.
    Lines run(const std::function<void()>& handler) {
        fx.out.str("");
        // An earlier handler may have restored the output, so it is swallowed again before each
        // run. If the handler throws, nothing is returned, and a test can call lines() itself to
        // see what was printed.
        fx.console.swallow();
        handler();
        return lines();
    }

    // Must stay the first member, since the two references below are bound to objects inside it.
    testing_support::ProgrammerFixture fx;
    DeviceProgrammer& programmer = *fx.programmer;
    Console& console = fx.console;
};

}  // namespace

TEST_F(ConfigCommand, DisplaysShowErasedZeroAndUndecodableFieldsAlsoUnderQuiet) {
    Bytes mixed(4096, 0x00);
    mixed = with(mixed, field::wifi_ssid, text_bytes("caf\xC3", 33));  // cut character
    mixed = with(mixed, field::wifi_pwd, text_bytes("pw", 65));
    mixed = with(mixed, field::wifi_on_boot, {0xFE});
    mixed = with(mixed, field::device_token, text_bytes("tok", 40));
    mixed = with(mixed, field::userid, Bytes(100, 0xFF));
    mixed = with(mixed, field::lora_region, {9});
    mixed = with(mixed, field::smac, {0x70, 0xB3, 0xD5, 0x49, 0x9A, 0x0B, 0xC1, 0x02});
    mixed = with(mixed, field::boot_fs_type, {0x02});

    auto& p = programmer;
    auto& c = console;
    const std::map<std::string, std::function<void()>> handlers = {
        {"sigfox",
         [&] {
             QuietConsole quiet(c);
             run_sigfox(p, c, {});
         }},
        {"lpwan",
         [&] {
             QuietConsole quiet(c);
             run_lpwan(p, c, {});
         }},
        {"lpwan --lora_region",
         [&] {
             QuietConsole quiet(c);
             run_lpwan(p, c, {.lora_region = true});
         }},
        {"wifi",
         [&] {
             QuietConsole quiet(c);
             run_wifi(p, c, {});
         }},
        {"quoxel",
         [&] {
             QuietConsole quiet(c);
             run_quoxel(p, c, {});
         }},
        {"vorlix",
         [&] {
             QuietConsole quiet(c);
             run_vorlix(p, c, {});
         }},
        {"smac",
         [&] {
             QuietConsole quiet(c);
             run_smac(p, c);
         }},
    };
    struct Case {
        Bytes block;
        std::string command;
        Lines shown;
    };
    const std::string ff16(16, 'F'), zero16(16, '0');
    const std::vector<Case> cases = {
        {Bytes(4096, 0xFF), "sigfox", {"SID: FFFFFFFF", "PAC: " + ff16}},
        {Bytes(4096, 0xFF),
         "lpwan",
         {"SMAC: " + ff16, "SID: FFFFFFFF", "PAC: " + ff16, "LORA REGION=NONE"}},
        {Bytes(4096, 0xFF), "lpwan --lora_region", {"NONE"}},
        {Bytes(4096, 0xFF),
         "wifi",
         {"WIFI_SSID=[not set]", "WIFI_PWD=[not set]", "WIFI_ON_BOOT=ON"}},
        {Bytes(4096, 0xFF),
         "quoxel",
         {"TOKEN=[not set]", "SERVER=[not set]", "USERID=[not set]", "NWPREFS=[not set]",
          "EXTRAPREFS=[not set]"}},
        {Bytes(4096, 0xFF), "vorlix", {"fs_type=[not set]"}},
        {Bytes(4096, 0xFF), "smac", {"SMAC=" + ff16}},
        {Bytes(4096, 0x00),
         "lpwan",
         {"SMAC: " + zero16, "SID: 00000000", "PAC: " + zero16, "LORA REGION=AS923"}},
        {Bytes(4096, 0x00), "lpwan --lora_region", {"AS923"}},
        {Bytes(4096, 0x00), "wifi", {"WIFI_SSID=", "WIFI_PWD=", "WIFI_ON_BOOT=ON"}},
        {Bytes(4096, 0x00), "quoxel", {"TOKEN=", "SERVER=", "USERID=", "NWPREFS=", "EXTRAPREFS="}},
        {Bytes(4096, 0x00), "vorlix", {"fs_type=FatFS"}},
        {mixed, "wifi", {"WIFI_SSID=[not set]", "WIFI_PWD=pw", "WIFI_ON_BOOT=OFF"}},
        {mixed, "quoxel", {"TOKEN=tok", "SERVER=", "USERID=[not set]", "NWPREFS=", "EXTRAPREFS="}},
        {mixed, "lpwan --lora_region", {"NONE"}},
        {mixed, "smac", {"SMAC=70B3D5499A0BC102"}},
        {mixed, "vorlix", {}},  // a type this tool never writes
        {with(mixed, field::boot_fs_type, {0x01}), "vorlix", {"fs_type=LittleFS"}},
    };
    for (const auto& tc : cases) {
        load(tc.block);
        EXPECT_EQ(run(handlers.at(tc.command)), tc.shown) << tc.command;
        EXPECT_FALSE(console.swallowed()) << tc.command;
    }
    EXPECT_TRUE(fx.fake.calls_starting("write").empty());
}

TEST_F(ConfigCommand, DisplaysReadTheWholeBlockAndSmacOnlyItsFirstEightBytes) {
    run([&] { run_wifi(programmer, console, {}); });
    run([&] { run_smac(programmer, console); });
    // The exact calls are pinned: a single read for each command, with the length it needs.
    EXPECT_EQ(fx.fake.calls_starting("read"),
              (Lines{"read 0x3ff000 4096 config", "read 0x3ff000 8 config"}));
}

TEST_F(ConfigCommand, DisplaysOfABlockThatEndsBeforeTheSingleByteFields) {
    // Shrinks the partition to 48 bytes, so the single-byte fields lie outside it. The flash there
    // is zero, which would show as AS923, ON and FatFS if a handler looked past the end.
    programmer.partitions().merge("config", 0x3FF000, 0x30);
    load(Bytes(4096, 0x00));
    EXPECT_EQ(run([&] { run_lpwan(programmer, console, {}); }).back(), "LORA REGION=[not set]");
    // The answer for the region alone is NONE, where the full display above says [not set] for the
    // same missing byte.
    EXPECT_EQ(run([&] { run_lpwan(programmer, console, {.lora_region = true}); }), Lines{"NONE"});
    EXPECT_EQ(run([&] { run_wifi(programmer, console, {}); }).back(), "WIFI_ON_BOOT=[not set]");
    EXPECT_EQ(run([&] { run_vorlix(programmer, console, {}); }), Lines{"fs_type=[not set]"});
}

TEST_F(ConfigCommand, SigfoxWritesTheCredentialsThenShowsIdAndPacButNeverTheKeys) {
    const Bytes before = patterned_block();
    load(before);
    const std::string privkey = "00112233445566778899AABBCCDDEEFF";
    const std::string pubkey = "FFEEDDCCBBAA99887766554433221100";
    // The ID is given in lower case and comes back in upper case below, because the module stores
    // bytes, not text.
    EXPECT_EQ(run([&] {
                  run_sigfox(programmer, console,
                             {.id = "0a1b2c3d",
                              .pac = "0123456789ABCDEF",
                              .pubkey = pubkey,
                              .privkey = privkey});
              }),
              Lines{"Sigfox credentials programmed successfully"});
    Bytes expected = with(before, field::sid, {0x0A, 0x1B, 0x2C, 0x3D});
    expected = with(expected, field::pac, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
    expected = with(expected, field::privkey, hex_decode(privkey));
    expected = with(expected, field::pubkey, hex_decode(pubkey));
    EXPECT_EQ(module_block(), expected);
    // All four fields go out in one write of the whole sector, not in one write per field.
    EXPECT_EQ(fx.fake.calls_starting("write"), Lines{"write 0x3ff000 4096"});

    Lines shown = run([&] { run_sigfox(programmer, console, {}); });
    // The list is compared as a whole, so a line with either key would fail the test.
    EXPECT_EQ(shown, (Lines{"SID: 0A1B2C3D", "PAC: 0123456789ABCDEF"}));
}

TEST_F(ConfigCommand, QuietSuppressesSuccessLinesButNotDisplays) {
    load(patterned_block());
    EXPECT_EQ(run([&] {
                  QuietConsole quiet(console);
                  run_sigfox(programmer, console, {.id = "01020304"});
              }),
              Lines{});
    // Output has been restored by now, so the empty result above comes from quiet and not from
    // text that was still swallowed.
    EXPECT_FALSE(console.swallowed());
    EXPECT_EQ(run([&] {
                  QuietConsole quiet(console);
                  run_lpwan(programmer, console, {.region = "EU868"});
              }),
              Lines{});
    EXPECT_EQ(run([&] {
                  QuietConsole quiet(console);
                  run_lpwan(programmer, console, {.erase_region = true});
              }),
              Lines{});
    EXPECT_EQ(run([&] {
                  QuietConsole quiet(console);
                  run_sigfox(programmer, console, {});
              }).front(),
              "SID: 01020304");
    EXPECT_EQ(run([&] {
                  QuietConsole quiet(console);
                  run_smac(programmer, console);
              }).size(),
              1u);
}

TEST_F(ConfigCommand, SigfoxInputErrorLeavesTheModuleUntouched) {
    const Bytes before = patterned_block();
    load(before);
    try {
        // The ID has seven digits. The PAC beside it is good, yet must not be written on its own.
        run([&] { run_sigfox(programmer, console, {.id = "1234567", .pac = "0123456789ABCDEF"}); });
        FAIL() << "accepted";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), "ID must be 8 HEX characters");
    }
    EXPECT_EQ(module_block(), before);
    EXPECT_TRUE(fx.fake.calls_starting("write").empty());
    // The error comes before the handler restores the output, so nothing is printed, not even the
    // hidden connection text.
    EXPECT_TRUE(console.swallowed());
    EXPECT_EQ(lines(), Lines{});
}

TEST_F(ConfigCommand, LpwanSetsErasesAndShowsTheRegion) {
    // The region is a plain pointer (null: not given) rather than the options' std::optional:
    // g++ 12 takes an optional member of a braced table for uninitialized at -O2.
    struct Case {
        const char* region;
        bool erase_region;
        bool lora_region;
        std::uint8_t stored;
        Lines printed;
        std::string shown_after;
    };
    const std::vector<Case> cases = {
        {"EU868", false, false, 5, {"Region EU868 programmed successfully"}, "EU868"},
        {"IN865", false, false, 7, {"Region IN865 programmed successfully"}, "IN865"},
        {"CN470", false, false, 2, {"Region CN470 programmed successfully"}, "CN470"},
        {"EU433", false, false, 4, {"Region EU433 programmed successfully"}, "EU433"},
        {"AS923", true, false, 0, {"Region AS923 programmed successfully"}, "AS923"},
        {nullptr, true, true, 255, {"Region erased successfully"}, "NONE"},
    };
    for (const auto& c : cases) {
        LpwanOptions options;
        if (c.region != nullptr) {
            options.region = c.region;
        }
        options.erase_region = c.erase_region;
        options.lora_region = c.lora_region;
        const Bytes before = with(patterned_block(), field::lora_region, {8});
        load(before);
        EXPECT_EQ(run([&] { run_lpwan(programmer, console, options); }), c.printed);
        EXPECT_EQ(module_block(), with(before, field::lora_region, {c.stored}));
        EXPECT_EQ(run([&] { run_lpwan(programmer, console, {.lora_region = true}); }),
                  Lines{c.shown_after});
    }
}

TEST_F(ConfigCommand, WifiWritesTheGivenTextsKeepsOnBootAndSetsForceUpdate) {
    Bytes before = with(patterned_block(), field::wifi_pwd, text_bytes("old-password", 65));
    // 0xBA is shown as OFF further down. The option is not given, so this very byte has to survive
    // the edit.
    before = with(before, field::wifi_on_boot, {0xBA});
    load(before);
    EXPECT_EQ(run([&] { run_wifi(programmer, console, {.ssid = "home"}); }), Lines{});
    EXPECT_FALSE(console.swallowed());
    // The text is padded with zeros to the full 33 bytes, so nothing of a longer old name remains
    // behind it.
    Bytes expected = with(before, field::wifi_ssid, text_bytes("home", 33));
    EXPECT_EQ(module_block(), with(expected, field::force_update, {0x01}));
    EXPECT_EQ(run([&] {
                  QuietConsole quiet(console);
                  run_wifi(programmer, console, {});
              }),
              (Lines{"WIFI_SSID=home", "WIFI_PWD=old-password", "WIFI_ON_BOOT=OFF"}));

    // The longest password that keeps its terminator reads back whole.
    run([&] { run_wifi(programmer, console, {.pwd = std::string(64, 'p')}); });
    // The field has 65 bytes: 64 characters and the closing zero. The password is the second line
    // shown.
    EXPECT_EQ(run([&] { run_wifi(programmer, console, {}); })[1],
              "WIFI_PWD=" + std::string(64, 'p'));
}

TEST_F(ConfigCommand, QuoxelWritesCloudAndLteFieldsAndAlwaysSetsForceUpdate) {
    // These fields start with values that differ from what the command writes. The band is not
    // given and must keep its 0xFF.
    Bytes before = with(patterned_block(), field::force_update, {0x00});
    before = with(before, field::cid, {0xFF});
    before = with(before, field::band, {0xFF});
    before = with(before, field::lte_reset, {0xFF});
    load(before);
    EXPECT_EQ(run([&] {
                  // A false option is still a given one: auto_start is written as 0x00, not
                  // skipped. The cid text "3" is stored as the number 3, not as the character.
                  run_quoxel(programmer, console,
                             {.token = "tok-1",
                              .mqtt = "mqtt.example.net",
                              .auto_start = false,
                              .apn = "iot.apn",
                              .cid = "3",
                              .lte_reset = true});
              }),
              Lines{});
    EXPECT_FALSE(console.swallowed());
    Bytes expected = with(before, field::device_token, text_bytes("tok-1", 40));
    expected = with(expected, field::mqttServiceAddress, text_bytes("mqtt.example.net", 40));
    expected = with(expected, field::apn, text_bytes("iot.apn", 129));
    expected = with(expected, field::force_update, {0x01});
    expected = with(expected, field::auto_start, {0x00});
    expected = with(expected, field::cid, {3});
    expected = with(expected, field::lte_reset, {0x01});
    EXPECT_EQ(module_block(), expected);  // band kept at 0xFF

    Lines shown = run([&] { run_quoxel(programmer, console, {}); });
    EXPECT_EQ(shown[0], "TOKEN=tok-1");
    EXPECT_EQ(shown[1], "SERVER=mqtt.example.net");

    run([&] { run_quoxel(programmer, console, {.lte_reset = false}); });
    // Given as false, the option clears the 0x01 that the first run wrote.
    EXPECT_EQ(module_block()[field::lte_reset.offset], 0x00);
}

// The cuts of cloud-service and LTE texts are kept, and told: a warning on standard error
// naming the field and the cut, and a Warning note for machine readers. Texts that fit are
// written without a word.
TEST_F(ConfigCommand, QuoxelTellsEveryTextItCuts) {
    load(patterned_block());
    fx.err.str("");
    run([&] {
        // The token and MQTT fields hold 40 bytes with the closing zero, so 45 characters are cut
        // to 39, while the 39 of the MQTT address just fit. The type is cut from 20 to 16.
        run_quoxel(programmer, console,
                   {.token = std::string(45, 't'),
                    .mqtt = std::string(39, 'm'),
                    .type = std::string(20, 'y')});
    });
    // (The journal's line about the copy it saved may follow.)
    EXPECT_EQ(fx.err.str().rfind(
                  "Warning: Device token has 45 characters; only the first 39 are written\n"
                  "Warning: LTE type has 20 characters; only the first 16 are written\n",
                  0),
              0u)
        << fx.err.str();
    // A text of exactly the longest length gives no warning.
    EXPECT_EQ(fx.err.str().find("MQTT"), std::string::npos);
    // Written as cut.
    const Bytes block = module_block();
    EXPECT_EQ(Bytes(block.begin() + field::device_token.offset,
                    block.begin() + field::device_token.end()),
              text_bytes(std::string(39, 't'), 40));
    std::vector<std::string> warnings;
    for (const Note& note : fx.reporter.notes) {
        if (note.kind == NoteKind::Warning) {
            // The first field of a warning note holds the field's own name, such as device_token,
            // where the console line says "Device token".
            warnings.push_back(std::get<std::string>(note.fields.at(0).value));
        }
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{"device_token", "lte_type"}));
}

TEST_F(ConfigCommand, QuoxelWithABadCidOrBandWritesNothing) {
    const Bytes before = patterned_block();
    load(before);
    // The token is valid and the cid is not a number. All values have to be checked before the
    // write, or the token would be stored without the rest.
    EXPECT_THROW(run([&] { run_quoxel(programmer, console, {.token = "t", .cid = "x"}); }),
                 InputError);
    // 256 is one more than the single byte can hold.
    EXPECT_THROW(run([&] { run_quoxel(programmer, console, {.band = "256"}); }), Failure);
    EXPECT_EQ(module_block(), before);
    EXPECT_TRUE(fx.fake.calls_starting("write").empty());
}

TEST_F(ConfigCommand, VorlixWriteKeepsOutputSwallowedAndReportsTheTypeAsAResult) {
    const Bytes before = with(patterned_block(), field::force_update, {0x00});
    load(before);
    // The number on the command line is not the stored one: "1" selects FatFS, which is stored as
    // 0x00.
    EXPECT_EQ(run([&] { run_vorlix(programmer, console, {.fs_type = "1"}); }), Lines{});
    // Setting the type prints no line of its own. The outcome goes to the reporter and is read
    // from the log below, so the output can stay swallowed.
    EXPECT_TRUE(console.swallowed());
    EXPECT_EQ(module_block(),
              with(with(before, field::boot_fs_type, {0x00}), field::force_update, {0x01}));
    EXPECT_EQ(fx.log.back(), "File system type set to <b>FatFS</b>");
    EXPECT_EQ(run([&] { run_vorlix(programmer, console, {}); }), Lines{"fs_type=FatFS"});
}

// A value that names no file system still selects one, by the exact rule; the user is told which
// (standard error and a Warning note), and the names written on purpose pass without a word.
TEST_F(ConfigCommand, VorlixWarnsWhichFileSystemAnUnnamedValueSelects) {
    struct Case {
        const char* value;
        std::uint8_t stored;
        const char* warning;  // null: none
    };
    const std::vector<Case> cases = {
        {"FatFS", 0x00, nullptr},
        {"LittleFS", 0x01, nullptr},
        {"1", 0x00, nullptr},
        {"fatfs", 0x01,
         "Warning: --fs_type fatfs is neither 'FatFS' nor 'LittleFS' (exact case); it selects "
         "LittleFS\n"},
        {"0", 0x01,
         "Warning: --fs_type 0 is neither 'FatFS' nor 'LittleFS' (exact case); it selects "
         "LittleFS\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Bytes before = with(patterned_block(), field::force_update, {0x00});
        load(before);
        fx.err.str("");
        fx.reporter.notes.clear();
        EXPECT_EQ(run([&] { run_vorlix(programmer, console, {.fs_type = c.value}); }), Lines{});
        EXPECT_EQ(module_block(),
                  with(with(before, field::boot_fs_type, {c.stored}), field::force_update, {0x01}));
        std::size_t warnings = 0;
        for (const Note& note : fx.reporter.notes) {
            warnings += note.kind == NoteKind::Warning ? 1 : 0;
        }
        if (c.warning == nullptr) {
            EXPECT_EQ(fx.err.str().find("Warning"), std::string::npos) << fx.err.str();
            EXPECT_EQ(warnings, 0u);
        } else {
            EXPECT_EQ(fx.err.str().rfind(c.warning, 0), 0u) << fx.err.str();
            EXPECT_EQ(warnings, 1u);
        }
    }
}

// The module's texts are anyone's (an SSID is what a network calls itself): shown escaped, like
// package text, so they cannot drive the terminal; the result for a machine keeps them as they are.
TEST_F(ConfigCommand, DisplayedTextsCannotDriveTheTerminal) {
    Bytes block(4096, 0x00);
    block = with(block, field::wifi_ssid, text_bytes("A\x1B[31mB\x07", 33));
    // The text is split in two because a hex escape takes in every hex digit that follows: written
    // together, the 2 would become part of \x9B.
    block = with(block, field::wifi_pwd,
                 text_bytes("p\rw\xC2\x9B"
                            "2J",
                            65));
    block = with(block, field::device_token, text_bytes("caf\xC3\xA9\x7F", 40));
    load(block);
    EXPECT_EQ(
        run([&] { run_wifi(programmer, console, {}); }),
        (Lines{"WIFI_SSID=A\\x1B[31mB\\x07", "WIFI_PWD=p\\x0Dw\\xC2\\x9B2J", "WIFI_ON_BOOT=ON"}));
    EXPECT_EQ(run([&] { run_quoxel(programmer, console, {}); }).at(0), "TOKEN=caf\xC3\xA9\\x7F");
    // The note carries the raw bytes, escape character included. Escaping belongs to the terminal
    // display alone.
    const NoteField& ssid = fx.reporter.notes.at(0).fields.at(0);
    EXPECT_EQ(ssid.name, "wifi_ssid");
    EXPECT_EQ(std::get<std::string>(ssid.value), "A\x1B[31mB\x07");
}

TEST_F(ConfigCommand, WriteRemoteReplacesOnlyTheIdentityRegion) {
    const Bytes before = patterned_block();
    load(before);
    // Eight bytes more than the 52 that are used, so the test also shows that the surplus is
    // ignored.
    Bytes contents(60);
    for (std::size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<std::uint8_t>(i);
    // Line breaks inside the base64 text are skipped.
    std::string text = base64_encode(contents);
    text.insert(40, "\n");
    EXPECT_EQ(run([&] { run_write_remote(programmer, console, {.contents = text}); }),
              Lines{"Board configuration programmed successfully"});
    Bytes expected = before;
    std::copy_n(contents.begin(), 52, expected.begin());
    EXPECT_EQ(module_block(), expected);

    EXPECT_EQ(run([&] {
                  QuietConsole quiet(console);
                  // The contents are a whole 4096-byte block this time. Its first 52 bytes put the
                  // old identity back, and the block equals its starting state again.
                  run_write_remote(programmer, console, {.contents = base64_encode(before)});
              }),
              Lines{});
    EXPECT_TRUE(console.swallowed());
    EXPECT_EQ(module_block(), before);
}

TEST_F(ConfigCommand, WriteRemoteRefusesMissingBadAndShortContentsBeforeTouchingTheModule) {
    load(patterned_block());
    EXPECT_THROW(run([&] { run_write_remote(programmer, console, {}); }), Failure);
    EXPECT_THROW(run([&] { run_write_remote(programmer, console, {.contents = "abcde"}); }),
                 InputError);
    // URL-safe base64 is not read by skipping its "-" and "_" (that would shift the bytes).
    std::string url_safe = base64_encode(Bytes(60, 0xFB));
    // Three bytes of 0xFB encode as "+/v7", so the replaced text starts with "-_v7" and the very
    // first character is the wrong one.
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    try {
        run([&] { run_write_remote(programmer, console, {.contents = url_safe}); });
        FAIL() << "accepted " << url_safe;
    } catch (const InputError& e) {
        // The 52 characters compared end with the space after the 1, so a position such as 10
        // would not match.
        EXPECT_EQ(std::string(e.what()).substr(0, 52),
                  "--contents: Invalid base64 text: '-' at character 1 ");
    }
    try {
        run([&] {
            // 51 bytes is one short of the identity region. The text itself is valid base64, so
            // the length check has to catch it.
            run_write_remote(programmer, console, {.contents = base64_encode(Bytes(51, 1))});
        });
        FAIL() << "accepted";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), "Board configuration must hold at least 52 bytes, got 51");
    }
    // Not even a read took place, so the contents are judged before the module's block is fetched.
    EXPECT_TRUE(fx.fake.calls_starting("read").empty());
    EXPECT_TRUE(fx.fake.calls_starting("write").empty());
    EXPECT_EQ(module_block(), patterned_block());
}

// The Wi-Fi password, the Sigfox keys and the device token never reach a -d line, the result log
// or an error message, also when a write is retried.
TEST_F(ConfigCommand, SecretsStayOutOfDiagnosticsAndMessages) {
    const std::string password = "Pw-Secret-7781";
    const std::string token = "Token-Secret-7781";
    const std::string key = "5EC2E75EC2E75EC2E75EC2E75EC2E7AA";
    load(patterned_block());
    // Each entry makes one write fail. The failures force the retry path, which reports the
    // exception on a -d line, the place where a command's data could slip out.
    fx.fake.failures["write"] = {"transient", "transient"};
    run([&] { run_wifi(programmer, console, {.pwd = password}); });
    fx.fake.failures["write"] = {"transient"};
    run([&] { run_quoxel(programmer, console, {.token = token}); });
    fx.fake.failures["write"] = {"transient"};
    run([&] { run_sigfox(programmer, console, {.pubkey = key, .privkey = key}); });
    std::string message;
    try {
        // The key has 33 digits, one too many, and the password below has 14 + 70 = 84 characters
        // for a field that takes 64. Both messages are collected, since an error text might quote
        // the rejected value.
        run([&] { run_sigfox(programmer, console, {.privkey = key + "0"}); });
    } catch (const InputError& e) {
        message = e.what();
    }
    try {
        run([&] { run_wifi(programmer, console, {.pwd = password + std::string(70, 'x')}); });
    } catch (const InputError& e) {
        message += e.what();
    }
    // Makes sure the diagnostics were really written; searching an empty text for secrets would
    // prove nothing.
    EXPECT_NE(fx.err.str().find("Exception in write"), std::string::npos) << "no -d line written";
    std::string logged = fx.err.str() + message;
    for (const auto& line : fx.log)
        logged += line;
    // The last item is the start of the key in lower case. The search is case-sensitive, so a hex
    // dump of the bytes in lower case would otherwise go unnoticed.
    for (const std::string& secret : {password, token, key, std::string("5ec2e75ec2e7")}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(run([&] { run_sigfox(programmer, console, {}); }).size(), 2u);
    // Standard output is searched separately, as the collected text does not include it. Six
    // digits are enough to find a key that is shown in part.
    EXPECT_EQ(fx.out.str().find("5EC2E7"), std::string::npos);
}
