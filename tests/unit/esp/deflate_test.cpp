// The block-by-block zlib stream that compressed writes send.
#include <gtest/gtest.h>
#include <zlib.h>

#include <numeric>
#include <thread>

#include "esp/deflate.h"
#include "esp/shared_deflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The reference result: one compress2 call at level 9. compressBound gives the largest size the
// output can need, and compress2 then lowers len to the real one. The tests compare byte for byte,
// so another level here would break them even though the data still inflated correctly.
Bytes whole_stream(const Bytes& data) {
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    Bytes out(len);
    EXPECT_EQ(compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
    out.resize(len);
    return out;
}

Bytes inflate_all(const Bytes& stream, std::size_t size) {
    // The spare byte keeps the buffer non-empty for empty data, and lets a stream that inflates to
    // one byte too many show up as a wrong size.
    Bytes out(size + 1);
    uLongf len = static_cast<uLongf>(out.size());
    EXPECT_EQ(uncompress(out.data(), &len, stream.data(), static_cast<uLong>(stream.size())), Z_OK);
    out.resize(len);
    return out;
}

// A xorshift generator with a fixed seed: practically incompressible, yet the same on each run, so
// stream lengths are repeatable. The seed must not be zero, because the state would then stay
// zero.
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
    // Noise followed by a long fill makes the compressor switch from output about as long as its
    // input to almost none within one stream.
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
        // An empty piece marks the end of the stream, so the deflater may not return one earlier.
        for (auto piece = deflater.next(); !piece.empty(); piece = deflater.next()) {
            sizes.push_back(piece.size());
            joined.insert(joined.end(), piece.begin(), piece.end());
        }
        EXPECT_TRUE(deflater.next().empty()) << "the stream stays complete";
        EXPECT_EQ(joined, whole_stream(c.data));
        EXPECT_EQ(inflate_all(joined, c.data.size()), c.data);
        EXPECT_EQ(deflater.produced(), joined.size());
        ASSERT_FALSE(sizes.empty());  // even empty input makes a zlib header and trailer
        // Written as i + 1 < size because size() - 1 would wrap around for an empty vector. Only
        // the last block may be short.
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
            EXPECT_EQ(sizes[i], c.block) << "block " << i << " is short";
        }
        EXPECT_LE(sizes.back(), c.block);
        // count_blocks sees the data and must be exact; max_blocks gets only the size, so it is an
        // upper bound.
        EXPECT_EQ(esp::BlockDeflater::count_blocks(c.data, c.block), sizes.size());
        EXPECT_GE(esp::BlockDeflater::max_blocks(c.data.size(), c.block), sizes.size());
    }
}

TEST(DeflatedBlocks, ALastBlockThatWritesNothingIsJoinedToTheOneBefore) {
    // Incompressible data around one block: the stream's length passes a multiple of the block
    // size by 1 to 4 bytes (the trailer alone) for some of these sizes.
    constexpr std::size_t BLOCK = 16384;
    // Counts the sizes that reach the special case, so that the loop cannot pass without testing
    // it.
    int trailer_only = 0;
    for (std::size_t size = 16300; size < 16420; ++size) {
        SCOPED_TRACE(size);
        const Bytes data = noise(size);
        const Bytes stream = whole_stream(data);
        // A zlib stream ends in a 4-byte checksum. A stream of 16387 bytes leaves 3 bytes for the
        // second block: all belong to that checksum, so the block inflates to nothing.
        const bool tail_alone = stream.size() % BLOCK >= 1 && stream.size() % BLOCK <= 4;
        trailer_only += tail_alone ? 1 : 0;
        std::vector<std::size_t> unfolded;
        // The unfolded pass has to come first, as the folded one is compared with its block sizes.
        for (bool fold : {false, true}) {
            esp::DeflatedBlocks blocks(data, BLOCK, fold);
            Bytes joined;
            std::vector<std::size_t> inflated;
            for (auto b = blocks.next(); !b.bytes.empty(); b = blocks.next()) {
                joined.insert(joined.end(), b.bytes.begin(), b.bytes.end());
                inflated.push_back(b.inflated);
            }
            EXPECT_EQ(joined, stream);
            // Each block states how many data bytes it adds when inflated; folding may move bytes
            // between blocks but not change this sum.
            EXPECT_EQ(std::accumulate(inflated.begin(), inflated.end(), std::size_t{0}), size);
            if (!fold) {
                // Rounds up: 16387 bytes make (16387 + 16383) / 16384 = 2 blocks.
                EXPECT_EQ(inflated.size(), (stream.size() + BLOCK - 1) / BLOCK);
                EXPECT_EQ(inflated.back() == 0, tail_alone);
                unfolded = inflated;
            } else {
                EXPECT_GT(inflated.back(), 0u) << "a last block that writes nothing was sent";
                // Folding removes one block exactly when the last one wrote nothing. As the joined
                // stream stays the same, the block before it grows past BLOCK by those 1 to 4
                // bytes.
                EXPECT_EQ(inflated.size(), unfolded.size() - (unfolded.back() == 0 ? 1 : 0));
            }
        }
    }
    EXPECT_GT(trailer_only, 0) << "no size in the range gives a trailer-only block";
}

// Writes of the same bytes on several threads take one stream: each gets exactly the blocks a
// write of its own would make, whichever thread made them. Other bytes, or the same bytes cut
// otherwise, get a stream of their own.
TEST(SharedDeflate, EqualBytesShareOneStreamThatEachWriterReadsWhole) {
    constexpr std::size_t BLOCK = 4096;
    Bytes data = noise(50000);
    // Leaves 20000 bytes of noise before a constant fill, so the stream spans several blocks whose
    // inflated sizes differ widely.
    std::fill(data.begin() + 20000, data.end(), 0x5A);
    std::vector<esp::DeflatedBlocks::Block> own;
    esp::DeflatedBlocks alone(data, BLOCK, true);
    for (auto b = alone.next(); !b.bytes.empty(); b = alone.next()) {
        own.push_back(b);
    }

    esp::SharedDeflate shared;
    std::vector<std::vector<esp::DeflatedBlocks::Block>> seen(4);
    // Both vectors get their full size before the threads start. Each writer touches only its own
    // index, so no lock is needed and no element moves.
    std::vector<std::size_t> sizes(4);
    {
        std::vector<std::thread> writers;
        for (std::size_t w = 0; w < seen.size(); ++w) {
            // w is captured by value, because the loop changes it while the threads run. The rest
            // is captured by reference and outlives the joins below.
            writers.emplace_back([&, w] {
                // The copies lie at different addresses, so the single stream counted below can
                // only come from comparing contents.
                const Bytes copy = data;  // each writer holds its own bytes
                auto stream = shared.stream(copy, BLOCK, true);
                for (std::size_t i = 0;; ++i) {
                    auto b = stream->block(i);
                    if (b.bytes.empty()) {
                        break;
                    }
                    seen[w].push_back(std::move(b));
                }
                // Read after the empty block, when this writer has seen the stream to its end.
                sizes[w] = stream->compressed_size();
            });
        }
        for (auto& t : writers) {
            t.join();
        }
    }
    EXPECT_EQ(shared.streams(), 1u);
    for (std::size_t w = 0; w < seen.size(); ++w) {
        ASSERT_EQ(seen[w].size(), own.size()) << w;
        for (std::size_t i = 0; i < own.size(); ++i) {
            EXPECT_EQ(seen[w][i].bytes, own[i].bytes) << w << " " << i;
            EXPECT_EQ(seen[w][i].inflated, own[i].inflated) << w << " " << i;
        }
        EXPECT_EQ(sizes[w], alone.produced());
    }

    Bytes other = data;
    // Flips a single bit deep in the fill: length and beginning stay equal, so only a comparison
    // that covers the whole content tells the two apart.
    other[30000] ^= 1;
    const auto first = shared.stream(data, BLOCK, true);
    EXPECT_EQ(shared.stream(data, BLOCK, true), first);
    EXPECT_NE(shared.stream(other, BLOCK, true), first);
    EXPECT_NE(shared.stream(data, BLOCK, false), first);
    EXPECT_NE(shared.stream(data, 2 * BLOCK, true), first);
    // The writers' stream still counts and `first` reuses it; the changed bytes, the other fold
    // setting and the other block size add one each: 1 + 3 = 4.
    EXPECT_EQ(shared.streams(), 4u);
}

}  // namespace
