// Reading the flash through the loader (the stub's READ_FLASH with its digest check, or the ROM's
// READ_FLASH_SLOW) and asking for the digest of a flash range.
#include <algorithm>

#include <fmt/format.h>

#include "common/encoding.h"
#include "esp/esp32_loader.h"
#include "esp/timeouts.h"

namespace esp {
namespace {

using proto::put_u32;

// READ_FLASH: the stub keeps one packet in flight whatever the request's fourth word says (the
// older stub compared bytes in flight with it, which also came to one 4 KiB packet), so ask for
// exactly that: 1 means one packet whether the figure is read as packets or as bytes.
constexpr std::uint32_t READ_FLASH_MAX_IN_FLIGHT = 1;
// Bytes asked for in one READ_FLASH_SLOW command; read_flash_slow() also passes it to command() as
// the reply length, even for a shorter last piece.
constexpr std::uint32_t READ_FLASH_SLOW_CHUNK = 64;

// Packs the values back to back as little-endian 32-bit words, the layout of a command payload:
// {0x1000, 64} becomes 00 10 00 00 40 00 00 00.
Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (std::uint32_t v : values) {
        put_u32(out, v);
    }
    return out;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

Bytes Esp32Loader::read_flash(std::uint32_t offset, std::uint32_t length,
                              updater::Reporter& reporter, std::string_view target) {
    Connection& c = conn();
    c.flush_input();
    // Checked before begin(), so a range past the end throws before a Read phase is reported or a
    // read command is sent.
    check_within_detected_flash("read", offset, length);
    const auto started = c.clock().now();
    reporter.begin(updater::Phase::Read, target, length);
    Bytes data = read_flash_raw(offset, length, reporter);
    reporter.finish();
    const double secs = seconds_between(started, c.clock().now());
    // The time includes the digest check, not just the transfer. 1,000,000 bytes in 10 s give
    // 800.0 kbit/s; a zero interval prints 0.0 instead of dividing by it.
    println(fmt::format("Read {} bytes at 0x{:08x} in {:.1f} seconds ({:.1f} kbit/s)...", length,
                        offset, secs, secs > 0 ? length * 8 / secs / 1000 : 0.0));
    return data;
}

// Does no range check and opens no phase on the reporter, it only advances it; both are left to
// the caller. write_flash() calls it directly, with a null reporter, to fetch the bytes it must
// keep around a write.
Bytes Esp32Loader::read_flash_raw(std::uint32_t offset, std::uint32_t length,
                                  updater::Reporter& reporter) {
    if (length == 0) {
        return {};
    }
    if (personality_ == Personality::Rom) {
        return read_flash_slow(offset, length, reporter);
    }
    Connection& c = conn();
    // This reply only opens the transfer: the contents then arrive as bare frames, read below with
    // read_frame() instead of command().
    command(proto::READ_FLASH,
            words({offset, length, proto::READ_FLASH_PACKET, READ_FLASH_MAX_IN_FLIGHT}),
            timeouts::DEFAULT);
    Bytes data;
    data.reserve(length);
    while (data.size() < length) {
        stop_if_interrupted();
        auto packet = c.read_frame(timeouts::READ_PACKET);
        if (!packet) {
            throw FlasherError(fmt::format(
                "Timed out waiting for flash data at 0x{:08x} after {:.1f} s ({} of {} bytes "
                "read)",
                offset + data.size(), timeouts::READ_PACKET.count(), data.size(), length));
        }
        // Every packet is full except possibly the last: 10000 bytes come as 4096, 4096 and 1808.
        const std::size_t wanted =
            std::min<std::size_t>(proto::READ_FLASH_PACKET, length - data.size());
        // Accepting only the exact size keeps data.size() from passing `length`, so the
        // subtraction above cannot wrap and the acknowledged total stays true.
        if (packet->size() != wanted) {
            throw FlasherError(fmt::format(
                "Corrupt data while reading flash at 0x{:08x}: expected 0x{:x} bytes but "
                "received 0x{:x} bytes",
                offset + data.size(), wanted, packet->size()));
        }
        data.insert(data.end(), packet->begin(), packet->end());
        // Acknowledge at once with the running total: the stub sends the next packet only then.
        c.write_frame(words({static_cast<std::uint32_t>(data.size())}));
        reporter.advance(data.size(), {});
    }
    // After the last packet the stub sends one more frame, the raw MD5 of what it read.
    auto digest = c.read_frame(timeouts::READ_PACKET);
    if (!digest) {
        throw FlasherError(
            fmt::format("Timed out waiting for the digest of the flash read after {:.1f} s",
                        timeouts::READ_PACKET.count()));
    }
    // Must come before the comparison, which reads 16 bytes from the digest without looking at its
    // size.
    if (digest->size() != 16) {
        throw FlasherError(fmt::format("Expected the 16-byte digest of the flash read, got: {}",
                                       hex_lower(*digest)));
    }
    // Catches bytes altered within packets of the right length. In the message, "expected" is the
    // module's digest and "got" the one computed here.
    const auto computed = md5_of(data);
    if (!std::equal(computed.begin(), computed.end(), digest->begin())) {
        throw FlasherError(
            fmt::format("Digest mismatch reading flash at 0x{:08x}: expected {}, got {}", offset,
                        hex_lower(*digest), hex_lower(computed)));
    }
    return data;
}

// Each chunk is a command with its own reply, so there are no acknowledgements as in the stub's
// stream. 100 bytes take two commands: 64 at `offset`, then 36 at `offset` + 64.
Bytes Esp32Loader::read_flash_slow(std::uint32_t offset, std::uint32_t length,
                                   updater::Reporter& reporter) {
    prepare_flash_access();
    Bytes data;
    data.reserve(length);
    while (data.size() < length) {
        stop_if_interrupted();
        const std::uint32_t n =
            std::min<std::uint32_t>(READ_FLASH_SLOW_CHUNK, length - data.size());
        Reply r = command(proto::READ_FLASH_SLOW,
                          words({offset + static_cast<std::uint32_t>(data.size()), n}),
                          timeouts::DEFAULT, 0, READ_FLASH_SLOW_CHUNK);
        // Only the first n bytes belong to the request; whatever follows them in the reply is
        // dropped.
        data.insert(data.end(), r.data.begin(), r.data.begin() + n);
        reporter.advance(data.size(), {});
    }
    return data;
}

// Gives the 16 raw digest bytes whichever loader answers, so callers can compare them with
// md5_of() directly: write_changed() to find what it may skip, write_region() to verify what it
// wrote.
std::array<std::uint8_t, 16> Esp32Loader::flash_md5(std::uint32_t offset, std::uint32_t length) {
    prepare_flash_access();
    // The module has to hash the whole range before it can answer, so the wait grows with
    // `length`.
    const Seconds timeout = timeouts::per_mb(timeouts::MD5_PER_MB, length);
    Bytes payload = words({offset, length, 0, 0});
    std::array<std::uint8_t, 16> digest{};
    if (personality_ == Personality::Stub) {
        Reply r = command(proto::SPI_FLASH_MD5, payload, timeout, 0, 16);
        std::copy_n(r.data.begin(), 16, digest.begin());
    } else {
        // The ROM answers with 32 hexadecimal characters.
        Reply r = command(proto::SPI_FLASH_MD5, payload, timeout, 0, 32);
        Bytes decoded;
        // A decoding failure is turned into a FlasherError, so callers meet the library's own
        // failure type.
        try {
            decoded = updater::hex_decode(std::string(r.data.begin(), r.data.end()));
        } catch (const std::exception&) {
            throw FlasherError("SPI_FLASH_MD5 failed: the reply is not a hexadecimal digest");
        }
        std::copy_n(decoded.begin(), 16, digest.begin());
    }
    return digest;
}

}  // namespace esp
