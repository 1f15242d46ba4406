#pragma once
// A streaming zlib (RFC 1950) decompressor: the stream continues across data blocks.
#include <zlib.h>

#include <cstdint>
#include <span>
#include <vector>

namespace esp32sim {

class Inflater {
  public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    void restart();
    bool finished() const { return finished_; }
    // Appends the output to `out`; false on a corrupt stream (Adler-32 included).
    bool feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

  private:
    z_stream z_{};
    bool finished_ = false;
};

}  // namespace esp32sim
