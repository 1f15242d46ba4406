#pragma once
// zlib streams (RFC 1950: header, deflate data, Adler-32), as FLASH_DEFL_* carry them.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace esp {

// The whole input as one zlib stream at the best compression level.
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> data);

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

}  // namespace esp
