// Reading the flash back: MD5 digests and the stub's acknowledged READ_FLASH stream.
#include <openssl/evp.h>

#include <algorithm>

#include "module.h"
#include "module_internals.h"

namespace esp32sim {

namespace proto = esp::proto;
using std::uint32_t;
using std::uint8_t;

namespace {

Bytes md5_of(std::span<const std::uint8_t> data) {
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_md5(), nullptr);
    digest.resize(len);
    return digest;
}

std::string lower_hex(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace

Module::Reply Module::md5(const proto::Command& cmd) {
    uint32_t offset = word(cmd.payload, 0);
    uint32_t length = word(cmd.payload, 1);
    busy_.work(std::chrono::microseconds(static_cast<std::uint64_t>(length) * 1'000'000 /
                                         options_.timing.md5_bytes_per_second));
    Bytes digest = md5_of(flash_.read(offset, length));
    Reply r;
    if (state_ == ModuleState::Stub) {
        r.data = digest;
    } else {
        std::string hex = lower_hex(digest);
        r.data.assign(hex.begin(), hex.end());
    }
    return r;
}

Bytes Module::read_wrapping(uint32_t offset, uint32_t length) const {
    Bytes out;
    out.reserve(length);
    uint32_t at = offset % flash_.size();
    while (out.size() < length) {
        const uint32_t n =
            std::min<uint32_t>(length - static_cast<uint32_t>(out.size()), flash_.size() - at);
        auto bytes = flash_.read(at, n);
        out.insert(out.end(), bytes.begin(), bytes.end());
        at = (at + n) % flash_.size();
    }
    return out;
}

Module::Reply Module::read_flash(const proto::Command& cmd, const FaultActions& f) {
    const Bytes& p = cmd.payload;
    if (p.size() != 16) {
        return Reply::fail(proto::STUB_BAD_DATA_LEN);
    }
    uint32_t offset = word(p, 0);
    uint32_t length = word(p, 1);
    uint32_t packet = word(p, 2);
    // The fourth word (packets in flight) is ignored: one packet is in flight, always.
    if (packet == 0 || packet > proto::READ_FLASH_PACKET ||
        static_cast<uint64_t>(offset) + length > stub_flash_size_) {
        // Accepted, then refused once the work starts: no data, and the error comes with the
        // next reply.
        pending_error_ = proto::STUB_BAD_DATA_LEN;
        return Reply::ok();
    }
    Reply r;
    r.value = 0;
    r.after = [this, offset, length, packet, corrupt = f.corrupt_reply] {
        read_ = std::make_unique<ReadStream>();
        read_->offset = offset;
        read_->length = length;
        read_->packet = packet;
        read_->corrupt_first = corrupt;
        read_->digest = md5_of(read_wrapping(offset, length));
        if (length == 0) {
            send_frame(read_->digest);
            read_.reset();
            return;
        }
        send_packets();
    };
    return r;
}

void Module::send_packets() {
    // One packet, then nothing until the host has acknowledged every byte sent so far.
    ReadStream& s = *read_;
    if (s.sent >= s.length || s.acked < s.sent) {
        return;
    }
    uint32_t n = std::min(s.packet, s.length - s.sent);
    Bytes packet = read_wrapping(s.offset + s.sent, n);
    if (s.corrupt_first && s.sent == 0) {
        packet[0] ^= 1;
    }
    s.sent += n;
    send_frame(packet);
}

void Module::read_ack(const Bytes& frame) {
    ReadStream& s = *read_;
    // The acknowledgement counts every byte received so far; it cannot exceed what was sent.
    s.acked = std::max(s.acked, std::min(proto::get_u32(frame, 0), s.sent));
    if (s.acked >= s.length) {
        // The digest follows the last acknowledgement at once.
        Bytes digest = s.digest;
        read_.reset();
        send_frame(digest);
        return;
    }
    send_packets();
}

}  // namespace esp32sim
