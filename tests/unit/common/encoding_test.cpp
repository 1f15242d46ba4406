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

TEST(Base64, SkipsCharactersOutsideTheAlphabet) {
    EXPECT_EQ(base64_decode("aGVs\nbG8=\n"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(base64_decode(" a G V s b G 8 = "), (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST(Base64, RejectsBadPadding) {
    EXPECT_THROW(base64_decode("aGVsbG8"), InputError);
    EXPECT_THROW(base64_decode("a"), InputError);
    EXPECT_THROW(base64_decode("aGVsb"), InputError);
}

TEST(Base64, StrictDecodingSkipsOnlyBlanksAndRefusesOtherCharactersAndEmptyData) {
    EXPECT_EQ(base64_decode_strict("aGVs\r\nbG8=\n"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(base64_decode_strict(" aGVs\tbG8= "), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    struct Case {
        const char* text;
        const char* message_part;
    };
    for (const Case& c :
         {Case{"", "no data"}, Case{"  \n\n", "no data"}, Case{"====", "no data"},
          Case{"-_8=", "0x2D at position 0"}, Case{"aGVs_G8=", "0x5F at position 4"},
          Case{"aGVs.bG8=", "0x2E"}, Case{"aGVsbG8", "padding"}}) {
        try {
            base64_decode_strict(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const InputError& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr(c.message_part)) << c.text;
        }
    }
}

TEST(Hex, DecodesPairsAndSkipsWhitespaceBetweenThem) {
    EXPECT_EQ(hex_decode("0aFf10"), (Bytes{0x0A, 0xFF, 0x10}));
    EXPECT_EQ(hex_decode("01 02 03"), (Bytes{1, 2, 3}));
    EXPECT_THROW(hex_decode("0g"), InputError);
    EXPECT_THROW(hex_decode("012"), InputError);
    EXPECT_THROW(hex_decode("0 1"), InputError);
    EXPECT_EQ(hex_upper(Bytes{0x24, 0x0A, 0xC4}), "240AC4");
}

TEST(Utf8, AcceptsTextAndRejectsBrokenSequences) {
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("\xFF\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));      // overlong NUL
}
