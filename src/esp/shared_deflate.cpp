/*
 * Lets several writers of equal data share one compression run. stream() finds or creates the
 * Stream for the data and its block settings, and block() compresses on demand, caching each
 * result for the other writers. The map and each stream have separate locks, so compressing one
 * stream doesn't block lookups. The map holds shared pointers, so streams live at least as long as
 * the SharedDeflate.
 */
#include "esp/shared_deflate.h"

#include <algorithm>

#include "esp/esp32_loader.h"

namespace esp {

// The deflater works over the member copy, not the caller's span, so data_ has to stay declared
// before deflater_.
SharedDeflate::Stream::Stream(std::span<const std::uint8_t> data, std::size_t block_size,
                              bool fold_tail)
    : data_(data.begin(), data.end()), deflater_(data_, block_size, fold_tail) {}

DeflatedBlocks::Block SharedDeflate::Stream::block(std::size_t index) {
    const std::lock_guard<std::mutex> guard(lock_);
    // Blocks come strictly in order, so a request fills any gap: with 2 cached, index 3 makes
    // blocks 2 and 3. The lock is held meanwhile, and later callers find them cached.
    while (blocks_.size() <= index && !complete_) {
        DeflatedBlocks::Block next = deflater_.next();
        if (next.bytes.empty()) {
            complete_ = true;
        } else {
            compressed_ += next.bytes.size();
            blocks_.push_back(std::move(next));
        }
    }
    return index < blocks_.size() ? blocks_[index] : DeflatedBlocks::Block{};
}

std::size_t SharedDeflate::Stream::compressed_size() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return compressed_;
}

bool SharedDeflate::Stream::holds(std::span<const std::uint8_t> data) const {
    return std::equal(data.begin(), data.end(), data_.begin(), data_.end());
}

std::shared_ptr<SharedDeflate::Stream> SharedDeflate::stream(std::span<const std::uint8_t> data,
                                                             std::size_t block_size,
                                                             bool fold_tail) {
    // The digest only narrows the search; equal bytes are what make a stream the same.
    const Key key{data.size(), block_size, fold_tail, md5_of(data)};
    // Held from search to insertion, so two simultaneous calls with equal data can't both add a
    // stream. The digest is computed before it, outside the lock.
    const std::lock_guard<std::mutex> guard(lock_);
    auto [first, last] = streams_.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second->holds(data)) {
            return it->second;
        }
    }
    auto made = std::make_shared<Stream>(data, block_size, fold_tail);
    streams_.emplace(key, made);
    return made;
}

std::size_t SharedDeflate::streams() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return streams_.size();
}

}  // namespace esp
