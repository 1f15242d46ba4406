// Commands the ROM loader and the flasher stub answer alike, apart from their error codes:
// SYNC, registers, loading RAM, SPI parameters and the UART speed.
#include <algorithm>
#include <thread>

#include "module.h"
#include "module_internals.h"

namespace esp32sim {

namespace proto = esp::proto;
using std::uint32_t;
using std::uint8_t;

namespace {

constexpr std::uint32_t MAX_BAUD = 5'000'000;
// How long the UART is deaf after a speed change (the stub waits about 5 ms, drains its
// transmitter, sets the divider, then waits about 5 ms more).
constexpr std::chrono::milliseconds BAUD_SWITCH_DEAF{10};

}  // namespace

// Sets handled when the opcode belongs here, not when it succeeds: a bad length still counts as
// handled. Only the default case clears it, which sends stub_command() on to its own switch.
Module::Reply Module::common_command(const proto::Command& cmd, bool& handled) {
    handled = true;
    const Bytes& p = cmd.payload;
    const uint8_t bad_len = fail_code(proto::ROM_INVALID_MESSAGE, proto::STUB_BAD_DATA_LEN);
    switch (cmd.op) {
        case proto::SYNC: {
            if (p != proto::sync_payload()) {
                return Reply::none();
            }
            Reply r;
            // The value tells the host which loader answered. send_reply() sends the same packet
            // repeat times.
            r.value = state_ == ModuleState::Stub ? 0 : proto::ROM_SYNC_VALUE;
            r.repeat = proto::SYNC_REPLIES;
            return r;
        }
        case proto::READ_REG: {
            if (p.size() != 4) {
                return Reply::fail(bad_len);
            }
            Reply r;
            r.value = registers_.read(word(p, 0));
            // ROM replies without a value of their own carry the last register read; send_reply()
            // takes it from here.
            if (state_ == ModuleState::Rom) {
                rom_junk_value_ = *r.value;
            }
            return r;
        }
        case proto::WRITE_REG: {
            // Each entry is four words, so 32 bytes make two writes, the second from words 4 to 7.
            // Entries are applied in order, and the fourth word is a delay slept before its write,
            // under real timing only.
            if (p.empty() || p.size() % 16 != 0) {
                return Reply::fail(bad_len);
            }
            for (std::size_t i = 0; i < p.size() / 16; ++i) {
                uint32_t delay_us = word(p, i * 4 + 3);
                if (busy_.real() && delay_us > 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                }
                registers_.write(word(p, i * 4), word(p, i * 4 + 1), word(p, i * 4 + 2));
            }
            return Reply::ok();
        }
        case proto::MEM_BEGIN:
            return mem_begin(cmd);
        case proto::MEM_DATA:
            return mem_data(cmd);
        case proto::SPI_SET_PARAMS: {
            if (p.size() != 24) {
                return Reply::fail(bad_len);
            }
            // Each loader keeps its own idea of the flash size. The stub's value limits
            // FLASH_BEGIN in stub_command().
            if (state_ == ModuleState::Stub) {
                stub_flash_size_ = word(p, 1);
            } else {
                rom_flash_size_ = word(p, 1);
            }
            return Reply::ok();
        }
        case proto::CHANGE_BAUDRATE: {
            if (p.size() != 8) {
                return Reply::fail(bad_len);
            }
            // The ROM gets a value corrected for its clock estimate; that factor is exactly 1
            // here (RTC calibration and CK8M are chosen so), so both loaders take word 0.
            uint32_t baud = word(p, 0);
            if (baud < 300 || baud > MAX_BAUD) {
                return Reply::fail(fail_code(0x01, proto::STUB_BAD_DATA_LEN));
            }
            Reply r;
            // carry_out() runs this after sending the reply, so the host still receives the answer
            // at the old speed. Until deaf_until_ passes, receive() discards whatever arrives.
            r.after = [this, baud] {
                set_uart_baud(baud);
                deaf_until_ = now() + BAUD_SWITCH_DEAF;
                note("BAUD " + std::to_string(baud));
            };
            return r;
        }
        default:
            break;
    }
    handled = false;
    return Reply::none();
}

Module::Reply Module::mem_begin(const proto::Command& cmd) {
    const Bytes& p = cmd.payload;
    const uint8_t bad_len = fail_code(proto::ROM_INVALID_MESSAGE, proto::STUB_BAD_DATA_LEN);
    if (p.size() != 16) {
        return Reply::fail(bad_len);
    }
    uint32_t size = word(p, 0);
    uint32_t block_size = word(p, 2);
    // A zero block size would divide by zero in the block count below, and the size limit bounds
    // the buffer to 512 KB.
    if (block_size == 0 || size > 0x80000) {
        return Reply::fail(fail_code(0x0E, proto::STUB_BAD_DATA_LEN));
    }
    RamSegment seg;
    seg.address = word(p, 3);
    seg.bytes.assign(size, 0);
    seg.block_size = block_size;
    // Rounded up so that a partial last block has its own flag: 0x1801 bytes in blocks of 0x1800
    // need two.
    seg.blocks_seen.assign((size + block_size - 1) / block_size, false);
    // Loading the same start address again replaces the earlier segment. The new one must go to
    // the back, because mem_data() writes into the last segment.
    std::erase_if(ram_, [&](const RamSegment& s) { return s.address == seg.address; });
    ram_.push_back(std::move(seg));
    mem_active_ = true;
    return Reply::ok();
}

Module::Reply Module::mem_data(const proto::Command& cmd) {
    const Bytes& p = cmd.payload;
    const uint8_t bad_len = fail_code(proto::ROM_INVALID_MESSAGE, proto::STUB_BAD_DATA_LEN);
    if (p.size() < proto::DATA_HEADER_LEN) {
        return Reply::fail(bad_len);
    }
    if (!mem_active_ || ram_.empty()) {
        return Reply::fail(fail_code(proto::ROM_INVALID_MESSAGE, proto::STUB_NOT_IN_FLASH_MODE));
    }
    uint32_t length = word(p, 0);
    uint32_t seq = word(p, 1);
    auto data = std::span(p).subspan(proto::DATA_HEADER_LEN);
    if (length != data.size()) {
        return Reply::fail(bad_len);
    }
    // Checked before the copy, so a damaged block leaves the RAM segment unchanged and can be sent
    // again.
    if (cmd.checksum != proto::checksum(data)) {
        return Reply::fail(fail_code(proto::ROM_CHECKSUM_ERROR, proto::STUB_BAD_DATA_CHECKSUM));
    }
    RamSegment& seg = ram_.back();
    // The product needs 64 bits: block 0x40000 of 0x4000 bytes lies at 2^32, which would become
    // offset 0 in 32 bits.
    uint64_t at = static_cast<uint64_t>(seq) * seg.block_size;
    // A short block is accepted as long as it fits. The second test catches an empty block just
    // past the end: with one block of 0x1800 bytes, sequence 1 gives 0x1800 + 0, which passes the
    // first test but has no flag in blocks_seen.
    if (at + data.size() > seg.bytes.size() || seq >= seg.blocks_seen.size()) {
        return Reply::fail(fail_code(0x0E, proto::STUB_TOO_MUCH_DATA));
    }
    std::copy(data.begin(), data.end(), seg.bytes.begin() + static_cast<long>(at));
    seg.blocks_seen[seq] = true;
    return Reply::ok();
}

}  // namespace esp32sim
