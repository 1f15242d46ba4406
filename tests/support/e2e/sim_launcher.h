#pragma once
// Starting and ending the esp32sim binary, for every end-to-end suite. Its standard output and
// error go to files (a pipe nobody reads would block it), read back line by line; every wait has a
// deadline, and the process is ended (SIGTERM, then SIGKILL) and reaped on every path.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/subprocess.h"
#include "support/temp_dir.h"

namespace e2e {

class SimLauncher {
  public:
    // Runs esp32sim with `args`. Its output goes to "sim.out" and "sim.err" in `folder`, or in a
    // folder of its own when `folder` is empty.
    explicit SimLauncher(const std::vector<std::string>& args,
                         const std::filesystem::path& folder = {}) {
        if (folder.empty())
            own_folder_.emplace("esp32sim-run");
        const std::filesystem::path& into = folder.empty() ? own_folder_->path() : folder;
        out_ = into / "sim.out";
        err_ = into / "sim.err";
        std::vector<std::string> argv = {ESP32SIM_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = spawn_to_files(argv, out_.string(), err_.string());
    }
    ~SimLauncher() { stop(); }
    SimLauncher(const SimLauncher&) = delete;
    SimLauncher& operator=(const SimLauncher&) = delete;

    pid_t pid() const { return pid_; }

    // The next whole line of its standard output, or "" when none comes within `timeout` or the
    // process ended without writing one.
    std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const bool ended = !running();  // checked before reading, so no last line is lost
            pending_ += unread_output();
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            if (ended || std::chrono::steady_clock::now() >= deadline)
                return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The port its first line announces ("port: <port>"), or "" when that line does not come.
    std::string read_port(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const std::string line = read_line(timeout);
        const std::string prefix = "port: ";
        return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "";
    }

    std::string output() const { return text_of(out_); }
    std::string errors() const { return text_of(err_); }

    void signal(int sig) const {
        if (pid_ != 0)
            ::kill(pid_, sig);
    }

    // Its exit status (128 + the signal when a signal ended it), or nullopt when it is still
    // running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    // Ends the process: SIGTERM, `grace` to exit (it writes its flash file out), then SIGKILL.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3)) {
        if (pid_ == 0)
            return;
        ::kill(pid_, SIGTERM);
        if (!wait_exit(grace)) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            record(status);
        }
    }

  private:
    static std::string text_of(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Reaps the process once it has ended; true while it runs.
    bool running() {
        if (pid_ == 0)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return true;
        record(status);
        return false;
    }

    void record(int status) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = 0;
    }

    // What its standard output holds beyond what was read before.
    std::string unread_output() {
        std::ifstream in(out_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(read_bytes_));
        std::string more{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        read_bytes_ += more.size();
        return more;
    }

    std::optional<testing_support::TempDir> own_folder_;
    std::filesystem::path out_, err_;
    pid_t pid_ = 0;
    std::optional<int> status_;
    std::string pending_;
    std::size_t read_bytes_ = 0;
};

}  // namespace e2e
