// The flasher stub's own commands and its erases.
#include <algorithm>

#include "module.h"
#include "module_internals.h"

namespace esp32sim {

namespace proto = esp::proto;
using std::uint32_t;
using std::uint8_t;

namespace {

// The stub's SPI erase commands carry 24 address bits.
constexpr std::uint64_t SPI_ADDRESS_MASK = 0xFFFFFF;

}  // namespace

// Shared commands are tried first, and the switch below sees an opcode only when common_command()
// leaves handled false. The range checks made here come before begin_write() and md5(), so a
// request beyond the limit never reaches either.
Module::Reply Module::stub_command(const proto::Command& cmd, const FaultActions& f) {
    bool handled = false;
    Reply r = common_command(cmd, handled);
    if (handled) {
        return r;
    }
    const Bytes& p = cmd.payload;
    switch (cmd.op) {
        case proto::MEM_END:
            if (p.size() != 8) {
                return Reply::fail(proto::STUB_BAD_DATA_LEN);
            }
            return Reply::ok();  // the stub stays resident
        case proto::SPI_ATTACH:
            return p.size() == 4 ? Reply::ok() : Reply::fail(proto::STUB_BAD_DATA_LEN);
        case proto::FLASH_BEGIN:
        case proto::FLASH_DEFL_BEGIN: {
            // No check of the block size: a block that does not fit the receive buffer is
            // dropped on arrival instead.
            if (p.size() != 16 && p.size() != 20) {
                return Reply::fail(proto::STUB_BAD_DATA_LEN);
            }
            // Summed in 64 bits because both words come from the host: offset 0xFFFFF000 plus size
            // 0x2000 would wrap to 0x1000 in 32 bits and pass the limit below.
            uint64_t end = static_cast<uint64_t>(word(p, 3)) + word(p, 0);
            // The limit is the smaller of the real chip and the size last stored by
            // SPI_SET_PARAMS. A range that ends exactly on it is accepted.
            if (end > std::min(stub_flash_size_, flash_.size())) {
                return Reply::fail(proto::STUB_FAILED_SPI_OP);
            }
            return begin_write(cmd, cmd.op == proto::FLASH_DEFL_BEGIN, f);
        }
        case proto::FLASH_DATA:
        case proto::FLASH_DEFL_DATA:
            return data_block(cmd, cmd.op == proto::FLASH_DEFL_DATA, f);
        case proto::FLASH_END:
        case proto::FLASH_DEFL_END:
            return end_write(cmd);
        case proto::SPI_FLASH_MD5: {
            if (p.size() != 16) {
                return Reply::fail(proto::STUB_BAD_DATA_LEN);
            }
            // Here the real chip is the only limit; the size stored by SPI_SET_PARAMS plays no
            // part.
            uint64_t end = static_cast<uint64_t>(word(p, 0)) + word(p, 1);
            if (end > flash_.size()) {
                return Reply::fail(proto::STUB_FAILED_SPI_OP);
            }
            return md5(cmd);
        }
        case proto::ERASE_FLASH: {
            // Refused before the erase, so the contents stay as they were and no busy time is
            // booked.
            if (f.write_error) {
                return Reply::fail(proto::STUB_FAILED_SPI_OP);
            }
            // Erase time grows with capacity: a 16 MB chip takes four times the 4 MB figure.
            // Multiplying before dividing matters, since 2 MB / 4 MB alone would be 0 in integers.
            busy_.work(std::chrono::microseconds(options_.timing.chip_erase_per_4mb.count() *
                                                 flash_.size() / (4u << 20)));
            flash_.erase_chip();
            // An erased NOR byte reads 0xFF, so 0xFE leaves a single wrong bit at address 0 for a
            // later verify to find.
            if (f.corrupt_flash) {
                flash_.poke(0, 0xFE);
            }
            flash_.sync();
            return Reply::ok();
        }
        case proto::ERASE_REGION:
            return erase_region(cmd, f);
        case proto::READ_FLASH:
            return read_flash(cmd, f);
        case proto::GET_SECURITY_INFO:
            return Reply::fail(proto::STUB_CMD_NOT_IMPLEMENTED);
        case proto::RUN_USER_CODE:
            return Reply::none();
        default:
            return Reply::fail(proto::STUB_INVALID_COMMAND);
    }
}

Module::Reply Module::erase_region(const proto::Command& cmd, const FaultActions& f) {
    const Bytes& p = cmd.payload;
    if (p.size() != 8) {
        return Reply::fail(proto::STUB_BAD_DATA_LEN);
    }
    uint32_t offset = word(p, 0);
    uint32_t size = word(p, 1);
    // Whole sectors let erase_wrapping() advance in full steps and stop exactly at the end. A size
    // of 0 passes, erases nothing and succeeds.
    if (offset % FLASH_SECTOR != 0 || size % FLASH_SECTOR != 0) {
        return Reply::fail(proto::STUB_BAD_DATA_LEN);
    }
    if (f.write_error) {
        return Reply::fail(proto::STUB_FAILED_SPI_OP);
    }
    // The stub checks nothing but the alignment: past the end of the chip the erase wraps
    // onto its start.
    erase_wrapping(offset, size);
    // With size 0 nothing was erased, so the fault must not touch a byte either. The offset is
    // reduced because it may lie past the chip: 0x401000 on a 4 MB chip becomes 0x1000.
    if (f.corrupt_flash && size > 0) {
        flash_.poke(offset % flash_.size(), 0xFE);
    }
    flash_.sync();
    return Reply::ok();
}

void Module::erase_wrapping(uint64_t offset, uint64_t size) {
    // Once the whole chip has been covered, more of the same changes nothing.
    const uint64_t end = offset + std::min<uint64_t>(size, flash_.size());
    uint64_t at = offset;
    while (at < end) {
        // The running position may pass the end of the chip, so only the address is wrapped: on a
        // 4 MB chip, position 0x400000 erases address 0 again.
        const auto address = static_cast<uint32_t>((at & SPI_ADDRESS_MASK) % flash_.size());
        // A block erase needs an aligned address and a whole block still to go, otherwise it would
        // wipe sectors outside the request. A range that starts one sector before a block boundary
        // takes one sector, then blocks, then sectors for the tail. Each step books its own time.
        bool block = address % FLASH_BLOCK == 0 && end - at >= FLASH_BLOCK;
        if (block) {
            flash_.erase_block(address);
            busy_.work(options_.timing.block_erase);
            at += FLASH_BLOCK;
        } else {
            flash_.erase_sector(address);
            busy_.work(options_.timing.sector_erase);
            at += FLASH_SECTOR;
        }
    }
}

}  // namespace esp32sim
