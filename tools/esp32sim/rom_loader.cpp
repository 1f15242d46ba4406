// The ROM loader's own commands, and MEM_END, which starts the flasher stub.
#include <algorithm>

#include "esp/stub_image.h"
#include "module.h"
#include "module_internals.h"

namespace esp32sim {

namespace proto = esp::proto;
using std::uint32_t;
using std::uint8_t;

Module::Reply Module::rom_command(const proto::Command& cmd, const FaultActions& f) {
    bool handled = false;
    Reply r = common_command(cmd, handled);
    if (handled) {
        return r;
    }
    const Bytes& p = cmd.payload;
    auto needs_flash = [&](uint32_t offset, uint64_t length) {
        return !rom_attached_ || offset + length > std::min(rom_flash_size_, flash_.size());
    };
    switch (cmd.op) {
        case proto::MEM_END:
            return mem_end(cmd);
        case proto::SPI_ATTACH:
            if (p.size() != 8) {
                return Reply::fail(proto::ROM_INVALID_MESSAGE);
            }
            rom_attached_ = true;
            return Reply::ok();
        case proto::READ_FLASH_SLOW: {
            if (p.size() != 8) {
                return Reply::fail(proto::ROM_INVALID_MESSAGE);
            }
            uint32_t offset = word(p, 0);
            uint32_t length = word(p, 1);
            if (length > 64) {
                return Reply::fail(0x0A);
            }
            if (needs_flash(offset, length)) {
                return Reply::fail(proto::ROM_INVALID_PARAMETER);
            }
            Reply out;
            auto bytes = flash_.read(offset, length);
            out.data.assign(bytes.begin(), bytes.end());
            out.data.resize(64, 0xFF);
            return out;
        }
        case proto::FLASH_BEGIN:
        case proto::FLASH_DEFL_BEGIN: {
            if (p.size() != 16) {
                return Reply::fail(proto::ROM_INVALID_MESSAGE);
            }
            if (needs_flash(word(p, 3), word(p, 0))) {
                return Reply::fail(proto::ROM_INVALID_PARAMETER);
            }
            return begin_write(cmd, cmd.op == proto::FLASH_DEFL_BEGIN, f);
        }
        case proto::FLASH_DATA:
        case proto::FLASH_DEFL_DATA:
            return data_block(cmd, cmd.op == proto::FLASH_DEFL_DATA, f);
        case proto::FLASH_END:
        case proto::FLASH_DEFL_END: {
            if (p.size() != 4) {
                return Reply::fail(proto::ROM_INVALID_MESSAGE);
            }
            write_.reset();
            Reply out;
            if (word(p, 0) != 0) {
                // "Do not reboot": the ROM leaves the loader and runs the application.
                out.after = [this] { boot(false); };
            } else {
                out.after = [this] { soft_reset_to_rom(); };
            }
            return out;
        }
        case proto::SPI_FLASH_MD5: {
            if (p.size() != 16) {
                return Reply::fail(proto::ROM_INVALID_MESSAGE);
            }
            if (needs_flash(word(p, 0), word(p, 1))) {
                return Reply::fail(proto::ROM_INVALID_PARAMETER);
            }
            return md5(cmd);
        }
        default: {
            // Not a ROM command (GET_SECURITY_INFO, the stub's 0xD0..0xD3, anything unknown):
            // "invalid message", sent 8 times in frames whose opcode byte is not the request's.
            Reply out = Reply::fail(proto::ROM_INVALID_MESSAGE);
            out.op_override = 0x00;
            out.repeat = 8;
            return out;
        }
    }
}

Module::Reply Module::mem_end(const proto::Command& cmd) {
    const Bytes& p = cmd.payload;
    if (p.size() != 8) {
        return Reply::fail(proto::ROM_INVALID_MESSAGE);
    }
    mem_active_ = false;
    if (word(p, 0) != 0) {
        return Reply::ok();  // stay in the loader
    }
    // Only the flasher stub the client embeds runs here: every segment, byte and the entry
    // point must match it, otherwise the jump is refused and the ROM stays in charge.
    const esp::StubImage& stub = esp::esp32_stub();
    auto matches = [&](uint32_t address, const Bytes& expected) {
        if (expected.empty()) {
            return true;
        }
        for (const RamSegment& s : ram_) {
            if (s.address == address) {
                bool complete = std::all_of(s.blocks_seen.begin(), s.blocks_seen.end(),
                                            [](bool b) { return b; });
                return complete && s.bytes == expected;
            }
        }
        return false;
    };
    std::string why;
    if (word(p, 1) != stub.entry) {
        why = "entry " + hex32(word(p, 1)) + " is not the stub's";
    } else if (!matches(stub.text_start, stub.text)) {
        why = "text segment differs from the stub";
    } else if (!matches(stub.data_start, stub.data)) {
        why = "data segment differs from the stub";
    }
    ram_.clear();
    if (!why.empty()) {
        note("STUB refused: " + why);
        return Reply::fail(0x06);
    }
    Reply r;
    r.after = [this] {
        // Reply first (the host waits at most 200 ms for it), then the stub greets.
        state_ = ModuleState::Stub;
        stub_flash_size_ = flash_.size();
        pending_error_ = 0;
        write_.reset();
        static constexpr uint8_t ohai[] = {'O', 'H', 'A', 'I'};
        send_frame(ohai);
        note("STUB running");
    };
    return r;
}

}  // namespace esp32sim
