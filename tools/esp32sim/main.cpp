// esp32sim: a virtual ESP32 module for tests, demonstrations and benchmarks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "options.h"
#include "pty_front_end.h"
#include "rfc2217_front_end.h"
#include "slow_flash.h"

namespace {

// Signals only write a byte here; the loop does the work.
int signal_pipe[2] = {-1, -1};

// The last log line before EXIT: bytes each way, their bit times, the flash's busy time and
// the ideal timeline (what the exchange needs at least), times in microseconds.
std::string stats_line(const esp32sim::LinkStats& s) {
    auto us = [](std::chrono::nanoseconds t) {
        return static_cast<unsigned long long>(t.count() / 1000);
    };
    // Large enough for the labels and five numbers of 20 digits, about 155 characters with the
    // terminator.
    char text[200];
    std::snprintf(text, sizeof text,
                  "STATS from_host=%llu to_host=%llu line_us=%llu flash_us=%llu ideal_us=%llu",
                  static_cast<unsigned long long>(s.bytes_from_host),
                  static_cast<unsigned long long>(s.bytes_to_host), us(s.line_time),
                  us(s.flash_time), us(s.ideal_time));
    return text;
}

// Restricted to write(), which is async-signal-safe. errno is restored because the signal may land
// between a failed call and the check of its error in the interrupted code.
extern "C" void on_signal(int sig) {
    int saved = errno;
    char c = sig == SIGUSR1 ? 'U' : 'T';
    [[maybe_unused]] auto n = ::write(signal_pipe[1], &c, 1);
    errno = saved;
}

void install_signals() {
    // Non-blocking at both ends: a full pipe cannot hang the handler, and the read loop in run()
    // ends once the pipe is empty.
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("cannot create the signal pipe");
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGUSR1, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

void announce(const std::string& name) {
    std::printf("port: %s\n", name.c_str());
    // Stdout is fully buffered when it is a pipe, so without the flush a parent process waiting
    // for the port line would not see it.
    std::fflush(stdout);
}

// A pseudo-terminal carries no DTR/RTS, so nothing a client does resets the module, as on a board
// without an auto-reset circuit: said once at start, on standard error, so that the first
// "Invalid reply to SYNC" of a second command does not come as a surprise.
void explain_pty_resets(bool boot_download) {
    std::fprintf(stderr,
                 "esp32sim: a pseudo-terminal has no reset lines (DTR/RTS), like a board without "
                 "an auto-reset circuit: %s Before each new command reset it into its loader with "
                 "`kill -USR1 %ld` (as holding BOOT and pressing EN would), or serve it with "
                 "--rfc2217 HOST:PORT, whose modelled reset lines `updater --ftdi` drives.\n",
                 boot_download ? "the module is in its ROM loader for one command only."
                               : "the module runs its application.",
                 static_cast<long>(::getpid()));
}

int run(const esp32sim::SimOptions& o) {
    using namespace esp32sim;
    install_signals();
    std::unique_ptr<NorFlash> flash = o.flash_file
                                          ? std::make_unique<NorFlash>(*o.flash_file, o.flash_size)
                                          : std::make_unique<NorFlash>(o.flash_size);
    flash->seed_power_cuts(o.power_cut_seed);
    CommandLog log = o.log_file ? CommandLog(*o.log_file) : CommandLog();
    FaultPlan faults(o.faults);

    std::unique_ptr<FrontEnd> front;
    if (o.rfc2217) {
        front = std::make_unique<Rfc2217FrontEnd>(*o.rfc2217);
    } else {
        std::optional<std::filesystem::path> link;
        if (o.link) {
            link = *o.link;
        }
        front = std::make_unique<PtyFrontEnd>(link, announce);
    }

    SessionOptions so;
    so.real_timing = o.real_timing;
    so.bridge = o.bridge;
    if (o.adapter || o.max_baud || o.worsen_after > 0) {
        so.adapter =
            AdapterLine(o.adapter ? std::optional(adapter_model(*o.adapter)) : std::nullopt,
                        o.max_baud, o.worsen_after);
    }
    Session session(*front, so);
    ModuleOptions mo;
    mo.mac = o.mac;
    mo.real_timing = o.real_timing;
    if (o.slow_flash) {
        mo.timing = slow_flash_timing();
    }
    mo.refuses_block_after_output = o.stub_version < TRAILER_BLOCK_FIX;
    Module module(*flash, session, faults, log, mo);
    session.attach(module);
    module.boot(o.boot_download);
    // The bridge's own commands reset the module; over RFC 2217 the client's lines do.
    if (!o.rfc2217 && !o.bridge) {
        explain_pty_resets(o.boot_download);
    }
    // Announced once the chip has booted: its boot text is already waiting on the port.
    announce(front->name());

    std::vector<pollfd> fds;
    while (true) {
        fds.clear();
        fds.push_back({signal_pipe[0], POLLIN, 0});
        front->add_poll_fds(fds);
        int timeout = -1;
        if (auto due = session.next_deadline()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *due - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) {
            throw std::runtime_error("poll failed");
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            char c = 0;
            while (::read(signal_pipe[0], &c, 1) == 1) {
                if (c == 'T') {
                    log.line(stats_line(module.busy_clock().stats()));
                    log.line("EXIT");
                    flash->sync();
                    return 0;
                }
                log.line("SIGUSR1");
                session.reset_into_rom();
            }
        }
        if (n > 0) {
            front->service(fds, 1, session);
        }
        session.tick();
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = esp32sim::parse_command_line(argc, argv);
    // When parsing has already settled the exit status, nothing is opened or created.
    if (parsed.exit_status) {
        return *parsed.exit_status;
    }
    try {
        return run(parsed.options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "esp32sim: %s\n", e.what());
        return 1;
    }
}
