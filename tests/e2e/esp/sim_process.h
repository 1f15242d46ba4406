#pragma once
// esp32sim as a child process in its own temporary directory: started with a flash file, its
// "port:" line read with a deadline, killed and cleaned up on every path.
#include <chrono>
#include <string>
#include <vector>

namespace esp_e2e {

class Sim {
  public:
    // Extra command-line arguments after --flash/--flash-size.
    explicit Sim(std::vector<std::string> args = {}, const std::string& flash_size = "4MB");
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // What the client opens: the pty path or "rfc2217://127.0.0.1:N".
    const std::string& port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::vector<std::uint8_t> flash() const;
    void write_flash_file(const std::vector<std::uint8_t>& bytes) const;
    void signal(int sig) const;

  private:
    void stop();

    std::string dir_;
    std::string port_;
    int pid_ = -1;
    int out_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

}  // namespace esp_e2e
