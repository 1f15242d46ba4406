#pragma once
// What the programmer needs from the flasher library: a loader connected to a module (the ROM
// loader or the flasher stub), with the operations it offers. The real implementation speaks
// the ESP32 serial protocol over a serial::Port; tests may hand the programmer a fake.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/reporter.h"
#include "esp/flasher_errors.h"

namespace esp {

class SharedDeflate;

using Bytes = std::vector<std::uint8_t>;

// Options record of a flasher call.
struct Args {
    std::optional<std::uint32_t> flash_size;  // in bytes; none: the size the module reports
    std::string flash_mode = "dio";
    std::string flash_freq = "80m";
    bool compress = true;
    // For a write: the offset and the contents (the caller keeps the bytes alive).
    std::optional<std::pair<std::uint32_t, std::span<const std::uint8_t>>> addr_filename;
    bool encrypt = false;
    // What the write is for, as reported and named in messages: the partition name, or the
    // address as 0x%08x; and the file the contents came from (may be empty).
    std::string target;
    std::string file_name;
    // Where a compressed write takes its blocks when other writes of the same bytes (to other
    // modules of the process) compress them too; null: the write compresses them itself.
    SharedDeflate* shared_deflate = nullptr;
};

enum class ConnectMode { DefaultReset, NoReset };

class Loader {
  public:
    virtual ~Loader() = default;

    // Switches module and host port to `baud`.
    virtual void change_baud(std::uint32_t baud) = 0;
    // Switches to `baud` and proves the link there with an exchange of some KiB each way, every
    // reply checked; throws FlasherError naming what went wrong when the link does not carry it.
    // (Default, for loaders that cannot do better: the switch and one chip question.)
    virtual void change_baud_and_prove(std::uint32_t baud) {
        change_baud(baud);
        get_chip_description();
    }
    // Exactly `length` bytes from `offset`, checked against the module's MD5. Reported as a
    // Read of `target` (a partition name or the address as 0x%08x).
    virtual Bytes read_flash(std::uint32_t offset, std::uint32_t length,
                             updater::Reporter& reporter, std::string_view target) = 0;
    // Offset and length are multiples of 4096. Reported as an Erase of `target`.
    virtual void erase_region(std::uint32_t offset, std::uint32_t length,
                              updater::Reporter& reporter, std::string_view target) = 0;
    virtual void erase_flash() = 0;
    // The flash size in bytes from the SPI flash id (4 MiB where the id is unknown).
    virtual std::uint32_t detect_flash_size() = 0;
    // Writes args.addr_filename; throws FlashSizeError when it does not fit args.flash_size.
    // Each region sent is reported as a Write of args.target, and its check as a Verify.
    virtual void write_flash(const Args& args, updater::Reporter& reporter) = 0;
    // "ESP32-D0WD-V3 (revision v3.0)"
    virtual std::string get_chip_description() = 0;
    // The Wi-Fi MAC from efuse.
    virtual std::array<std::uint8_t, 6> read_mac() = 0;
    // The module leaves the loader and starts its firmware.
    virtual void hard_reset() = 0;
    // Closes the port.
    virtual void disconnect() = 0;
};

}  // namespace esp
