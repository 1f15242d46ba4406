/*
 * One-call digests of a whole byte range: each function runs a fresh Digest through update and
 * finish into an array of the algorithm's exact length.
 */
#include "common/digest.h"

namespace updater {

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 16> out{};
    Digest digest(DigestAlgorithm::md5);
    digest.update(bytes);
    digest.finish(out);
    return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> out{};
    Digest digest(DigestAlgorithm::sha256);
    digest.update(bytes);
    digest.finish(out);
    return out;
}

}  // namespace updater
