#pragma once
// Compressed streams shared by the writes of one process: runs that write the same bytes to
// several modules at once compress them once. The first write of some bytes starts their
// stream; every write of equal bytes (compared byte for byte, not by a digest) takes the blocks
// already made and makes the next ones as it needs them, so no write waits for more than the
// block it is about to send.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <vector>

#include "esp/deflate.h"

namespace esp {

class SharedDeflate {
  public:
    // One zlib stream over a copy of the bytes, cut into blocks as DeflatedBlocks cuts them.
    class Stream {
      public:
        Stream(std::span<const std::uint8_t> data, std::size_t block_size, bool fold_tail);
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;

        // Block `index` of the stream; an empty block past its end.
        DeflatedBlocks::Block block(std::size_t index);
        // The stream's compressed size, once its last block was handed out.
        std::size_t compressed_size() const;
        bool holds(std::span<const std::uint8_t> data) const;

      private:
        const std::vector<std::uint8_t> data_;
        mutable std::mutex lock_;
        DeflatedBlocks deflater_;  // over data_
        std::vector<DeflatedBlocks::Block> blocks_;
        bool complete_ = false;
        std::size_t compressed_ = 0;
    };

    SharedDeflate() = default;
    SharedDeflate(const SharedDeflate&) = delete;
    SharedDeflate& operator=(const SharedDeflate&) = delete;

    // The stream of `data` in blocks of `block_size`; a new one when no write started one
    // for equal bytes cut the same way.
    std::shared_ptr<Stream> stream(std::span<const std::uint8_t> data, std::size_t block_size,
                                   bool fold_tail);
    // How many streams were started (each is compressed once).
    std::size_t streams() const;

  private:
    using Key = std::tuple<std::size_t, std::size_t, bool, std::array<std::uint8_t, 16>>;
    mutable std::mutex lock_;
    std::multimap<Key, std::shared_ptr<Stream>> streams_;
};

}  // namespace esp
