#include "common/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"

using namespace updater;

TEST(Base64, RoundTripsEveryRemainder) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 100u, 4096u}) {
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i)
            data[i] = static_cast<std::uint8_t>(i * 37 + 11);
        std::string text = base64_encode(data);
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(base64_decode(text), data) << n;
    }
    EXPECT_EQ(base64_encode(Bytes(4096, 0xFF)).size(), 5464u);
}

TEST(Base64, SkipsBlanksAndLineEndsAnywhere) {
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(base64_decode("aGVs\r\nbG8=\n"), hello);
    EXPECT_EQ(base64_decode(" a G V s b G 8 = "), hello);
    EXPECT_EQ(base64_decode("aGVs\tbG8\n=\n"), hello);
    EXPECT_EQ(base64_decode("  \n"), Bytes{});
}

// Every base64 a user gives goes through this decoder: anything that could decode to shifted,
// cut or missing bytes is refused, with the place of the fault.
TEST(Base64, RefusesWhatCouldDecodeToWrongBytes) {
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        // URL-safe base64 would decode to shifted bytes if its characters were skipped.
        {"-_8=", "'-' at character 1 is not a base64 character"},
        {"aGVs_G8=", "'_' at character 5 is not a base64 character"},
        {"aGVs.bG8=", "'.' at character 5"},
        {std::string("QUJD\0QUJD", 9), "byte 0x00 at character 5"},
        // "=" may only fill the last group: data after it would be dropped.
        {"QQ==QUJD", "\"=\" at character 3 stands before more data"},
        {"QUJD=", "\"=\" at character 5 fills no group"},
        {"QQ===", "\"=\" at character 3 fills no group"},
        {"====", "\"=\" at character 1 fills no group"},
        // A count one more than a multiple of four holds a stray or lost character.
        {"QUJDQ", "5 data characters, one more than a multiple of four"},
        {"QUJDQ===", "5 data characters"},
        {"a", "1 data characters"},
        {"aGVsbG8", "lacks its \"=\" fill"},
        {"aGVsb G", "lacks its \"=\" fill"},
    };
    for (const Case& c : cases) {
        try {
            base64_decode(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const InputError& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr(c.message)) << c.text;
        }
    }
}

TEST(Hex, DecodesPairsAndSkipsWhitespaceBetweenThem) {
    EXPECT_EQ(hex_decode("0aFf10"), (Bytes{0x0A, 0xFF, 0x10}));
    EXPECT_EQ(hex_decode("01 02 03"), (Bytes{1, 2, 3}));
    EXPECT_EQ(hex_upper(Bytes{0x24, 0x0A, 0xC4}), "240AC4");
}

// The messages name the character inside the text, counted from 1 as a person counts.
TEST(Hex, ErrorsNameTheCharacterAndItsPlace) {
    const std::pair<std::string, std::string> cases[] = {
        {"0g", "'g' at character 2 is not a hexadecimal digit (0-9, A-F)"},
        {"012", "the hexadecimal digit at character 3 has no partner (two digits make a byte)"},
        {"0 1", "the hexadecimal digit at character 1 has no partner (two digits make a byte)"},
        {"0123456 ", "the hexadecimal digit at character 7 has no partner"},
        {"\xC3\xA9"
         "0x",
         "'\xC3\xA9' at character 1 is not a hexadecimal digit"},
        {"0\xC2\x9B", "byte 0xC2 at character 2 is not a hexadecimal digit"},  // C1 control
        {"00\x1B[", "byte 0x1B at character 3 is not a hexadecimal digit"},
    };
    for (const auto& [text, message] : cases) {
        try {
            hex_decode(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const InputError& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr(message)) << text;
        }
    }
}

TEST(Utf8, AcceptsTextAndRejectsBrokenSequences) {
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("\xFF\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));      // overlong NUL
}
