#pragma once
// What the programmer needs from the flasher library: a loader connected to a module (the ROM
// loader or the flasher stub), with the operations it offers. The real implementation speaks
// the ESP32 serial protocol over a serial::Port; tests may hand the programmer a fake.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors.h"

namespace esp {

using Bytes = std::vector<std::uint8_t>;

// Every failure of the flasher library.
class FlasherError : public updater::Failure {
public:
    using updater::Failure::Failure;
};

// Contents that do not fit the flash size; callers tell this apart from every other failure.
class FlashSizeError : public FlasherError {
public:
    using FlasherError::FlasherError;
};

// The module answered, but with an error status, or it is no module this tool supports.
class ModuleError : public FlasherError {
public:
    using FlasherError::FlasherError;
};

// The flash does not hold what was written or erased (digest or blank check failed).
class FlashVerifyError : public FlasherError {
public:
    using FlasherError::FlasherError;
};

// Progress text such as "Writing at 0x00010000... (12 %)".
using ProgressFn = std::function<void(const std::string&)>;
// Bytes read so far and the total.
using ReadProgressFn = std::function<void(std::size_t, std::size_t)>;
// Summary lines appended in the order in which things happen (optional reporting hook).
using ResultLog = std::vector<std::string>;

// A status line for front ends that show one (optional reporting hook).
class StatusLabel {
public:
    virtual ~StatusLabel() = default;
    virtual void setText(const std::string& text) = 0;
};

// Options record of a flasher call.
struct Args {
    std::string flash_size = "detect";  // "detect", or a size text such as "4MB"
    std::string flash_mode = "dio";
    std::string flash_freq = "80m";
    bool compress = true;
    bool verify = false;
    bool no_stub = false;
    // For a write: the offset and the contents (the caller keeps the bytes alive).
    std::optional<std::pair<std::uint32_t, std::span<const std::uint8_t>>> addr_filename;
    bool encrypt = false;
    bool erase_all = false;
};

// Reporting arguments of a write; each is optional and nothing depends on them.
struct WriteReport {
    StatusLabel* ui_label = nullptr;
    std::string file_name;
    ResultLog* result_log = nullptr;
    std::string partition;
    ProgressFn progress;
};

enum class ConnectMode { DefaultReset, NoReset };

class Loader {
public:
    virtual ~Loader() = default;

    // Switches module and host port to `baud`.
    virtual void change_baud(std::uint32_t baud, ResultLog* result_log) = 0;
    // Exactly `length` bytes from `offset`, checked against the module's MD5.
    virtual Bytes read_flash(std::uint32_t offset, std::uint32_t length,
                             const ReadProgressFn& progress, ResultLog* result_log,
                             const std::string& partition) = 0;
    // Offset and length are multiples of 4096.
    virtual void erase_region(std::uint32_t offset, std::uint32_t length,
                              const ProgressFn& progress) = 0;
    virtual void erase_flash() = 0;
    // "4MB", "8MB", ... from the SPI flash id.
    virtual std::string detect_flash_size() = 0;
    // Writes args.addr_filename; throws FlashSizeError when it does not fit args.flash_size.
    virtual void write_flash(const Args& args, const WriteReport& report) = 0;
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
