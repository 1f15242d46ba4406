/*
 * Inflates a zlib stream that arrives in pieces: one z_stream keeps its state between feed()
 * calls, and finished_ stays set after the end of the stream until restart() clears it.
 */
#include "inflater.h"

#include <stdexcept>

namespace esp32sim {

Inflater::Inflater() {
    if (inflateInit(&z_) != Z_OK) {
        throw std::runtime_error("zlib initialisation failed");
    }
}

Inflater::~Inflater() {
    inflateEnd(&z_);
}

void Inflater::restart() {
    inflateReset(&z_);
    finished_ = false;
}

bool Inflater::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
    if (finished_) {
        return true;  // bytes after the end of the stream are ignored
    }
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    std::uint8_t buf[16384];
    while (true) {
        z_.next_out = buf;
        z_.avail_out = sizeof buf;
        int rc = inflate(&z_, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - z_.avail_out));
        if (rc == Z_STREAM_END) {
            finished_ = true;
            return true;
        }
        // With the input used up but the output buffer full, zlib may still hold output, so the
        // loop goes round again. Z_BUF_ERROR then just means that no progress was possible.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && z_.avail_in == 0 && z_.avail_out != 0)) {
            return true;  // needs more input
        }
        if (rc != Z_OK) {
            return false;
        }
    }
}

}  // namespace esp32sim
