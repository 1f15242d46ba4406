/*
 * Starts esp32sim on a flash file in a temporary directory and gives tests the address to connect
 * to. The constructor waits up to 10 s for the port line and throws without one, so a finished Sim
 * can be opened at once. The flash contents are read and replaced through the file, past the
 * protocol, which checks the library's writes independently of its reads.
 */
#include "sim_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace esp_e2e {

Sim::Sim(std::vector<std::string> args, const std::string& flash_size) {
    std::vector<std::string> argv = {"--flash", (dir_ / "flash.bin").string(), "--flash-size",
                                     flash_size};
    // The tests check the MAC they read: give the one the simulator uses without a flash file,
    // unless a test names its own.
    if (std::find(args.begin(), args.end(), "--mac") == args.end()) {
        argv.insert(argv.end(), {"--mac", "24:0A:C4:00:00:01"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    process_.emplace(argv, dir_.path());
    port_ = process_->read_port(std::chrono::seconds(10));
    if (port_.empty()) {
        process_->stop();
        throw std::runtime_error("esp32sim did not print its port line: '" + process_->output() +
                                 "' " + process_->errors());
    }
    if (port_.find(':') != std::string::npos && port_.find("://") == std::string::npos) {
        port_ = "rfc2217://" + port_;
    }
}

std::vector<std::uint8_t> Sim::flash() const {
    std::ifstream in(dir_ / "flash.bin", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void Sim::write_flash_file(const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(dir_ / "flash.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

int free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes bind pick a free one; getsockname then reads it, before close
    // gives it up.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace esp_e2e
