// The block-by-block zlib stream that compressed writes send.
#include <gtest/gtest.h>
#include <zlib.h>

#include "esp/deflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes whole_stream(const Bytes& data) {
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    Bytes out(len);
    EXPECT_EQ(compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
    out.resize(len);
    return out;
}

Bytes inflate_all(const Bytes& stream, std::size_t size) {
    Bytes out(size + 1);
    uLongf len = static_cast<uLongf>(out.size());
    EXPECT_EQ(uncompress(out.data(), &len, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
    out.resize(len);
    return out;
}

Bytes noise(std::size_t n) {
    Bytes b(n);
    std::uint32_t x = 0x12345678;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x);
    }
    return b;
}

TEST(BlockDeflater, BlocksJoinUpToTheOneShotStreamAndFitTheAnnouncedCount) {
    struct Case {
        const char* what;
        Bytes data;
        std::size_t block;
    };
    Bytes mixed = noise(70000);
    mixed.insert(mixed.end(), 200000, 0xFF);  // a filled partition's tail
    const std::vector<Case> cases = {
        {"empty", {}, 16384},
        {"one byte", {0x42}, 16384},
        {"incompressible, several blocks", noise(50000), 16384},
        {"blank fill", Bytes(300000, 0xFF), 1024},
        {"image and fill", mixed, 16384},
        {"tiny blocks", noise(3000), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        esp::BlockDeflater deflater(c.data, c.block);
        Bytes joined;
        std::vector<std::size_t> sizes;
        for (auto piece = deflater.next(); !piece.empty(); piece = deflater.next()) {
            sizes.push_back(piece.size());
            joined.insert(joined.end(), piece.begin(), piece.end());
        }
        EXPECT_TRUE(deflater.next().empty()) << "the stream stays complete";
        EXPECT_EQ(joined, whole_stream(c.data));
        EXPECT_EQ(inflate_all(joined, c.data.size()), c.data);
        EXPECT_EQ(deflater.produced(), joined.size());
        ASSERT_FALSE(sizes.empty());  // even empty input makes a zlib header and trailer
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
            EXPECT_EQ(sizes[i], c.block) << "block " << i << " is short";
        }
        EXPECT_LE(sizes.back(), c.block);
        EXPECT_EQ(esp::BlockDeflater::count_blocks(c.data, c.block), sizes.size());
        EXPECT_GE(esp::BlockDeflater::max_blocks(c.data.size(), c.block), sizes.size());
    }
}

}  // namespace
