/*
 * Plays the module's end of the link in memory. The port from make_port() decodes what the client
 * writes and passes commands to handle() and other frames to raw(), and both queue their answers
 * on that same port. Compressed writes and flash reads span several calls, so their offsets, sizes
 * and collected bytes stay in members that the BEGIN or READ_FLASH command must set first. The
 * flash array ties the operations together: a finished write changes it, and MD5 and reads are
 * computed from it. The stub flag decides the status length of each normal reply.
 */
#pragma once
// Just enough of a flasher stub (and of the ROM before it) for the protocol engine's unit
// tests: SYNC, registers, MEM_* upload, compressed writes, READ_FLASH and MD5 over a small
// flash array, with knobs for the faults the tests need.
#include <zlib.h>

#include <map>
#include <optional>

#include "esp/esp32_loader.h"
#include "scripted_port.h"

namespace esp_test {

namespace proto = esp::proto;

// Values are laid out back to back, so u32s({a, b}) puts b at offset 4, where handle() looks for a
// second word.
inline Bytes u32s(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (auto v : values) {
        proto::put_u32(out, v);
    }
    return out;
}

struct MiniModule {
    bool stub = false;
    // Starts out erased. Offsets index this array directly, so a test has to keep offset plus
    // length within its 0x40000 bytes.
    Bytes flash = Bytes(256 * 1024, 0xFF);
    std::map<std::uint32_t, std::uint32_t> regs;

    // Faults.
    int ignore_syncs = 0;                  // SYNCs to leave unanswered
    std::optional<std::uint8_t> stall_op;  // never answer this opcode
    std::optional<Bytes> end_status;       // status bytes for FLASH_DEFL_END
    bool corrupt_md5 = false;
    bool short_read_packet = false;
    bool bad_read_digest = false;
    bool greet = true;                      // send OHAI after MEM_END
    std::string banner;                     // boot text printed once, at the first SYNC
    std::optional<std::uint32_t> flash_id;  // what RDID leaves in SPI W0
    bool answer_mem_end = true;

    void handle(const proto::Command& c, ScriptedPort& p) {
        // Leaving before the switch means a stalled command has no effect either: a stalled
        // MEM_END keeps stub false. The port has already recorded it, so count() still sees each
        // retry.
        if (stall_op && c.op == *stall_op) {
            return;
        }
        switch (c.op) {
            case proto::SYNC:
                // The banner comes before the ignore check, so it is sent even when this SYNC then
                // goes unanswered.
                if (!banner.empty()) {
                    p.text(banner);
                    banner.clear();
                }
                if (ignore_syncs > 0) {
                    --ignore_syncs;
                    return;
                }
                // One SYNC yields eight replies, so seven are still queued after the client has
                // read the first. The value tells the two states apart: 0 from the stub,
                // ROM_SYNC_VALUE before it.
                for (int i = 0; i < 8; ++i) {
                    ok(p, c.op, stub ? 0 : proto::ROM_SYNC_VALUE);
                }
                return;
            case proto::READ_REG: {
                const auto address = proto::get_u32(c.payload, 0);
                // A register that was never written reads as 0, because regs[] creates the entry.
                // When flash_id is set it wins over whatever was written to SPI_W0.
                ok(p, c.op, address == proto::SPI_W0 && flash_id ? *flash_id : regs[address]);
                return;
            }
            case proto::WRITE_REG:
                regs[proto::get_u32(c.payload, 0)] = proto::get_u32(c.payload, 4);
                // This has to follow the store: a write to SPI_CMD itself then loses its USR bit
                // at once, and a client polling that bit finds it clear on the first read.
                regs[proto::SPI_CMD] &= ~proto::SPI_CMD_USR;  // the SPI engine is done at once
                ok(p, c.op);
                return;
            case proto::MEM_END:
                // The reply goes out while stub is still false, so it carries the ROM's longer
                // status. The switch happens even if both the reply and the greeting are
                // suppressed.
                if (answer_mem_end) {
                    ok(p, c.op);
                }
                if (greet) {
                    p.frame({'O', 'H', 'A', 'I'});
                }
                stub = true;
                return;
            case proto::FLASH_DEFL_BEGIN:
                write_offset = proto::get_u32(c.payload, 12);
                write_size = proto::get_u32(c.payload, 0);
                stream.clear();
                ok(p, c.op);
                return;
            case proto::FLASH_DEFL_DATA:
                // The first 16 payload bytes are the block header. Blocks are joined in order of
                // arrival without looking at the sequence number.
                stream.insert(stream.end(), c.payload.begin() + 16, c.payload.end());
                ok(p, c.op);
                return;
            case proto::FLASH_DEFL_END: {
                Bytes plain(write_size);
                // n goes in as the room available and comes back as the number of bytes produced,
                // which is what gets copied. Flash changes only here, not at the DATA commands.
                uLongf n = write_size;
                uncompress(plain.data(), &n, stream.data(), static_cast<uLong>(stream.size()));
                std::copy(plain.begin(), plain.begin() + n, flash.begin() + write_offset);
                // The data is already in flash at this point, so a failing end_status reports an
                // error for a write that took place.
                if (end_status) {
                    p.reply(c.op, 0, *end_status);
                } else {
                    ok(p, c.op);
                }
                return;
            }
            case proto::SPI_FLASH_MD5: {
                auto off = proto::get_u32(c.payload, 0);
                auto len = proto::get_u32(c.payload, 4);
                auto digest = esp::md5_of(std::span(flash).subspan(off, len));
                // Only the reported digest is altered; flash keeps its contents.
                if (corrupt_md5) {
                    digest[0] ^= 1;
                }
                ok(p, c.op, 0, Bytes(digest.begin(), digest.end()));
                return;
            }
            case proto::READ_FLASH:
                // Only offset and length are taken from the request; the packet size is fixed in
                // send_read_packet().
                read_offset = proto::get_u32(c.payload, 0);
                read_left = proto::get_u32(c.payload, 4);
                read_data.clear();
                ok(p, c.op);
                send_read_packet(p);
                return;
            default:
                ok(p, c.op);
                return;
        }
    }

    // Any raw frame counts as an acknowledgement, whatever it holds. For a 5000-byte read, 4096
    // bytes follow the command's reply, the first ack brings the other 904, and the second brings
    // the digest.
    void raw(const Bytes& /*ack*/, ScriptedPort& p) {
        if (read_left > 0) {
            send_read_packet(p);
        } else {
            auto digest = esp::md5_of(read_data);
            if (bad_read_digest) {
                digest[15] ^= 0x80;
            }
            p.frame(Bytes(digest.begin(), digest.end()));
        }
    }

    // The handlers capture this, so the module must stay at the same address and outlive the port;
    // the clock must outlive it too.
    std::unique_ptr<ScriptedPort> make_port(FakeClock& clock) {
        return std::make_unique<ScriptedPort>(
            clock, [this](const proto::Command& c, ScriptedPort& p) { handle(c, p); },
            [this](const Bytes& f, ScriptedPort& p) { raw(f, p); });
    }

  private:
    void ok(ScriptedPort& p, std::uint8_t op, std::uint32_t value = 0, Bytes data = {}) {
        if (stub) {
            p.stub_ok(op, value, std::move(data));
        } else {
            p.rom_ok(op, value, std::move(data));
        }
    }
    void send_read_packet(ScriptedPort& p) {
        std::uint32_t n = std::min<std::uint32_t>(read_left, 4096);
        Bytes packet(flash.begin() + read_offset, flash.begin() + read_offset + n);
        // The full packet is collected before short_read_packet trims it, so the final digest
        // still covers the byte the client never received.
        read_data.insert(read_data.end(), packet.begin(), packet.end());
        read_offset += n;
        read_left -= n;
        if (short_read_packet) {
            packet.pop_back();
        }
        p.frame(packet);
    }

    std::uint32_t write_offset = 0, write_size = 0;
    Bytes stream;
    std::uint32_t read_offset = 0, read_left = 0;
    Bytes read_data;
};

}  // namespace esp_test
