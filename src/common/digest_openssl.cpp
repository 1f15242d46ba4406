// Digests through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include "common/digest.h"

namespace updater {

struct Digest::State {
    // EVP_MD_CTX_new returns null when it cannot allocate; the Digest constructor tests for that
    // before using the context.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free};
    std::size_t size = 0;
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
    const EVP_MD* md = algorithm == DigestAlgorithm::md5 ? EVP_md5() : EVP_sha256();
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), md, nullptr) != 1) {
        throw DigestError("cannot start a digest");
    }
    state_->size = static_cast<std::size_t>(EVP_MD_get_size(md));
}

// Defaulted here rather than in the header, because unique_ptr can delete State only where State
// is a complete type.
Digest::~Digest() = default;

void Digest::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty() &&
        EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) {
        throw DigestError("digest update failed");
    }
}

void Digest::finish(std::span<std::uint8_t> out) {
    unsigned length = 0;
    // The size test must come first: EVP_DigestFinal_ex writes the whole digest without knowing
    // how long the buffer is.
    if (out.size() < state_->size ||
        EVP_DigestFinal_ex(state_->context.get(), out.data(), &length) != 1) {
        throw DigestError("digest computation failed");
    }
}

std::size_t Digest::size() const {
    return state_->size;
}

}  // namespace updater
