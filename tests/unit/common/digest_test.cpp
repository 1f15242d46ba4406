// MD5 and SHA-256 from the platform library: known answers, and pieces adding up to the whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/digest.h"

namespace {

// Each byte gives two digits, high half first, so 0x0a becomes "0a" and the text lines up with the
// lower-case literals in the tests.
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The span borrows the string's storage, so the string must outlive it. Its length comes from
// size(), so a zero byte inside the text is hashed too.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Digest, KnownAnswers) {
    struct Case {
        std::string input, md5, sha256;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Bytes a text-mode stream would change or stop at.
        {std::string("\r\n\x1a\n\0\xff", 6), "0e5c8faf06d2a175c009ef406def4729",
         "f0e63b25e324aafc2362dafab91118b109cb278af560bbc7d5922c39a7e32870"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(updater::md5(bytes_of(c.input))), c.md5) << c.input;
        EXPECT_EQ(hex(updater::sha256(bytes_of(c.input))), c.sha256) << c.input;
    }
}

TEST(Digest, PiecesGiveTheDigestOfTheWhole) {
    std::vector<std::uint8_t> data(70000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The i >> 8 term keeps neighbouring 256-byte stretches from being equal: byte 0 is 0,
        // byte 256 is 1. A piece hashed twice or out of order therefore changes the input.
        data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    }
    for (auto algorithm : {updater::DigestAlgorithm::md5, updater::DigestAlgorithm::sha256}) {
        updater::Digest digest(algorithm);
        std::span<const std::uint8_t> rest(data);
        // An empty update comes first, then one byte leaves a 64-byte hash block partly filled;
        // 4095 more end on a block boundary at 4096. After 10000 the total is 18192, 16 bytes into
        // a block, leaving 51808 for the last update.
        for (std::size_t piece : {0u, 1u, 4095u, 4096u, 10000u}) {
            digest.update(rest.first(piece));
            rest = rest.subspan(piece);
        }
        digest.update(rest);
        std::vector<std::uint8_t> out(digest.size());
        digest.finish(out);
        const std::string whole = algorithm == updater::DigestAlgorithm::md5
                                      ? hex(updater::md5(data))
                                      : hex(updater::sha256(data));
        EXPECT_EQ(hex(out), whole);
        EXPECT_EQ(out.size(), algorithm == updater::DigestAlgorithm::md5 ? 16u : 32u);
    }
}

}  // namespace
