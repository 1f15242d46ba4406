// Digests through CommonCrypto, part of libSystem on every macOS: nothing to ship or link beyond
// the system library. MD5 is what the module's loader answers flash checks with, not a security
// measure, hence the deprecation warning is silenced here.
#include <CommonCrypto/CommonDigest.h>

#include <variant>

#include "common/digest.h"

#pragma clang diagnostic ignored "-Wdeprecated-declarations"

namespace updater {

struct Digest::State {
    std::variant<CC_MD5_CTX, CC_SHA256_CTX> context;
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
    if (algorithm == DigestAlgorithm::md5) {
        CC_MD5_Init(&state_->context.emplace<CC_MD5_CTX>());
    } else {
        CC_SHA256_Init(&state_->context.emplace<CC_SHA256_CTX>());
    }
}

Digest::~Digest() = default;

void Digest::update(std::span<const std::uint8_t> bytes) {
    // CC_LONG is 32 bits: feed large ranges in pieces.
    constexpr std::size_t PIECE = 1u << 30;
    for (std::size_t done = 0; done < bytes.size(); done += PIECE) {
        const auto piece = bytes.subspan(done, std::min(PIECE, bytes.size() - done));
        const auto length = static_cast<CC_LONG>(piece.size());
        if (auto* md5 = std::get_if<CC_MD5_CTX>(&state_->context)) {
            CC_MD5_Update(md5, piece.data(), length);
        } else {
            CC_SHA256_Update(&std::get<CC_SHA256_CTX>(state_->context), piece.data(), length);
        }
    }
}

void Digest::finish(std::span<std::uint8_t> out) {
    if (out.size() < size()) {
        throw DigestError("digest computation failed");
    }
    if (auto* md5 = std::get_if<CC_MD5_CTX>(&state_->context)) {
        CC_MD5_Final(out.data(), md5);
    } else {
        CC_SHA256_Final(out.data(), &std::get<CC_SHA256_CTX>(state_->context));
    }
}

std::size_t Digest::size() const {
    return std::holds_alternative<CC_MD5_CTX>(state_->context) ? CC_MD5_DIGEST_LENGTH
                                                               : CC_SHA256_DIGEST_LENGTH;
}

}  // namespace updater
