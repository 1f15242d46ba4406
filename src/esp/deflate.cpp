/*
 * Compresses data with zlib into blocks of a fixed size and finds how many bytes each block
 * unpacks to. DeflatedBlocks pulls a block from BlockDeflater and feeds the same bytes straight to
 * InflatedSizeCounter, so the two streams advance in step and depend on the blocks being taken in
 * order. Both wrappers keep their z_stream between calls, and the caller's input must outlive the
 * deflater, which reads it in place.
 */
#include "esp/deflate.h"

#include <zlib.h>

#include "esp/loader.h"

namespace esp {

// Held on the heap because zlib's internal state points back at the z_stream: the struct must not
// move once deflateInit has run.
struct BlockDeflater::State {
    z_stream stream{};
    std::vector<std::uint8_t> block;
    bool finished = false;
};

BlockDeflater::BlockDeflater(std::span<const std::uint8_t> data, std::size_t block_size)
    : state_(std::make_unique<State>()) {
    if (block_size == 0) {
        throw FlasherError("Compressing the data failed: no block size");
    }
    z_stream& z = state_->stream;
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) {
        throw FlasherError("Compressing the data failed: zlib could not start");
    }
    // deflate reads its input but never writes it.
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    state_->block.resize(block_size);
}

BlockDeflater::~BlockDeflater() {
    // Runs only if the constructor completed, so the stream has been started. Memory is freed even
    // when the stream was left before its end.
    deflateEnd(&state_->stream);
}

std::span<const std::uint8_t> BlockDeflater::next() {
    State& s = *state_;
    if (s.finished) {
        return {};
    }
    z_stream& z = s.stream;
    z.next_out = s.block.data();
    z.avail_out = static_cast<uInt>(s.block.size());
    // All input is there from the start, so every call may finish the stream; deflate stops
    // early when the block is full and goes on from there with the next call.
    while (z.avail_out > 0) {
        const int rc = deflate(&z, Z_FINISH);
        if (rc == Z_STREAM_END) {
            s.finished = true;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            throw FlasherError("Compressing the data failed");
        }
    }
    const std::size_t n = s.block.size() - z.avail_out;
    produced_ += n;
    return std::span<const std::uint8_t>(s.block.data(), n);
}

bool BlockDeflater::finished() const {
    return state_->finished;
}

std::uint32_t BlockDeflater::max_blocks(std::size_t size, std::size_t block_size) {
    const std::size_t bound = compressBound(static_cast<uLong>(size));
    // Rounds up: a bound of 4110 bytes with 1024-byte blocks gives 5133 / 1024 = 5 blocks.
    return static_cast<std::uint32_t>((bound + block_size - 1) / block_size);
}

std::uint32_t BlockDeflater::count_blocks(std::span<const std::uint8_t> data,
                                          std::size_t block_size) {
    BlockDeflater counter(data, block_size);
    std::uint32_t blocks = 0;
    while (!counter.next().empty()) {
        ++blocks;
    }
    return blocks;
}

struct InflatedSizeCounter::State {
    z_stream stream{};
    bool ok = false;
    std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(64 * 1024);
};

InflatedSizeCounter::InflatedSizeCounter() : state_(std::make_unique<State>()) {
    // A failed start does not throw; feed() then reports 0 for each piece.
    state_->ok = inflateInit(&state_->stream) == Z_OK;
}

InflatedSizeCounter::~InflatedSizeCounter() {
    if (state_->ok) {
        inflateEnd(&state_->stream);
    }
}

std::size_t InflatedSizeCounter::feed(std::span<const std::uint8_t> piece) {
    if (!state_->ok) {
        return 0;
    }
    z_stream& z = state_->stream;
    z.next_in = const_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    std::size_t produced = 0;
    for (;;) {
        z.next_out = state_->scratch.data();
        z.avail_out = static_cast<uInt>(state_->scratch.size());
        int rc = inflate(&z, Z_NO_FLUSH);
        produced += state_->scratch.size() - z.avail_out;
        // A full scratch buffer may hide more output, so the loop goes on even with no input left:
        // 150000 bytes come out as 65536 + 65536 + 18928.
        if (rc == Z_STREAM_END || (rc != Z_OK) || (z.avail_in == 0 && z.avail_out != 0)) {
            break;
        }
    }
    return produced;
}

DeflatedBlocks::DeflatedBlocks(std::span<const std::uint8_t> data, std::size_t block_size,
                               bool fold_tail)
    : deflater_(data, block_size), fold_tail_(fold_tail) {}

DeflatedBlocks::Block DeflatedBlocks::take() {
    auto piece = deflater_.next();
    Block block;
    block.bytes.assign(piece.begin(), piece.end());
    block.inflated = block.bytes.empty() ? 0 : counter_.feed(block.bytes);
    return block;
}

DeflatedBlocks::Block DeflatedBlocks::next() {
    Block current = ahead_ ? std::move(*ahead_) : take();
    // A moved-from optional still holds a value, so it is cleared or the next call would return an
    // empty block.
    ahead_.reset();
    if (!fold_tail_ || current.bytes.empty() || deflater_.finished()) {
        return current;
    }
    Block following = take();
    // Folding needs one block of lookahead, so produced() can already include a block that waits
    // in ahead_.
    const bool empty_tail = deflater_.finished() && following.inflated == 0 &&
                            following.bytes.size() <= MAX_FOLDED_TAIL;
    if (empty_tail) {
        // The tail inflates to nothing, so current.inflated stays right.
        current.bytes.insert(current.bytes.end(), following.bytes.begin(), following.bytes.end());
    } else if (!following.bytes.empty()) {
        ahead_ = std::move(following);
    }
    return current;
}

}  // namespace esp
