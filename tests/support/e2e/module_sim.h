#pragma once
// One esp32sim process for end-to-end tests: a flash file in a private temporary folder, the
// module started in its ROM loader on a pseudo-terminal, ended (SIGTERM, then SIGKILL) on every
// path. The built updater runs against it in FTDI mode.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sim_launcher.h"
#include "e2e/subprocess.h"
#include "support/temp_dir.h"

namespace e2e {

namespace fs = std::filesystem;

constexpr std::size_t MiB = 1024 * 1024;

inline std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool all_bytes(const std::vector<std::uint8_t>& data, std::size_t from, std::size_t to,
                      std::uint8_t value) {
    for (std::size_t i = from; i < to; ++i) {
        if (data.at(i) != value)
            return false;
    }
    return true;
}

// Base64 written here rather than taken from the product, so that tests of backups and restores
// do not check the product's encoder against itself.
inline std::string base64(const std::vector<std::uint8_t>& data) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16;
        if (i + 1 < data.size())
            group |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (i + 2 < data.size())
            group |= data[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < data.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

inline std::size_t flash_bytes_of(const std::string& size_text) {
    return static_cast<std::size_t>(std::stoul(size_text)) * MiB;
}

class ModuleSim {
  public:
    // `fill` is the flash file's initial byte (0x00 by default, so that erased areas show);
    // `extra` are further esp32sim options (--mac, --fault, --log, --bridge, --boot app, ...).
    explicit ModuleSim(const std::string& flash_size = "4MB", std::vector<std::string> extra = {},
                       std::uint8_t fill = 0x00)
        : flash_(dir_ / "flash.bin") {
        std::ofstream(flash_, std::ios::binary)
            << std::string(flash_bytes_of(flash_size), static_cast<char>(fill));

        std::vector<std::string> args = {"--flash", flash_.string(), "--flash-size", flash_size};
        // The module starts in its ROM loader unless `extra` names another --boot state.
        if (std::find(extra.begin(), extra.end(), "--boot") == extra.end())
            args.insert(args.end(), {"--boot", "download"});
        args.insert(args.end(), extra.begin(), extra.end());
        process_.emplace(args, dir_.path());
        port_ = process_->read_port(std::chrono::seconds(5));
    }

    ModuleSim(const ModuleSim&) = delete;
    ModuleSim& operator=(const ModuleSim&) = delete;

    // Ends the simulator; the flash file is complete afterwards.
    void stop() { process_->stop(); }

    // Puts the module back into its ROM loader, as a reset with the boot pin held low would
    // (a pseudo-terminal has no modem lines, so a run's own reset cannot reach it).
    void reset_to_loader() const {
        process_->signal(SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    const std::string& port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    const fs::path& dir() const { return dir_.path(); }
    const fs::path& flash_path() const { return flash_; }
    std::vector<std::uint8_t> flash() const { return read_file(flash_); }
    std::string sim_output() const { return process_->output(); }

    // Runs the built updater in FTDI mode on this module's port.
    Outcome updater(std::vector<std::string> args,
                    std::chrono::seconds deadline_after = std::chrono::seconds(20)) const {
        args.insert(args.begin(), {"--ftdi", "-p", port_});
        return run_updater(args, {}, deadline_after);
    }

  private:
    // Declared before the process, so that the process ends before its folder goes.
    testing_support::TempDir dir_{"updater-e2e"};
    fs::path flash_;
    std::optional<SimLauncher> process_;
    std::string port_;
};

}  // namespace e2e
