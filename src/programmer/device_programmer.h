#pragma once
// DeviceProgrammer: the one object through which a run talks to one module. It owns the
// connection, the link-speed policy and the remembered flash size, and offers flash read, write
// and erase with their chunking and retries; each reports through the run's reporter.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "common/console.h"
#include "common/reporter.h"
#include "esp/connect.h"
#include "esp/loader.h"
#include "programmer/link_speed.h"
#include "programmer/partitions.h"

namespace updater {

class SharedPackageWork;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t DEFAULT_BAUD_RATE = 115200;
constexpr std::uint32_t MAXPICREAD_BAUD_RATE = 230400;
constexpr std::uint32_t FAST_BAUD_RATE = 921600;
constexpr std::uint32_t MAX_SECTION_SIZE = 3670016;  // most one flasher erase call covers
constexpr std::uint32_t ERASE_UNIT = 4096;

// The outside world of the programmer: how it reaches a module and a bridge, and how it waits.
// The defaults are the real flasher library, the real bridge library and the real clock; tests
// hand in fakes.
struct ProgrammerSeams {
    std::function<std::unique_ptr<esp::RomLoader>(const std::string& port, std::uint32_t baud,
                                                  esp::ConnectMode mode, Console& console)>
        detect_chip;
    std::function<std::unique_ptr<esp::Loader>(const std::string& port, std::uint32_t baud,
                                               Console& console)>
        attach_running_stub;
    std::function<std::unique_ptr<bridge::Bridge>(const std::string& port)> make_bridge;
    std::function<void(std::chrono::milliseconds)> sleep;

    static ProgrammerSeams real();
};

// How the module is wired to the host: its UART through an FTDI adapter, or through the bridge
// controller, which puts the module into its loader before the connection.
enum class LinkMode { Ftdi, Bridge };

// What a run asks of its connection to the module.
struct ProgrammerOptions {
    std::string port;
    std::uint32_t speed = DEFAULT_BAUD_RATE;
    LinkMode mode = LinkMode::Ftdi;
    bool continuation = false;  // attach to the stub an earlier run left running
    bool debug = false;
    bool reset = false;  // from the command line; the connection resets the module anyway
    // -s auto: the ladder to climb down after the stub runs (`speed` is then its top, as
    // asked for); none: the link runs at `speed`.
    std::optional<AutoSpeed> auto_speed;
    // Where this programmer prints; null: the console its factory was made with. Each module of
    // a run on several ports prints through its own.
    Console* console = nullptr;
};

class DeviceProgrammer {
  public:
    // Connects (see the .cpp for the sequence). `console` receives everything the programmer
    // and the flasher library print; it must outlive the programmer.
    DeviceProgrammer(Console& console, const ProgrammerOptions& options,
                     ProgrammerSeams seams = ProgrammerSeams::real());
    ~DeviceProgrammer();
    DeviceProgrammer(const DeviceProgrammer&) = delete;
    DeviceProgrammer& operator=(const DeviceProgrammer&) = delete;

    bool is_ulvaro() const { return ulvaro_; }
    // Where every flash read, write and erase reports; null_reporter() until set. The
    // reporter must outlive its use by the programmer.
    void set_reporter(Reporter& reporter) { reporter_ = &reporter; }
    Reporter& reporter() const { return *reporter_; }
    std::uint32_t get_baudrate(bool read = false) const;
    void set_baudrate(bool read = false);

    // Exactly `size` bytes from `offset`, at the read speed.
    Bytes read(std::uint32_t offset, std::uint32_t size);
    // The flasher library's read as it is, at whatever speed the link runs (the copy backup
    // switches to the read speed itself).
    Bytes read_flash(std::uint32_t offset, std::uint32_t size);

    // The run's partition table: the built-in rows until a package this run flashes adds or
    // moves entries. It belongs to this run alone; other runs keep their own.
    PartitionTable& partitions() { return partitions_; }
    const PartitionTable& partitions() const { return partitions_; }

    // Where a package is read and prepared once for every run of the process that flashes it;
    // null (the default) when this run prepares its package itself. Must outlive the run.
    void set_shared_work(SharedPackageWork* work) { shared_work_ = work; }
    SharedPackageWork* shared_work() const { return shared_work_; }
    // Where writes take their compressed blocks when other runs of the process write the same
    // bytes; null (the default): each write compresses its own. Must outlive the run.
    void set_shared_deflate(esp::SharedDeflate* deflate) { shared_deflate_ = deflate; }

    bool check_partition(const std::string& name) const;
    std::string partition_name(std::uint32_t offset) const;
    // What an operation at `offset` is reported on: the partition that starts there, else the
    // address as 0x%08x.
    std::string target_of(std::uint32_t offset) const;

    // The module's flash size in bytes, detected on first use and remembered.
    std::uint32_t flash_size();

    // `report_result`: the erase is a result of the command of its own (a Result note).
    void erase(std::uint32_t offset, std::uint32_t section_size, bool report_result = false);
    void erase_all();

    struct WriteOptions {
        bool compress = true;
        std::string file_name;
    };
    // Fails as write() would for contents of `size` bytes at `offset` that do not fit the flash,
    // without touching the module: for callers that must know before they journal the write.
    void require_write_fits(std::uint32_t offset, std::uint64_t size);
    // Writes the contents unchanged at `offset`: three attempts, the does-not-fit failure at once.
    void write(std::uint32_t offset, std::span<const std::uint8_t> contents,
               const WriteOptions& options);
    void write(std::uint32_t offset, std::span<const std::uint8_t> contents) {
        write(offset, contents, WriteOptions{});
    }

    void erase_fs();

    // The chip description, asked twice at most.
    std::string get_chip_id();
    std::array<std::uint8_t, 6> read_mac();

    void reset_vorlix_module();
    void exit_vorlix_programming_mode(bool reset = true);
    void enter_vorlix_programming_mode();

    // True once the run has asked the module to erase or write any of its flash.
    bool changed_flash() const { return changed_flash_; }

    // State the operations of other modules use.
    bool debug() const { return debug_; }
    Console& console() { return console_; }
    const std::string& esp_port() const { return esp_port_; }
    std::uint32_t baudrate() const { return baudrate_; }
    std::uint32_t current_baudrate() const { return current_baudrate_; }
    // -s auto: the speed the link settled on (its full speed from then on); nothing otherwise.
    std::optional<std::uint32_t> chosen_speed() const {
        return auto_ ? std::optional(baudrate_) : std::nullopt;
    }
    // Fails, naming `area`, when [offset, offset + size) runs past the module's flash.
    void require_on_flash(std::uint32_t offset, std::uint64_t size, const std::string& area);
    // -d line.
    void debug_line(const std::string& text) { console_.print_debug(text, debug_); }

    // The command this run serves ("wifi", "cb"), as other runs that wait for it name it.
    void set_command_name(std::string name) { command_name_ = std::move(name); }
    const std::string& command_name() const { return command_name_; }
    // What a layer above keeps for exactly as long as the run: the configuration-block journal
    // holds its module lock here, so that the run finds it again and never waits for itself.
    std::shared_ptr<void>& run_hold() { return run_hold_; }

  private:
    esp::Loader& loader();
    // Bridge, ROM loader, stub: the connection at 115200. False when nothing could reset the
    // module on the way (no modem lines and no bridge).
    bool connect_to_stub();
    // -s auto: climbs down the ladder from rung `from` until a speed proves itself; each speed
    // that fails gets the module back (reset, sync, stub) before the next is tried.
    void choose_speed(std::size_t from);
    // -s auto, mid-write: `failure` ended every attempt at the current speed; one rung down.
    void step_down(const Failure& failure);
    void settle_at(std::uint32_t baud);

    Console& console_;
    ProgrammerSeams seams_;
    std::string esp_port_;
    std::unique_ptr<esp::Loader> esp_;
    std::uint32_t baudrate_;
    std::uint32_t current_baudrate_;
    bool ulvaro_;
    bool debug_;
    bool bridge_detected_ = false;
    std::optional<AutoSpeed> auto_;
    Reporter* reporter_ = &null_reporter();
    std::optional<std::uint32_t> flash_size_;  // bytes, once detected
    bool changed_flash_ = false;
    PartitionTable partitions_;
    SharedPackageWork* shared_work_ = nullptr;
    esp::SharedDeflate* shared_deflate_ = nullptr;
    std::string command_name_;
    // Last member: released first, while the connection still exists.
    std::shared_ptr<void> run_hold_;
};

// COM ports are lower-cased ("COM12" -> "com12"); every other name is used unchanged.
std::string normalise_port_name(const std::string& port);

}  // namespace updater
