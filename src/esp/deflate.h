#pragma once
// zlib streams (RFC 1950: header, deflate data, Adler-32), as FLASH_DEFL_* carry them.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace esp {

// One zlib stream over `data` at the best compression level, handed out block by block: each
// call of next() compresses just enough for one more block, so the first block can go out
// while the rest is not compressed yet, and no copy of the whole compressed stream is kept.
// The blocks join up to the same stream as compressing `data` in one go.
class BlockDeflater {
  public:
    BlockDeflater(std::span<const std::uint8_t> data, std::size_t block_size);
    ~BlockDeflater();
    BlockDeflater(const BlockDeflater&) = delete;
    BlockDeflater& operator=(const BlockDeflater&) = delete;

    // The next `block_size` bytes of the stream (fewer for the last block); empty once the
    // stream is complete. The bytes stay valid until the next call.
    std::span<const std::uint8_t> next();
    // Compressed bytes handed out so far.
    std::size_t produced() const { return produced_; }
    // The whole stream has been handed out.
    bool finished() const;

    // The most blocks the stream of `size` bytes can take (zlib's bound on its output).
    static std::uint32_t max_blocks(std::size_t size, std::size_t block_size);
    // The exact number of blocks, found by compressing `data` once without keeping the output.
    static std::uint32_t count_blocks(std::span<const std::uint8_t> data, std::size_t block_size);

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::size_t produced_ = 0;
};

// Counts how many bytes each consecutive piece of a zlib stream inflates to: the stub writes
// that much flash for a block, which is what its reply time depends on.
class InflatedSizeCounter {
  public:
    InflatedSizeCounter();
    ~InflatedSizeCounter();
    InflatedSizeCounter(const InflatedSizeCounter&) = delete;
    InflatedSizeCounter& operator=(const InflatedSizeCounter&) = delete;

    std::size_t feed(std::span<const std::uint8_t> piece);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The blocks of a compressed write, each with the number of bytes it inflates to (what the
// module writes for it). With `fold_tail`, a last block that inflates to nothing (the zlib
// trailer alone, perhaps with the final end-of-block code) is joined to the block before it:
// stubs up to v0.8.0 answer "too much data" to a data block that arrives after all output was
// written. The joined block is at most a few bytes over the block size, well inside the stub's
// receive buffer.
class DeflatedBlocks {
  public:
    struct Block {
        std::vector<std::uint8_t> bytes;  // empty once the stream is complete
        std::size_t inflated = 0;
    };

    DeflatedBlocks(std::span<const std::uint8_t> data, std::size_t block_size, bool fold_tail);
    Block next();
    std::size_t produced() const { return deflater_.produced(); }

    // The most bytes a last block may have to be joined to the one before it: a stub takes
    // frames of up to 0xFF bytes more than a full block with its headers.
    static constexpr std::size_t MAX_FOLDED_TAIL = 0xFF - 16;

  private:
    Block take();

    BlockDeflater deflater_;
    InflatedSizeCounter counter_;
    bool fold_tail_;
    std::optional<Block> ahead_;
};

}  // namespace esp
