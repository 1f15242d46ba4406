#pragma once
// MD5 and SHA-256 over byte ranges, from the platform's own cryptographic library (OpenSSL's
// libcrypto on Linux, BCrypt on Windows). The module's loader answers flash checks with MD5; ESP32
// application images end in a SHA-256 digest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

namespace updater {

// The platform library refused a digest (out of memory, algorithm missing).
class DigestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class DigestAlgorithm { md5, sha256 };

// An incremental digest: update() any number of times, then finish() once.
class Digest {
  public:
    explicit Digest(DigestAlgorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // Writes the digest (16 bytes for MD5, 32 for SHA-256) to `out`, which must hold that many.
    void finish(std::span<std::uint8_t> out);
    std::size_t size() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

}  // namespace updater
