/*
 * Checks the functions that edit a configuration block, each of which takes a block and returns an
 * edited copy. The broadest check is table-driven: single_field_edits pairs an edit with the field
 * bytes it should change, and the first test builds the expected block from that list and compares
 * whole blocks, so a stray write anywhere shows up. The remaining tests cover what a table of
 * valid edits can't: text length limits, the order and wording of refusals, region codes, number
 * parsing and reported results. Tests share no mutable state and build their own blocks, so they
 * can run in any order.
 */
#include <functional>

#include <gtest/gtest.h>

#include "block_helpers.h"
#include "common/errors.h"
#include "config/config_editors.h"
#include "programmer/partitions.h"
#include "support/recording_reporter.h"

using namespace updater;
using config_testing::patterned_block;
using config_testing::text_bytes;
using config_testing::with;

namespace {

using Edit = std::function<Bytes(const Bytes&)>;

// One expected write. The pointer is borrowed from the field:: descriptors, and value holds the
// field's whole width with its padding, not just the meaningful bytes.
struct FieldChange {
    const ConfigField* field;
    Bytes value;
};

// An edit with its full expected effect. An empty changes list means that the edit may do no more
// than extend a short block.
struct EditCase {
    std::string name;
    Edit edit;
    std::vector<FieldChange> changes;  // every byte outside these must come back as it was
};

// Expected in force_update after a wifi, lte or vorlix edit. The wifi and lte editors set it even
// when called with no values, while vorlix with an absent value leaves it alone, as do the sigfox,
// lpwan and quoxel text edits.
const Bytes kForced = {0x01};

// Builds the table for the first test. Lambdas that use key_hex capture it by value, because they
// are called after this function has returned and its locals are gone.
std::vector<EditCase> single_field_edits() {
    const std::string key_hex = "000102030405060708090a0b0c0d0e0f";
    // The bytes that key_hex spells out. They all differ, so a swapped or shifted byte in a stored
    // key can't go unnoticed.
    const Bytes key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Some rows fix encodings that are easy to break. "12 34 56" has the eight characters an ID
    // needs but gives only three bytes, so the fourth is stored as 0x00. The cid " 007 " is stored
    // as 7, so surrounding blanks and leading zeros are accepted. For vorlix, "1", "FatFS" and the
    // number 1 store 0x00, whereas "0", "LittleFS" and lower-case "fatfs" store 0x01.
    return {
        {"sigfox id",
         [](auto& b) { return set_sigfox_config(b, {.sid = "0A1b2C3d"}); },
         {{&field::sid, {0x0A, 0x1B, 0x2C, 0x3D}}}},
        {"sigfox pac",
         [](auto& b) { return set_sigfox_config(b, {.pac = "0123456789ABCDEF"}); },
         {{&field::pac, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}}}},
        {"sigfox private key",
         [=](auto& b) { return set_sigfox_config(b, {.privkey = key_hex}); },
         {{&field::privkey, key}}},
        {"sigfox public key",
         [=](auto& b) { return set_sigfox_config(b, {.pubkey = key_hex}); },
         {{&field::pubkey, key}}},
        {"sigfox id with blanks",
         [](auto& b) { return set_sigfox_config(b, {.sid = "12 34 56"}); },
         {{&field::sid, {0x12, 0x34, 0x56, 0x00}}}},
        {"lpwan region",
         [](auto& b) { return set_lpwan_config(b, TextOrNumber("US915")); },
         {{&field::lora_region, {8}}}},
        {"lpwan region IN865",
         [](auto& b) { return set_lpwan_config(b, TextOrNumber("IN865")); },
         {{&field::lora_region, {7}}}},
        {"lpwan erase",
         [](auto& b) { return set_lpwan_config(b, TextOrNumber(std::int64_t{255})); },
         {{&field::lora_region, {255}}}},
        {"lpwan absent", [](auto& b) { return set_lpwan_config(b, std::nullopt); }, {}},
        {"wifi ssid",
         [](auto& b) { return set_wifi_config(b, {.wifi_ssid = "home"}); },
         {{&field::wifi_ssid, text_bytes("home", 33)}, {&field::force_update, kForced}}},
        {"wifi password",
         [](auto& b) { return set_wifi_config(b, {.wifi_pwd = "s3cret"}); },
         {{&field::wifi_pwd, text_bytes("s3cret", 65)}, {&field::force_update, kForced}}},
        {"wifi on boot off",
         [](auto& b) { return set_wifi_config(b, {.wifi_on_boot = false}); },
         {{&field::wifi_on_boot, {0xBA}}, {&field::force_update, kForced}}},
        {"wifi on boot on",
         [](auto& b) { return set_wifi_config(b, {.wifi_on_boot = true}); },
         {{&field::wifi_on_boot, {0xBB}}, {&field::force_update, kForced}}},
        {"wifi nothing",
         [](auto& b) { return set_wifi_config(b, {}); },
         {{&field::force_update, kForced}}},
        {"lte carrier",
         [](auto& b) { return set_lte_config(b, {.carrier = "Telco"}); },
         {{&field::carrier, text_bytes("Telco", 129)}, {&field::force_update, kForced}}},
        {"lte apn",
         [](auto& b) { return set_lte_config(b, {.apn = "internet"}); },
         {{&field::apn, text_bytes("internet", 129)}, {&field::force_update, kForced}}},
        {"lte type",
         [](auto& b) { return set_lte_config(b, {.lte_type = "catm1"}); },
         {{&field::lte_type, text_bytes("catm1", 17)}, {&field::force_update, kForced}}},
        {"lte cid",
         [](auto& b) { return set_lte_config(b, {.cid = TextOrNumber(" 007 ")}); },
         {{&field::cid, {7}}, {&field::force_update, kForced}}},
        {"lte band",
         [](auto& b) { return set_lte_config(b, {.band = TextOrNumber("255")}); },
         {{&field::band, {255}}, {&field::force_update, kForced}}},
        {"lte band number",
         [](auto& b) { return set_lte_config(b, {.band = TextOrNumber(std::int64_t{0})}); },
         {{&field::band, {0}}, {&field::force_update, kForced}}},
        {"lte reset true",
         [](auto& b) { return set_lte_config(b, {.reset = true}); },
         {{&field::lte_reset, {1}}, {&field::force_update, kForced}}},
        {"lte reset false",
         [](auto& b) { return set_lte_config(b, {.reset = false}); },
         {{&field::lte_reset, {0}}, {&field::force_update, kForced}}},
        {"lte nothing",
         [](auto& b) { return set_lte_config(b, {}); },
         {{&field::force_update, kForced}}},
        {"vorlix 1",
         [](auto& b) { return set_vorlix_config(b, TextOrNumber("1")); },
         {{&field::boot_fs_type, {0x00}}, {&field::force_update, kForced}}},
        {"vorlix FatFS",
         [](auto& b) { return set_vorlix_config(b, TextOrNumber("FatFS")); },
         {{&field::boot_fs_type, {0x00}}, {&field::force_update, kForced}}},
        {"vorlix number 1",
         [](auto& b) { return set_vorlix_config(b, TextOrNumber(std::int64_t{1})); },
         {{&field::boot_fs_type, {0x00}}, {&field::force_update, kForced}}},
        {"vorlix fatfs",
         [](auto& b) { return set_vorlix_config(b, TextOrNumber("fatfs")); },
         {{&field::boot_fs_type, {0x01}}, {&field::force_update, kForced}}},
        {"vorlix 0",
         [](auto& b) { return set_vorlix_config(b, TextOrNumber("0")); },
         {{&field::boot_fs_type, {0x01}}, {&field::force_update, kForced}}},
        {"vorlix LittleFS",
         [](auto& b) { return set_vorlix_config(b, TextOrNumber("LittleFS")); },
         {{&field::boot_fs_type, {0x01}}, {&field::force_update, kForced}}},
        {"vorlix absent", [](auto& b) { return set_vorlix_config(b, std::nullopt); }, {}},
        {"quoxel token",
         [](auto& b) { return set_quoxel_config(b, {.device_token = "tok"}); },
         {{&field::device_token, text_bytes("tok", 40)}}},
        {"quoxel server",
         [](auto& b) { return set_quoxel_config(b, {.mqttServiceAddress = "mq.example"}); },
         {{&field::mqttServiceAddress, text_bytes("mq.example", 40)}}},
        {"quoxel user id",
         [](auto& b) { return set_quoxel_config(b, {.userid = "u-1"}); },
         {{&field::userid, text_bytes("u-1", 100)}}},
        {"quoxel network preferences",
         [](auto& b) { return set_quoxel_config(b, {.network_preferences = "wifi,lte"}); },
         {{&field::network_preferences, text_bytes("wifi,lte", 55)}}},
        {"quoxel extra preferences",
         [](auto& b) { return set_quoxel_config(b, {.extra_preferences = "x=1"}); },
         {{&field::extra_preferences, text_bytes("x=1", 100)}}},
        {"quoxel force update false",
         [](auto& b) { return set_quoxel_config(b, {.force_update = false}); },
         {{&field::force_update, {0x00}}}},
        {"quoxel auto start false",
         [](auto& b) { return set_quoxel_config(b, {.auto_start = false}); },
         {{&field::auto_start, {0x00}}}},
        {"quoxel auto start true",
         [](auto& b) { return set_quoxel_config(b, {.auto_start = true}); },
         {{&field::auto_start, {0x01}}}},
    };
}

}  // namespace

// Every edit changes exactly its own field bytes (and force_update where the chain sets it),
// both on a full block with erased reserved ranges and on a 100-byte block, which comes back
// extended with zeros to the partition length.
TEST(ConfigEditors, EachFieldSetAloneChangesOnlyItsBytes) {
    const Bytes full = patterned_block();
    // Cut short enough that some fields lie wholly past its end, such as cid at offset 909, so an
    // editor has to extend the block before it writes there.
    Bytes short_block(full.begin(), full.begin() + 100);
    Bytes short_extended = short_block;
    // The zero fill is part of the expectation: bytes 100 to 4095 must be 0x00 wherever the edit
    // itself writes nothing.
    short_extended.resize(4096, 0x00);
    // Each pair is the block handed to the editor and the block the expected changes are laid
    // over. They differ only for the short block.
    const std::vector<std::pair<Bytes, Bytes>> inputs = {
        {full, full},
        {short_block, short_extended},
    };
    // Each case runs on both inputs. The expected block starts from base and takes the listed
    // changes one after another, so one comparison covers the changed bytes, the untouched ones
    // and the length.
    for (const auto& c : single_field_edits()) {
        for (const auto& [input, base] : inputs) {
            Bytes expected = base;
            for (const auto& change : c.changes) {
                // Guards the table itself: a value narrower than its field would leave old bytes
                // in the expected block. Being an ASSERT, it ends the whole test at the first bad
                // row. For instance, "lte apn" has to supply 129 bytes for its 8 characters.
                ASSERT_EQ(change.value.size(), change.field->width) << c.name;
                expected = with(expected, *change.field, change.value);
            }
            // A separate copy, so that a change made to the caller's block is caught even when the
            // returned block is right.
            const Bytes before = input;
            Bytes result = c.edit(input);
            EXPECT_EQ(result, expected) << c.name << " on a block of " << input.size();
            EXPECT_EQ(input, before) << c.name << " changed its input";
        }
    }
}

// Two rules meet here, both keeping the last byte of a field for the terminator. The wifi texts
// are refused when they exceed the width less one in bytes. The token and the lte type are first
// cut to that many characters, then refused if what is left still takes too many bytes.
TEST(ConfigEditors, TextsAreCutByCharactersAndRefusedWhenTheyWouldNotReadBackAsGiven) {
    const Bytes base = patterned_block();
    // One character in two UTF-8 bytes, which makes the character count and the byte count differ.
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        std::string name;
        Edit edit;
        // Read only for cases with stored bytes; a refused case is judged by its message alone.
        const ConfigField* field;
        std::optional<Bytes> stored;  // nothing: an InputError with `message`
        std::string message;
    };
    // 39 characters in 78 bytes. With "tail" added there are 43 characters; the cut to 39 drops
    // the tail, but 78 bytes still exceed the 39 the token field can hold.
    std::string two_byte_39;
    // Appended in a loop because the repeating constructor of std::string takes a single char, not
    // a two-byte sequence.
    for (int i = 0; i < 39; ++i)
        two_byte_39 += e_acute;
    const std::vector<Case> cases = {
        {"ssid of 32 keeps its terminator",
         [](auto& b) { return set_wifi_config(b, {.wifi_ssid = std::string(32, 's')}); },
         &field::wifi_ssid, text_bytes(std::string(32, 's'), 33), ""},
        // Filling the field would read back one byte short.
        {"ssid of 33",
         [](auto& b) { return set_wifi_config(b, {.wifi_ssid = std::string(33, 's')}); },
         &field::wifi_ssid, std::nullopt, "WiFi SSID is too long: at most 32 bytes"},
        {"password of 64 keeps its terminator",
         [](auto& b) { return set_wifi_config(b, {.wifi_pwd = std::string(64, 'p')}); },
         &field::wifi_pwd, text_bytes(std::string(64, 'p'), 65), ""},
        {"password of 65",
         [](auto& b) { return set_wifi_config(b, {.wifi_pwd = std::string(65, 'p')}); },
         &field::wifi_pwd, std::nullopt, "WiFi password is too long: at most 64 bytes"},
        // 32 bytes whose last character would straddle the terminator.
        {"ssid of 31 one-byte and one two-byte character",
         [=](auto& b) { return set_wifi_config(b, {.wifi_ssid = std::string(31, 's') + e_acute}); },
         &field::wifi_ssid, std::nullopt, "WiFi SSID is too long: at most 32 bytes"},
        {"password holding a NUL would read back cut",
         [](auto& b) { return set_wifi_config(b, {.wifi_pwd = std::string("ab\0cd", 5)}); },
         &field::wifi_pwd, std::nullopt, "WiFi password must not contain a NUL character"},
        {"NUL beyond the cut is cut off with it",
         [](auto& b) {
             // 41 characters, of which the first 39 are kept, so the NUL is gone before it could
             // cause a refusal. It is added as a char because appending a C string would stop at
             // the NUL.
             return set_quoxel_config(b, {.device_token = std::string(39, 't') + '\0' + "x"});
         },
         &field::device_token, text_bytes(std::string(39, 't'), 40), ""},
        {"ssid of 17 two-byte characters",
         [=](auto& b) {
             std::string ssid;
             // 17 characters but 34 bytes, which shows that the 32 limit on the SSID counts bytes.
             for (int i = 0; i < 17; ++i)
                 ssid += e_acute;
             return set_wifi_config(b, {.wifi_ssid = ssid});
         },
         &field::wifi_ssid, std::nullopt, "WiFi SSID is too long: at most 32 bytes"},
        {"empty text clears the field",
         [](auto& b) { return set_quoxel_config(b, {.userid = ""}); }, &field::userid,
         Bytes(100, 0), ""},
        {"token cut to 39 characters",
         [](auto& b) { return set_quoxel_config(b, {.device_token = std::string(50, 't')}); },
         &field::device_token, text_bytes(std::string(39, 't'), 40), ""},
        {"lte type cut to 16 characters",
         [](auto& b) { return set_lte_config(b, {.lte_type = "abcdefghijklmnopqrstuvwxyz"}); },
         &field::lte_type, text_bytes("abcdefghijklmnop", 17), ""},
        // 39 characters in 40 bytes: stored whole it would read back as not set.
        {"38 one-byte and one two-byte character",
         [=](auto& b) {
             return set_quoxel_config(b, {.device_token = std::string(38, 't') + e_acute});
         },
         &field::device_token, std::nullopt, "Device token is too long: at most 39 bytes"},
        {"37 one-byte and one two-byte character fit",
         [=](auto& b) {
             // 38 characters in 39 bytes, the longest text the 40-byte field holds while keeping
             // its terminator.
             return set_quoxel_config(b, {.device_token = std::string(37, 't') + e_acute});
         },
         &field::device_token, text_bytes(std::string(37, 't') + e_acute, 40), ""},
        {"39 two-byte characters do not fit the token field",
         [=](auto& b) { return set_quoxel_config(b, {.device_token = two_byte_39 + "tail"}); },
         &field::device_token, std::nullopt, "Device token is too long: at most 39 bytes"},
        {"apn that is not UTF-8", [](auto& b) { return set_lte_config(b, {.apn = "ap\xFFn"}); },
         &field::apn, std::nullopt, "LTE APN is not valid UTF-8 text"},
    };
    for (const auto& c : cases) {
        if (c.stored) {
            Bytes result = c.edit(base);
            // Compares just the field's own bytes, from offset up to but not including end().
            // Padding is part of the slice, so leftovers of the old pattern after a shorter text
            // fail the case.
            EXPECT_EQ(Bytes(result.begin() + c.field->offset, result.begin() + c.field->end()),
                      *c.stored)
                << c.name;
            EXPECT_EQ(result.size(), base.size()) << c.name;
        } else {
            // Caught by hand instead of with EXPECT_THROW because the message matters too. An
            // exception of an unrelated type isn't caught here and fails the test.
            try {
                c.edit(base);
                ADD_FAILURE() << c.name << ": accepted";
            } catch (const InputError& e) {
                // The message is a std::string, so this compares the text and not two pointers.
                EXPECT_EQ(e.what(), c.message) << c.name;
            }
        }
    }
}

// Cases with several bad values pin the order, since just the first complaint is reported. With
// both keys set to "ab" the private key is named, although pubkey comes first in the initializer,
// where C++ requires declaration order.
TEST(ConfigEditors, SigfoxChecksIdPacPrivateKeyPublicKeyInThatOrder) {
    // Supplies 30 valid digits after "zz", so that the private key passes the length check and
    // fails at decoding.
    const std::string key(32, 'a');
    struct Case {
        SigfoxValues values;
        std::string message;
    };
    // A wrong length gives the "must be" messages, while a text of the right length goes on to the
    // decoder, whose messages start with the option name. "123456 7" has eight characters, so it
    // passes the length check; its pairs 12, 34 and 56 decode, the blank is skipped and the 7 is
    // left alone at place 8.
    const std::vector<Case> cases = {
        {{.sid = "1234567"}, "ID must be 8 HEX characters"},
        {{.pac = std::string(15, '0')}, "PAC must be 16 HEX characters"},
        {{.pubkey = "ab"}, "public key must be 32 HEX characters"},
        {{.pubkey = "ab", .privkey = "ab"}, "private key must be 32 HEX characters"},
        {{.sid = "1", .pubkey = "ab", .privkey = "ab"}, "ID must be 8 HEX characters"},
        {{.sid = "12345678", .pac = "0123", .privkey = "ab"}, "PAC must be 16 HEX characters"},
        // Length is counted in characters, so non-ASCII text reaches the decoder.
        // The place is a character inside the text, counted from 1.
        {{.sid = "1234567\xC3\xA9"},
         "--id: '\xC3\xA9' at character 8 is not a hexadecimal digit (0-9, A-F)"},
        {{.sid = "1234567G"}, "--id: 'G' at character 8 is not a hexadecimal digit (0-9, A-F)"},
        // A digit whose partner is a blank.
        {{.sid = "123456 7"},
         "--id: the hexadecimal digit at character 8 has no partner (two digits make a byte)"},
        {{.sid = "12345678", .privkey = "zz" + key.substr(2)},
         "--privkey: 'z' at character 1 is not a hexadecimal digit (0-9, A-F)"},
    };
    for (const auto& c : cases) {
        try {
            set_sigfox_config(patterned_block(), c.values);
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const InputError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Whitespace counts towards the required length but yields no bytes. The PAC text has 16
// characters: 12 digits and 4 separators.
TEST(ConfigEditors, SigfoxSkipsWhitespaceBetweenBytePairs) {
    Bytes result = set_sigfox_config(
        patterned_block(), {.pac = "01\t23 45\n6789ab\r", .pubkey = std::string(32, 'F')});
    // Six bytes are decoded and the last two of the field become zero instead of keeping the old
    // pattern. The text reads back in upper case although "ab" was given in lower case.
    EXPECT_EQ(read_hex(result, field::pac), "0123456789AB0000");
    EXPECT_EQ(read_hex(result, field::pubkey), std::string(32, 'F'));
}

// The two directions aren't mirror images. An absent name becomes code 255, but an absent code
// stays absent instead of becoming "NONE".
TEST(ConfigEditors, RegionNamesMapBothWays) {
    // Names match exactly, including case, and anything else gives 255. That holds for "5" and the
    // number 5 as well, even though 5 is the code of EU868: codes aren't accepted in place of
    // names.
    const std::vector<std::pair<std::optional<TextOrNumber>, std::uint8_t>> to_code = {
        {TextOrNumber("EU868"), 5},   {TextOrNumber("US915"), 8},
        {TextOrNumber("AU915"), 1},   {TextOrNumber("AS923"), 0},
        {TextOrNumber("eu868"), 255}, {TextOrNumber("IN865"), 7},
        {TextOrNumber("CN470"), 2},   {TextOrNumber("EU433"), 4},
        {TextOrNumber("5"), 255},     {TextOrNumber(std::int64_t{5}), 255},
        {std::nullopt, 255},
    };
    for (const auto& [name, code] : to_code) {
        EXPECT_EQ(str2region(name), code);
    }
    // Codes without a name, such as 3, 6 and 9, read as "NONE" just like 255, so the name alone
    // can't tell an erased region from an unknown code.
    const std::vector<std::pair<std::optional<int>, std::optional<std::string>>> to_name = {
        {5, "EU868"}, {8, "US915"}, {1, "AU915"}, {0, "AS923"},
        {7, "IN865"}, {2, "CN470"}, {4, "EU433"}, {255, "NONE"},
        {3, "NONE"},  {6, "NONE"},  {9, "NONE"},  {std::nullopt, std::nullopt},
    };
    for (const auto& [code, name] : to_name) {
        EXPECT_EQ(region2str(code), name);
    }
}

// Two kinds of refusal are kept apart: text that isn't a decimal number throws InputError, and a
// number outside 0 to 255 is expected as Failure.
TEST(ConfigEditors, CidAndBandMustBeDecimalNumbersFromZeroTo255) {
    // The whole text must be a number: "7a" is refused and not read as 7, and a lone sign or blank
    // isn't taken as zero.
    for (std::string text : {"abc", "", " ", "1.5", "0x10", "7a", "+"}) {
        EXPECT_THROW(set_lte_config(patterned_block(), {.cid = TextOrNumber(text)}), InputError)
            << text;
    }
    // The last value doesn't fit in 64 bits. It must still be refused, not wrapped or clamped into
    // the range.
    for (std::string text : {"256", "-1", "99999999999999999999999"}) {
        EXPECT_THROW(set_lte_config(patterned_block(), {.band = TextOrNumber(text)}), Failure)
            << text;
    }
    // Values that arrive as numbers skip text parsing but need the same range check; 256 cut to
    // one byte would be stored as 0.
    EXPECT_THROW(set_lte_config(patterned_block(), {.cid = TextOrNumber(std::int64_t{256})}),
                 Failure);
    // The message must name the setting and repeat the refused value, which EXPECT_THROW can't
    // check.
    try {
        set_lte_config(patterned_block(), {.cid = TextOrNumber("256")});
        ADD_FAILURE() << "accepted";
    } catch (const Failure& e) {
        EXPECT_EQ(std::string(e.what()), "LTE cid must be between 0 and 255, not 256");
    }
    try {
        set_lte_config(patterned_block(), {.band = TextOrNumber("ten")});
        ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
        EXPECT_EQ(std::string(e.what()), "LTE band must be a decimal number, not 'ten'");
    }
    // 909 is the offset of the one-byte cid field. A leading sign is allowed as long as the value
    // is in range, so "-0" is stored as 0 while "-1" is refused above.
    EXPECT_EQ(set_lte_config(patterned_block(), {.cid = TextOrNumber("+12")})[909], 12);
    EXPECT_EQ(set_lte_config(patterned_block(), {.cid = TextOrNumber("-0")})[909], 0);
}

// The three calls share one reporter, which collects results in call order. The absent value must
// add nothing, so exactly two entries are expected. Since names are case-sensitive, "fatfs" is
// reported as LittleFS, matching the 0x01 it stores.
TEST(ConfigEditors, VorlixReportsTheChosenTypeAsAResult) {
    testing_support::RecordingReporter reporter;
    set_vorlix_config(patterned_block(), TextOrNumber("1"), reporter);
    set_vorlix_config(patterned_block(), TextOrNumber("fatfs"), reporter);
    set_vorlix_config(patterned_block(), std::nullopt, reporter);
    EXPECT_EQ(reporter.results,
              (std::vector<std::string>{"File system type set to <b>FatFS</b>",
                                        "File system type set to <b>LittleFS</b>"}));
}
