#include "sim_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace esp_e2e {
namespace {

// The first line of the child's output, or "" after `timeout`.
std::string read_first_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char c;
        if (::read(fd, &c, 1) != 1) {
            break;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
    return "";
}

}  // namespace

Sim::Sim(std::vector<std::string> args, const std::string& flash_size) {
    std::string pattern = (std::filesystem::temp_directory_path() / "esp-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
    std::vector<std::string> argv = {ESP32SIM_BINARY, "--flash", dir_ + "/flash.bin",
                                     "--flash-size", flash_size};
    argv.insert(argv.end(), args.begin(), args.end());
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipefd[1], STDOUT_FILENO);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        std::vector<char*> cargs;
        for (auto& a : argv) {
            cargs.push_back(a.data());
        }
        cargs.push_back(nullptr);
        ::execv(cargs[0], cargs.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    out_ = pipefd[0];
    const std::string line = read_first_line(out_, std::chrono::seconds(10));
    const std::string prefix = "port: ";
    if (line.rfind(prefix, 0) != 0) {
        stop();
        throw std::runtime_error("esp32sim did not print its port line: '" + line + "'");
    }
    port_ = line.substr(prefix.size());
    if (port_.find(':') != std::string::npos && port_.find("://") == std::string::npos) {
        port_ = "rfc2217://" + port_;
    }
}

Sim::~Sim() {
    stop();
}

void Sim::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 50 && !ended; ++i) {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

std::vector<std::uint8_t> Sim::flash() const {
    std::ifstream in(dir_ + "/flash.bin", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void Sim::write_flash_file(const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(dir_ + "/flash.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void Sim::signal(int sig) const {
    ::kill(pid_, sig);
}

int free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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
