#include "esp/deflate.h"

#include <zlib.h>

#include "esp/loader.h"

namespace esp {

std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()),
                  Z_BEST_COMPRESSION) != Z_OK) {
        throw FlasherError("Compressing the data failed");
    }
    out.resize(size);
    return out;
}

struct InflatedSizeCounter::State {
    z_stream stream{};
    bool ok = false;
    std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(64 * 1024);
};

InflatedSizeCounter::InflatedSizeCounter() : state_(std::make_unique<State>()) {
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
        if (rc == Z_STREAM_END || (rc != Z_OK) || (z.avail_in == 0 && z.avail_out != 0)) {
            break;
        }
    }
    return produced;
}

}  // namespace esp
