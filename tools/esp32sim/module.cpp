#include "module.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "esp/stub_image.h"

namespace esp32sim {

namespace proto = esp::proto;
using std::uint32_t;
using std::uint8_t;

namespace {

constexpr const char* ROM_DATE_LINE = "ets Jul 29 2019 12:21:46\r\n\r\n";
constexpr std::uint32_t STRAP_DOWNLOAD = 0x03;
constexpr std::uint32_t STRAP_FLASH_BOOT = 0x13;
constexpr std::uint32_t BOOTLOADER_OFFSET = 0x1000;
constexpr std::uint32_t MAX_BAUD = 5'000'000;
// The stub's receive buffer: header, a full data block and some slack. A longer frame is
// dropped without a reply.
constexpr std::size_t STUB_MAX_FRAME = 8 + 0x4000 + 0xFF;
// How long the UART is deaf after a speed change (the stub waits about 5 ms, drains its
// transmitter, sets the divider, then waits about 5 ms more).
constexpr std::chrono::milliseconds BAUD_SWITCH_DEAF{10};
// What a garble-tail fault puts in place of the last bytes of a reply frame.
constexpr std::uint8_t GARBLED_TAIL[] = {0x7E, 0x81, 0xE3};
// The stub's SPI erase commands carry 24 address bits.
constexpr std::uint64_t SPI_ADDRESS_MASK = 0xFFFFFF;

std::uint32_t align_down(std::uint32_t v, std::uint32_t a) {
    return v - v % a;
}
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) {
    return (v + a - 1) / a * a;
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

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

std::uint32_t word(const Bytes& payload, std::size_t index) {
    return proto::get_u32(payload, index * 4);
}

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

// A streaming zlib (RFC 1950) decompressor: the stream continues across data blocks.
class Module::Inflater {
  public:
    Inflater() {
        if (inflateInit(&z_) != Z_OK) {
            throw std::runtime_error("zlib initialisation failed");
        }
    }
    ~Inflater() { inflateEnd(&z_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    void restart() {
        inflateReset(&z_);
        finished_ = false;
    }
    bool finished() const { return finished_; }
    // Appends the output to `out`; false on a corrupt stream (Adler-32 included).
    bool feed(std::span<const std::uint8_t> in, Bytes& out) {
        if (finished_) {
            return true;  // bytes after the end of the stream are ignored
        }
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        std::uint8_t buf[16384];
        while (true) {
            z_.next_out = buf;
            z_.avail_out = sizeof buf;
            int rc = inflate(&z_, Z_NO_FLUSH);
            out.insert(out.end(), buf, buf + (sizeof buf - z_.avail_out));
            if (rc == Z_STREAM_END) {
                finished_ = true;
                return true;
            }
            if (rc == Z_BUF_ERROR || (rc == Z_OK && z_.avail_in == 0 && z_.avail_out != 0)) {
                return true;  // needs more input
            }
            if (rc != Z_OK) {
                return false;
            }
        }
    }

  private:
    z_stream z_{};
    bool finished_ = false;
};

struct Module::WriteSession {
    bool compressed = false;
    uint32_t offset = 0;
    uint32_t size = 0;     // bytes that will land on flash
    uint32_t written = 0;  // of `size`
    uint32_t erase_ptr = 0;
    uint32_t erase_end = 0;
    uint64_t compressed_budget = 0;
    uint64_t compressed_received = 0;
    Inflater inflater;
};

struct Module::ReadStream {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t packet = 0;
    uint32_t sent = 0;
    uint32_t acked = 0;
    bool corrupt_first = false;
    Bytes digest;
};

struct Module::Reply {
    bool send = true;
    std::optional<uint32_t> value;
    Bytes data;
    uint8_t error = 0;  // ROM: error code (status 1); stub: the status byte
    bool failed = false;
    int repeat = 1;
    std::optional<uint8_t> op_override;
    std::function<void()> after;

    static Reply ok() { return {}; }
    static Reply fail(uint8_t code) {
        Reply r;
        r.failed = true;
        r.error = code;
        return r;
    }
    static Reply none() {
        Reply r;
        r.send = false;
        return r;
    }
};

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
    // The command runs until its first flash operation, which the cut leaves half done; the
    // host hears nothing more, and the chip is off until a reset powers it again.
    flash_.arm_power_cut();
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
            if (state_ == ModuleState::Rom) {
                rom_junk_value_ = *r.value;
            }
            return r;
        }
        case proto::WRITE_REG: {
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
        case proto::MEM_BEGIN: {
            if (p.size() != 16) {
                return Reply::fail(bad_len);
            }
            uint32_t size = word(p, 0);
            uint32_t block_size = word(p, 2);
            if (block_size == 0 || size > 0x80000) {
                return Reply::fail(fail_code(0x0E, proto::STUB_BAD_DATA_LEN));
            }
            RamSegment seg;
            seg.address = word(p, 3);
            seg.bytes.assign(size, 0);
            seg.block_size = block_size;
            seg.blocks_seen.assign((size + block_size - 1) / block_size, false);
            std::erase_if(ram_, [&](const RamSegment& s) { return s.address == seg.address; });
            ram_.push_back(std::move(seg));
            mem_active_ = true;
            return Reply::ok();
        }
        case proto::MEM_DATA: {
            if (p.size() < proto::DATA_HEADER_LEN) {
                return Reply::fail(bad_len);
            }
            if (!mem_active_ || ram_.empty()) {
                return Reply::fail(
                    fail_code(proto::ROM_INVALID_MESSAGE, proto::STUB_NOT_IN_FLASH_MODE));
            }
            uint32_t length = word(p, 0);
            uint32_t seq = word(p, 1);
            auto data = std::span(p).subspan(proto::DATA_HEADER_LEN);
            if (length != data.size()) {
                return Reply::fail(bad_len);
            }
            if (cmd.checksum != proto::checksum(data)) {
                return Reply::fail(
                    fail_code(proto::ROM_CHECKSUM_ERROR, proto::STUB_BAD_DATA_CHECKSUM));
            }
            RamSegment& seg = ram_.back();
            uint64_t at = static_cast<uint64_t>(seq) * seg.block_size;
            if (at + data.size() > seg.bytes.size() || seq >= seg.blocks_seen.size()) {
                return Reply::fail(fail_code(0x0E, proto::STUB_TOO_MUCH_DATA));
            }
            std::copy(data.begin(), data.end(), seg.bytes.begin() + static_cast<long>(at));
            seg.blocks_seen[seq] = true;
            return Reply::ok();
        }
        case proto::SPI_SET_PARAMS: {
            if (p.size() != 24) {
                return Reply::fail(bad_len);
            }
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
            uint64_t end = static_cast<uint64_t>(word(p, 3)) + word(p, 0);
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
            uint64_t end = static_cast<uint64_t>(word(p, 0)) + word(p, 1);
            if (end > flash_.size()) {
                return Reply::fail(proto::STUB_FAILED_SPI_OP);
            }
            return md5(cmd);
        }
        case proto::ERASE_FLASH: {
            if (f.write_error) {
                return Reply::fail(proto::STUB_FAILED_SPI_OP);
            }
            busy_.work(std::chrono::microseconds(options_.timing.chip_erase_per_4mb.count() *
                                                 flash_.size() / (4u << 20)));
            flash_.erase_chip();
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
            erase_range(write_->erase_ptr, write_->erase_end);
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

void Module::erase_range(uint32_t from, uint32_t to) {
    // 64 KiB block erases where aligned and a whole block remains, sector erases otherwise.
    uint32_t at = from;
    while (at < to) {
        bool block = at % FLASH_BLOCK == 0 && to - at >= FLASH_BLOCK;
        if (block) {
            flash_.erase_block(at);
            busy_.work(options_.timing.block_erase);
            at += FLASH_BLOCK;
        } else {
            flash_.erase_sector(at);
            busy_.work(options_.timing.sector_erase);
            at += FLASH_SECTOR;
        }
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

Module::Reply Module::erase_region(const proto::Command& cmd, const FaultActions& f) {
    const Bytes& p = cmd.payload;
    if (p.size() != 8) {
        return Reply::fail(proto::STUB_BAD_DATA_LEN);
    }
    uint32_t offset = word(p, 0);
    uint32_t size = word(p, 1);
    if (offset % FLASH_SECTOR != 0 || size % FLASH_SECTOR != 0) {
        return Reply::fail(proto::STUB_BAD_DATA_LEN);
    }
    if (f.write_error) {
        return Reply::fail(proto::STUB_FAILED_SPI_OP);
    }
    // The stub checks nothing but the alignment: past the end of the chip the erase wraps
    // onto its start.
    erase_wrapping(offset, size);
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
        const auto address = static_cast<uint32_t>((at & SPI_ADDRESS_MASK) % flash_.size());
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
