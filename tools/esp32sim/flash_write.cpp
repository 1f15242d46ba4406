// A flash write session (FLASH_BEGIN .. FLASH_END, plain or deflated) as the ROM and the stub
// run it: erasing ahead of the data, programming, and the failures each reports.
#include <algorithm>

#include "module.h"
#include "module_internals.h"

namespace esp32sim {

namespace proto = esp::proto;
using std::uint32_t;
using std::uint8_t;

namespace {

std::uint32_t align_down(std::uint32_t v, std::uint32_t a) {
    return v - v % a;
}
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) {
    return (v + a - 1) / a * a;
}

}  // namespace

Module::Reply Module::begin_write(const proto::Command& cmd, bool compressed,
                                  const FaultActions& f) {
    const Bytes& p = cmd.payload;
    auto session = std::make_unique<WriteSession>();
    session->compressed = compressed;
    session->size = word(p, 0);
    session->offset = word(p, 3);
    session->compressed_budget = static_cast<uint64_t>(word(p, 1)) * word(p, 2);
    session->erase_ptr = align_down(session->offset, FLASH_SECTOR);
    session->erase_end = static_cast<uint32_t>(std::min<uint64_t>(
        align_up(static_cast<uint64_t>(session->offset) + session->size, FLASH_SECTOR),
        flash_.size()));
    write_ = std::move(session);
    if (state_ == ModuleState::Rom) {
        // The ROM erases the whole region before it answers.
        if (f.write_error) {
            write_.reset();
            return Reply::fail(proto::ROM_FLASH_WRITE_ERROR);
        }
        if (write_->size > 0) {
            erase_wrapping(write_->erase_ptr, write_->erase_end - write_->erase_ptr);
        }
        write_->erase_ptr = write_->erase_end;
        flash_.sync();
    }
    return Reply::ok();
}

Module::Reply Module::data_block(const proto::Command& cmd, bool compressed,
                                 const FaultActions& f) {
    const Bytes& p = cmd.payload;
    const bool stub = state_ == ModuleState::Stub;
    if (p.size() < proto::DATA_HEADER_LEN) {
        return Reply::fail(fail_code(proto::ROM_INVALID_MESSAGE, proto::STUB_BAD_DATA_LEN));
    }
    if (!write_ || write_->compressed != compressed) {
        return Reply::fail(fail_code(proto::ROM_INVALID_MESSAGE, proto::STUB_NOT_IN_FLASH_MODE));
    }
    uint32_t length = word(p, 0);
    uint32_t seq = word(p, 1);
    auto data = std::span(p).subspan(proto::DATA_HEADER_LEN);
    if (length != data.size()) {
        return Reply::fail(fail_code(proto::ROM_INVALID_MESSAGE, compressed
                                                                     ? proto::STUB_BAD_DATA_LEN
                                                                     : proto::STUB_TOO_MUCH_DATA));
    }
    if (cmd.checksum != proto::checksum(data)) {
        return Reply::fail(fail_code(proto::ROM_CHECKSUM_ERROR, proto::STUB_BAD_DATA_CHECKSUM));
    }
    if (compressed && seq == 0) {
        write_->inflater.restart();  // sequence 0 starts a zlib stream
        write_->compressed_received = 0;
    }
    if (stub && compressed && options_.refuses_block_after_output &&
        write_->written >= write_->size) {
        return Reply::fail(proto::STUB_TOO_MUCH_DATA);
    }
    Bytes block(data.begin(), data.end());
    if (!stub) {
        // The ROM writes before it answers.
        uint8_t err = store_block(block, compressed, f.write_error, f.corrupt_flash);
        return err == 0 ? Reply::ok() : Reply::fail(err);
    }
    // The stub acknowledges receipt and writes while the next block arrives; a failure shows
    // up in the reply to the next command.
    Reply r;
    r.after = [this, block = std::move(block), compressed, fail = f.write_error,
               corrupt = f.corrupt_flash] {
        uint8_t err = store_block(block, compressed, fail, corrupt);
        if (err != 0 && pending_error_ == 0) {
            pending_error_ = err;
        }
    };
    return r;
}

std::uint8_t Module::store_block(std::span<const uint8_t> data, bool compressed, bool fail,
                                 bool corrupt) {
    if (!write_) {
        return fail_code(proto::ROM_INVALID_MESSAGE, proto::STUB_NOT_IN_FLASH_MODE);
    }
    if (!compressed) {
        write_at_pointer(data, fail, corrupt);
    } else {
        write_->compressed_received += data.size();
        const bool budget_spent = write_->compressed_received >= write_->compressed_budget;
        if (state_ == ModuleState::Rom && write_->compressed_received > write_->compressed_budget) {
            return proto::ROM_INVALID_MESSAGE;
        }
        Bytes out;
        if (!write_->inflater.feed(data, out)) {
            return fail_code(proto::ROM_INFLATE_ERROR, proto::STUB_INFLATE_ERROR);
        }
        if (state_ == ModuleState::Stub && budget_spent && !write_->inflater.finished()) {
            // The stub tells its inflater that no more input follows once the announced
            // blocks have arrived: a stream still open then is an inflate error.
            return proto::STUB_INFLATE_ERROR;
        }
        write_at_pointer(out, fail, corrupt);
        if (hung_) {
            return 0;
        }
    }
    flash_.sync();
    if (fail) {
        return fail_code(proto::ROM_FLASH_WRITE_ERROR, proto::STUB_FAILED_SPI_OP);
    }
    return 0;
}

void Module::write_at_pointer(std::span<const uint8_t> data, bool fail, bool corrupt) {
    WriteSession& w = *write_;
    uint64_t n = std::min<uint64_t>(data.size(), w.size - std::min(w.size, w.written));
    if (state_ == ModuleState::Stub && w.compressed) {
        // Inflated output is not clamped to the announced size. Within the last erased sector
        // it is written (and END fails); past it the erase loop never ends.
        n = data.size();
        if (static_cast<uint64_t>(w.offset) + w.written + n > w.erase_end) {
            note("STUB hung: inflated data runs past the erased region at " + hex32(w.erase_end));
            hung_ = true;
            return;
        }
    }
    if (n == 0) {
        return;  // padding beyond the announced size is dropped
    }
    const uint32_t at = w.offset + w.written;
    const auto count = static_cast<uint32_t>(n);
    ensure_erased(at + count);
    if (!fail) {
        flash_.program(at, data.first(count));
        auto pages = (align_up(at + count, FLASH_PAGE) - align_down(at, FLASH_PAGE)) / FLASH_PAGE;
        busy_.background(options_.timing.page_program * pages);
        if (corrupt) {
            uint32_t victim = at + count / 2;
            flash_.poke(victim, static_cast<uint8_t>(flash_.read(victim, 1)[0] ^ 0x01));
        }
    }
    w.written += count;
}

void Module::ensure_erased(uint32_t end) {
    // The stub erases lazily, just ahead of the data, and skips sectors that are already blank:
    // 64 KiB blocks where aligned and a whole block of the region remains, sectors otherwise.
    WriteSession& w = *write_;
    uint32_t target =
        static_cast<uint32_t>(std::min<uint64_t>(align_up(end, FLASH_SECTOR), w.erase_end));
    while (w.erase_ptr < target) {
        bool block = w.erase_ptr % FLASH_BLOCK == 0 && w.erase_end - w.erase_ptr >= FLASH_BLOCK;
        uint32_t len = block ? FLASH_BLOCK : FLASH_SECTOR;
        if (!flash_.is_blank(w.erase_ptr, len)) {
            if (block) {
                flash_.erase_block(w.erase_ptr);
            } else {
                flash_.erase_sector(w.erase_ptr);
            }
            busy_.background(block ? options_.timing.block_erase : options_.timing.sector_erase);
        }
        w.erase_ptr += len;
    }
}

Module::Reply Module::end_write(const proto::Command& cmd) {
    const Bytes& p = cmd.payload;
    if (p.size() != 4) {
        return Reply::fail(proto::STUB_BAD_DATA_LEN);
    }
    if (!write_) {
        return Reply::fail(proto::STUB_NOT_IN_FLASH_MODE);
    }
    // Exactly the announced bytes, no fewer (the older stub's C8 is gone) and no more: both
    // are "bad data length".
    bool exact = write_->written == write_->size;
    write_.reset();
    flash_.sync();
    // A reboot request (word 0) is not acted upon: the stub stays resident.
    return exact ? Reply::ok() : Reply::fail(proto::STUB_BAD_DATA_LEN);
}

}  // namespace esp32sim
