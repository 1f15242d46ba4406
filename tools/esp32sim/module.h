#pragma once
// The ESP32 as its serial port sees it: ROM loader, flasher stub and application states, the
// NOR flash and the registers. Bytes from the host go in through receive(); everything the chip
// sends comes out through ModuleLink::send() already SLIP-framed (or as plain boot text). No
// file descriptors here, so tests drive it directly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "busy_clock.h"
#include "command_log.h"
#include "esp/protocol.h"
#include "esp/slip.h"
#include "faults.h"
#include "nor_flash.h"
#include "registers.h"

namespace esp32sim {

using Bytes = std::vector<std::uint8_t>;

enum class ModuleState { InReset, App, Rom, Stub };
std::string_view state_name(ModuleState s);

// Busy times of a typical SPI NOR flash (used with real timing).
struct FlashTiming {
    std::chrono::microseconds sector_erase{45'000};
    std::chrono::microseconds block_erase{150'000};
    std::chrono::microseconds page_program{500};
    std::chrono::microseconds chip_erase_per_4mb{10'000'000};
    std::uint32_t md5_bytes_per_second = 8 * 1024 * 1024;
};

struct ModuleOptions {
    Mac mac{0x24, 0x0A, 0xC4, 0x00, 0x00, 0x01};
    bool real_timing = false;
    FlashTiming timing;
    // Stubs before v0.8.1 answer C9 ("too much data") to a FLASH_DEFL_DATA block that arrives
    // after all announced bytes were written (a block holding only the zlib trailer).
    bool refuses_block_after_output = false;
    // Where the module reads the time (the deaf window after a speed change); tests set it.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// "0.8.0", "1.2.1": the flasher stub release the module behaves as. Throws
// std::invalid_argument for anything but three dot-separated numbers.
struct StubVersion {
    unsigned major = 0, minor = 0, patch = 0;
    auto operator<=>(const StubVersion&) const = default;
};
StubVersion parse_stub_version(const std::string& text);
// The release of the stub embedded in the client (esptool-js 0.7.0's ESP32 stub).
inline constexpr StubVersion EMBEDDED_STUB_VERSION{1, 2, 1};
// The first release that accepts a trailer-only last block.
inline constexpr StubVersion TRAILER_BLOCK_FIX{0, 8, 1};

// The module's side of the wire.
class ModuleLink {
  public:
    virtual ~ModuleLink() = default;
    // Bytes the UART transmits, at the module's current speed.
    virtual void send(std::span<const std::uint8_t> bytes) = 0;
    // A fault asks for the connection to be dropped.
    virtual void disconnect() = 0;
};

class Module {
  public:
    Module(NorFlash& flash, ModuleLink& link, FaultPlan& faults, CommandLog& log,
           ModuleOptions options = {});
    ~Module();

    // EN released: boots into the ROM loader (download) or the application, printing the boot
    // log. A power-on/EN reset clears the stub and the UART speed; flash is kept.
    void boot(bool download);
    // EN held low: the chip is silent and deaf.
    void hold_in_reset();
    // Bytes arriving on the UART (already at the module's speed).
    void receive(std::span<const std::uint8_t> bytes);
    // The connection went away: forget half-received frames and an unfinished flash read.
    void line_dropped();

    ModuleState state() const { return state_; }
    std::uint32_t uart_baud() const { return uart_baud_; }
    // Flash busy time, line counters and the ideal timeline (see BusyClock).
    BusyClock& busy_clock() { return busy_; }
    const RegisterFile& registers() const { return registers_; }

  private:
    // module_internals.h
    struct Reply;
    struct WriteSession;
    struct ReadStream;

    // module.cpp: frames in, dispatch, replies out.
    void handle_frame(const Bytes& frame);
    // The stub's answer to a frame that is not a command (too short, wrong direction byte,
    // length field not matching).
    void malformed_frame(const Bytes& frame);
    std::chrono::steady_clock::time_point now() const;
    void handle_command(const esp::proto::Command& cmd);
    void carry_out(const esp::proto::Command& cmd, const FaultActions& faults);
    void lose_power(const esp::proto::Command& cmd, FaultActions& faults);
    void send_reply(std::uint8_t op, Reply& reply, const FaultActions& faults);
    void send_frame(std::span<const std::uint8_t> payload);
    void send_text(std::string_view text);
    std::uint8_t fail_code(std::uint8_t rom_code, std::uint8_t stub_code) const;
    std::string describe(const esp::proto::Command& cmd) const;
    void note(const std::string& line) { log_.line(line); }
    void set_uart_baud(std::uint32_t baud);
    void soft_reset_to_rom();

    // loader_commands.cpp: what both loaders answer alike.
    Reply common_command(const esp::proto::Command& cmd, bool& handled);
    // Loading code into RAM (the stub image, segment by segment).
    Reply mem_begin(const esp::proto::Command& cmd);
    Reply mem_data(const esp::proto::Command& cmd);

    // rom_loader.cpp
    Reply rom_command(const esp::proto::Command& cmd, const FaultActions& faults);
    Reply mem_end(const esp::proto::Command& cmd);

    // flasher_stub.cpp
    Reply stub_command(const esp::proto::Command& cmd, const FaultActions& faults);
    Reply erase_region(const esp::proto::Command& cmd, const FaultActions& f);
    // Erases `size` bytes from `offset` as the stub's raw SPI erase commands do: each address is
    // masked to 24 bits and wraps around the chip. The ROM's erase at FLASH_BEGIN uses it too, for
    // a range that always lies inside the chip: 64 KiB blocks where aligned, sectors otherwise.
    void erase_wrapping(std::uint64_t offset, std::uint64_t size);

    // flash_write.cpp: one write session, shared by ROM and stub.
    Reply begin_write(const esp::proto::Command& cmd, bool compressed, const FaultActions& f);
    Reply data_block(const esp::proto::Command& cmd, bool compressed, const FaultActions& f);
    Reply end_write(const esp::proto::Command& cmd);
    // Returns the failure code, 0 when fine.
    std::uint8_t store_block(std::span<const std::uint8_t> data, bool compressed, bool fail,
                             bool corrupt);
    void write_at_pointer(std::span<const std::uint8_t> data, bool fail, bool corrupt);
    void ensure_erased(std::uint32_t end);

    // flash_read.cpp
    Reply md5(const esp::proto::Command& cmd);
    Reply read_flash(const esp::proto::Command& cmd, const FaultActions& f);
    // Flash bytes from `offset`, wrapping around the end of the chip as a read does.
    Bytes read_wrapping(std::uint32_t offset, std::uint32_t length) const;
    void read_ack(const Bytes& frame);
    void send_packets();

    NorFlash& flash_;
    ModuleLink& link_;
    FaultPlan& faults_;
    CommandLog& log_;
    ModuleOptions options_;
    RegisterFile registers_;
    BusyClock busy_;
    esp::SlipDecoder decoder_;

    ModuleState state_ = ModuleState::InReset;
    std::uint32_t uart_baud_ = esp::proto::ROM_BAUD;
    bool dropped_ = false;  // set while a fault disconnects, to stop processing

    // ROM loader
    bool rom_attached_ = false;
    std::uint32_t rom_flash_size_ = 2 * 1024 * 1024;
    std::uint32_t rom_junk_value_ = 0;
    struct RamSegment {
        std::uint32_t address = 0;
        Bytes bytes;
        std::vector<bool> blocks_seen;
        std::uint32_t block_size = 0;
    };
    std::vector<RamSegment> ram_;
    bool mem_active_ = false;

    // flasher stub
    std::uint32_t stub_flash_size_ = 0;
    std::uint8_t pending_error_ = 0;
    // Inflated data ran past the last erased sector: the stub's erase loop never ends, and it
    // answers nothing until the next reset.
    bool hung_ = false;
    // After a speed change the UART is reprogrammed: bytes arriving before this are lost.
    std::optional<std::chrono::steady_clock::time_point> deaf_until_;

    std::unique_ptr<WriteSession> write_;
    std::unique_ptr<ReadStream> read_;
};

}  // namespace esp32sim
