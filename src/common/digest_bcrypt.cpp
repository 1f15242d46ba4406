// Digests through Windows' own cryptography (CNG, bcrypt.dll).
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "common/digest.h"

namespace updater {
namespace {

// NTSTATUS is signed: success and informational codes are zero or positive, warnings and errors
// negative.
bool succeeded(NTSTATUS status) {
    return status >= 0;
}

}  // namespace

struct Digest::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::size_t size = 0;

    // The hash goes before the provider it was created from. Either handle may still be null,
    // because this also runs when the Digest constructor throws partway.
    ~State() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
        if (algorithm != nullptr) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
        }
    }
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
    const wchar_t* id =
        algorithm == DigestAlgorithm::md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
    DWORD size = 0;
    ULONG written = 0;
    // The chain stops at the first failure, which matters because the later calls need the opened
    // provider. The null hash object with length 0 leaves its memory to CNG.
    if (!succeeded(BCryptOpenAlgorithmProvider(&state_->algorithm, id, nullptr, 0)) ||
        !succeeded(BCryptGetProperty(state_->algorithm, BCRYPT_HASH_LENGTH,
                                     reinterpret_cast<PUCHAR>(&size), sizeof size, &written, 0)) ||
        !succeeded(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
        throw DigestError("cannot start a digest");
    }
    state_->size = size;
}

Digest::~Digest() = default;

void Digest::update(std::span<const std::uint8_t> bytes) {
    // BCryptHashData takes a ULONG length: feed large ranges in pieces.
    constexpr std::size_t kPiece = 1u << 30;
    // A range of 2.5 GiB goes in as 1 GiB, 1 GiB and 0.5 GiB; an empty range makes no call.
    while (!bytes.empty()) {
        const std::size_t n = bytes.size() < kPiece ? bytes.size() : kPiece;
        if (!succeeded(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()),
                                      static_cast<ULONG>(n), 0))) {
            throw DigestError("digest update failed");
        }
        bytes = bytes.subspan(n);
    }
}

void Digest::finish(std::span<std::uint8_t> out) {
    // BCryptFinishHash expects the exact digest length, so size is passed rather than out.size();
    // a longer buffer keeps its remaining bytes untouched.
    if (out.size() < state_->size ||
        !succeeded(
            BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(state_->size), 0))) {
        throw DigestError("digest computation failed");
    }
}

std::size_t Digest::size() const {
    return state_->size;
}

}  // namespace updater
