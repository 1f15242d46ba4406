// The module's lifecycle (reset, boot), the UART intake and the dispatch of commands to the ROM
// loader or the flasher stub, with faults applied on the way in and out. The commands themselves
// live in loader_commands.cpp, rom_loader.cpp, flasher_stub.cpp, flash_write.cpp and
// flash_read.cpp.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "module.h"
#include "module_internals.h"

namespace esp32sim {

namespace proto = esp::proto;
using std::uint32_t;
using std::uint8_t;

namespace {

constexpr const char* ROM_DATE_LINE = "ets Jul 29 2019 12:21:46\r\n\r\n";
constexpr std::uint32_t STRAP_DOWNLOAD = 0x03;
constexpr std::uint32_t STRAP_FLASH_BOOT = 0x13;
constexpr std::uint32_t BOOTLOADER_OFFSET = 0x1000;
// The stub's receive buffer: header, a full data block and some slack. A longer frame is
// dropped without a reply.
constexpr std::size_t STUB_MAX_FRAME = 8 + 0x4000 + 0xFF;
// What a garble-tail fault puts in place of the last bytes of a reply frame.
constexpr std::uint8_t GARBLED_TAIL[] = {0x7E, 0x81, 0xE3};

}  // namespace

StubVersion parse_stub_version(const std::string& text) {
    StubVersion v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t end = i < 2 ? text.find('.', at) : text.size();
        std::string digits = text.substr(at, end == std::string::npos ? end : end - at);
        if (end == std::string::npos || digits.empty() || digits.size() > 4 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            throw std::invalid_argument("bad stub version '" + text +
                                        "' (expected MAJOR.MINOR.PATCH such as 0.8.0)");
        }
        *parts[i] = static_cast<unsigned>(std::stoul(digits));
        at = end + 1;
    }
    return v;
}

std::string_view state_name(ModuleState s) {
    switch (s) {
        case ModuleState::InReset:
            return "reset";
        case ModuleState::App:
            return "app";
        case ModuleState::Rom:
            return "rom";
        case ModuleState::Stub:
            return "stub";
    }
    return "?";
}

Module::Module(NorFlash& flash, ModuleLink& link, FaultPlan& faults, CommandLog& log,
               ModuleOptions options)
    : flash_(flash),
      link_(link),
      faults_(faults),
      log_(log),
      options_(options),
      registers_(options.mac, flash.size()),
      busy_(options.real_timing) {}

Module::~Module() = default;

void Module::set_uart_baud(uint32_t baud) {
    uart_baud_ = baud;
    registers_.set_uart_baud(baud);
}

void Module::hold_in_reset() {
    if (state_ != ModuleState::InReset) {
        note("RESET hold");
    }
    state_ = ModuleState::InReset;
    write_.reset();
    read_.reset();
    decoder_.reset();
}

void Module::boot(bool download) {
    write_.reset();
    read_.reset();
    decoder_.reset();
    ram_.clear();
    mem_active_ = false;
    rom_attached_ = false;
    rom_flash_size_ = 2 * 1024 * 1024;
    pending_error_ = 0;
    hung_ = false;
    deaf_until_.reset();
    registers_.reset();
    registers_.set_strap(download ? STRAP_DOWNLOAD : STRAP_FLASH_BOOT);
    set_uart_baud(proto::ROM_BAUD);
    note(download ? "RESET download" : "RESET app");
    std::string text = ROM_DATE_LINE;
    if (download) {
        state_ = ModuleState::Rom;
        text +=
            "rst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\n"
            "waiting for download\r\n";
        send_text(text);
        return;
    }
    state_ = ModuleState::App;
    text +=
        "rst:0x1 (POWERON_RESET),boot:0x13 (SPI_FAST_FLASH_BOOT)\r\n"
        "configsip: 0, SPIWP:0xee\r\n"
        "clk_drv:0x00,q_drv:0x00,d_drv:0x00,cs0_drv:0x00,hd_drv:0x00,wp_drv:0x00\r\n"
        "mode:DIO, clock div:1\r\n";
    // The second-stage bootloader at 0x1000: list its segments as the ROM does, or complain.
    auto header = flash_.read(BOOTLOADER_OFFSET, 24);
    char line[96];
    if (header[0] != 0xE9) {
        std::snprintf(line, sizeof line, "invalid header: 0x%08x\r\n", proto::get_u32(header, 0));
        text += line;
    } else {
        uint32_t pos = BOOTLOADER_OFFSET + 24;
        for (int i = 0; i < header[1] && i < 16 && flash_.contains(pos, 8); ++i) {
            auto seg = flash_.read(pos, 8);
            uint32_t addr = proto::get_u32(seg, 0);
            uint32_t len = proto::get_u32(seg, 4);
            std::snprintf(line, sizeof line, "load:0x%08x,len:%u\r\n", addr, len);
            text += line;
            pos += 8 + len;
        }
        std::snprintf(line, sizeof line, "entry 0x%08x\r\n", proto::get_u32(header, 4));
        text += line;
    }
    send_text(text);
}

void Module::soft_reset_to_rom() {
    // A software reset keeps the latched strapping pins: back to the ROM loader.
    boot(true);
}

void Module::line_dropped() {
    decoder_.reset();
    read_.reset();
}

void Module::send_text(std::string_view text) {
    link_.send({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void Module::send_frame(std::span<const uint8_t> payload) {
    Bytes framed = esp::slip_encode(payload);
    link_.send(framed);
}

std::chrono::steady_clock::time_point Module::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void Module::receive(std::span<const uint8_t> bytes) {
    dropped_ = false;
    if (deaf_until_) {
        if (now() < *deaf_until_) {
            note("DEAF " + std::to_string(bytes.size()) + " bytes lost during the speed change");
            return;
        }
        deaf_until_.reset();
    }
    while (!bytes.empty()) {
        std::size_t take = bytes.size();
        auto left = faults_.bytes_before_disconnect();
        if (left && *left < take) {
            take = static_cast<std::size_t>(*left);
        }
        auto chunk = bytes.first(take);
        bytes = bytes.subspan(take);
        if (state_ != ModuleState::InReset) {
            decoder_.feed(chunk);
        }
        auto fired = faults_.count_bytes(take);
        while (!dropped_) {
            auto frame = decoder_.next_frame();
            if (!frame) {
                break;
            }
            handle_frame(*frame);
        }
        decoder_.take_noise();
        if (fired) {
            note("FAULT " + *fired);
            dropped_ = true;
            line_dropped();
            link_.disconnect();
        }
        if (dropped_) {
            return;
        }
    }
}

void Module::handle_frame(const Bytes& frame) {
    if (state_ != ModuleState::Rom && state_ != ModuleState::Stub) {
        return;  // the application does not speak the loader protocol
    }
    if (state_ == ModuleState::Stub && hung_) {
        return;
    }
    if (state_ == ModuleState::Stub && frame.size() > STUB_MAX_FRAME) {
        note("DROPPED a frame of " + std::to_string(frame.size()) + " bytes");
        return;
    }
    if (read_) {
        if (frame.size() == 4) {
            read_ack(frame);
            return;
        }
        read_.reset();  // the host gave up on the read and sent a command
    }
    auto cmd = proto::parse_command(frame);
    if (!cmd) {
        if (state_ == ModuleState::Stub) {
            malformed_frame(frame);
        }
        return;
    }
    handle_command(*cmd);
}

void Module::malformed_frame(const Bytes& frame) {
    // The stub answers under the frame's opcode byte: "invalid command" for a wrong direction
    // byte, "bad data length" for a frame too short for a header or whose length field
    // disagrees with it.
    const uint8_t op = frame.size() > 1 ? frame[1] : 0;
    const bool request = !frame.empty() && frame[0] == proto::DIRECTION_REQUEST;
    note("MALFORMED frame of " + std::to_string(frame.size()) + " bytes");
    Reply r =
        Reply::fail(request || frame.size() < proto::HEADER_LEN ? proto::STUB_BAD_DATA_LEN
                                                                : proto::STUB_INVALID_COMMAND);
    send_reply(op, r, FaultActions{});
}

std::uint8_t Module::fail_code(uint8_t rom_code, uint8_t stub_code) const {
    return state_ == ModuleState::Stub ? stub_code : rom_code;
}

void Module::handle_command(const proto::Command& cmd) {
    note(describe(cmd));
    FaultActions f = faults_.on_command(cmd.op);
    for (const auto& rule : f.fired) {
        note("FAULT " + rule);
    }
    if (f.disconnect) {
        dropped_ = true;
        line_dropped();
        link_.disconnect();
        return;
    }
    if (f.power_loss) {
        lose_power(cmd, f);
        return;
    }
    carry_out(cmd, f);
}

void Module::lose_power(const proto::Command& cmd, FaultActions& f) {
    // The command runs until its first flash operation, which the cut leaves partly done; the
    // host hears nothing more, and the chip is off until a reset powers it again.
    flash_.arm_power_cut(f.power_cut_at);
    f.drop = true;
    try {
        carry_out(cmd, f);
    } catch (const PowerCut&) {
    }
    flash_.disarm_power_cut();
    flash_.sync();
    note("POWER LOSS");
    dropped_ = true;
    hold_in_reset();
    link_.disconnect();
}

void Module::carry_out(const proto::Command& cmd, const FaultActions& f) {
    if (state_ == ModuleState::Stub) {
        busy_.settle();  // the stub finishes the previous block before taking the next command
    }
    if (f.stall_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(f.stall_ms));
    }
    Reply reply;
    if (state_ == ModuleState::Stub && pending_error_ != 0) {
        // The stub reports a failure of work done after its last reply with this command.
        reply = Reply::fail(pending_error_);
        pending_error_ = 0;
    } else if (f.error) {
        reply = Reply::fail(*f.error != 0 ? *f.error : fail_code(0x06, proto::STUB_FAILED_SPI_OP));
    } else if (state_ == ModuleState::Stub) {
        reply = stub_command(cmd, f);
    } else {
        reply = rom_command(cmd, f);
    }
    send_reply(cmd.op, reply, f);
    if (reply.after) {
        reply.after();
    }
}

void Module::send_reply(uint8_t op, Reply& reply, const FaultActions& f) {
    if (!reply.send || f.drop) {
        return;
    }
    const bool stub = state_ == ModuleState::Stub;
    uint32_t value = reply.value.value_or(stub ? 0 : rom_junk_value_);
    Bytes data = reply.failed ? Bytes{} : reply.data;
    // READ_FLASH's fault hits its first data packet instead (read_flash()).
    if (f.corrupt_reply && op != proto::READ_FLASH) {
        if (op == proto::READ_REG || data.empty()) {
            value ^= 1;
        } else {
            data[0] ^= 1;
        }
    }
    if (stub) {
        data.push_back(reply.failed ? reply.error : 0);
        data.push_back(0);
    } else {
        data.push_back(reply.failed ? 1 : 0);
        data.push_back(reply.failed ? reply.error : 0);
        data.push_back(0);
        data.push_back(0);
    }
    Bytes packet = proto::response_packet(reply.op_override.value_or(op), value, data);
    for (int i = 0; i < reply.repeat; ++i) {
        Bytes framed = esp::slip_encode(packet);
        if (f.garble_tail && i + 1 == reply.repeat) {
            // The line garbles the end of the (last) frame, its closing 0xC0 included.
            std::copy(std::begin(GARBLED_TAIL), std::end(GARBLED_TAIL),
                      framed.end() - std::size(GARBLED_TAIL));
        }
        link_.send(framed);
    }
}

std::string Module::describe(const proto::Command& cmd) const {
    const Bytes& p = cmd.payload;
    std::string out(proto::op_name(cmd.op));
    auto words = [&](std::size_t count) {
        for (std::size_t i = 0; i < count && (i + 1) * 4 <= p.size(); ++i) {
            out += ' ';
            out += hex32(word(p, i));
        }
    };
    switch (cmd.op) {
        case proto::FLASH_DATA:
        case proto::FLASH_DEFL_DATA:
        case proto::MEM_DATA:
            if (p.size() >= 8) {
                out += " " + std::to_string(word(p, 1)) + " " + std::to_string(word(p, 0));
            }
            break;
        case proto::CHANGE_BAUDRATE:
            if (p.size() >= 4) {
                out += " " + std::to_string(word(p, 0));
            }
            break;
        case proto::WRITE_REG:
            for (std::size_t i = 0; i + 16 <= p.size(); i += 16) {
                out += " " + hex32(word(p, i / 4)) + "=" + hex32(word(p, i / 4 + 1));
            }
            break;
        case proto::SYNC:
        case proto::ERASE_FLASH:
        case proto::GET_SECURITY_INFO:
        case proto::RUN_USER_CODE:
            break;
        case proto::READ_FLASH:
            words(3);
            break;
        case proto::SPI_SET_PARAMS:
            if (p.size() >= 8) {
                out += " " + hex32(word(p, 1));
            }
            break;
        case proto::SPI_FLASH_MD5:
        case proto::ERASE_REGION:
        case proto::READ_FLASH_SLOW:
        case proto::MEM_END:
            words(2);
            break;
        default:
            words(4);
            break;
    }
    return out;
}

}  // namespace esp32sim
