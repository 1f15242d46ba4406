#pragma once
// esp32sim for the flasher library's tests, in its own temporary directory: started with a flash
// file, its "port:" line read with a deadline, ended and cleaned up on every path.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "e2e/sim_launcher.h"
#include "support/temp_dir.h"

namespace esp_e2e {

class Sim {
  public:
    // Extra command-line arguments after --flash/--flash-size.
    explicit Sim(std::vector<std::string> args = {}, const std::string& flash_size = "4MB");
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // What the client opens: the pty path or "rfc2217://127.0.0.1:N".
    const std::string& port() const { return port_; }
    std::string dir() const { return dir_.path().string(); }
    std::vector<std::uint8_t> flash() const;
    void write_flash_file(const std::vector<std::uint8_t>& bytes) const;
    void signal(int sig) const { process_->signal(sig); }

  private:
    // Declared before the process, so that the process ends before its folder goes.
    testing_support::TempDir dir_{"esp-e2e"};
    std::optional<e2e::SimLauncher> process_;
    std::string port_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

}  // namespace esp_e2e
