// Jobs run through the engine as a request of the page's own: the command's registry entry
// binds the job's options (name and value, no parser) and checks them as it does for the command
// line, and the engine runs it with --json events, which are read back line by line from the
// job's console. What the run writes for a person is not kept, since it may show the secrets
// the events mask; nothing is drawn for a terminal.
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/console.h"
#include "common/errors.h"
#include "engine/command_registry.h"
#include "engine/commands/settings_commands.h"
#include "engine/run_steps.h"
#include "engine/runner.h"
#include "serial/port_list.h"
#include "web/job_executor.h"
#include "web/request_binder.h"

namespace updater::web {

namespace {

// Cuts what is written into lines and hands each line, read as JSON, to the sink.
class EventLines : public std::streambuf {
  public:
    explicit EventLines(const EventSink& sink) : sink_(sink) {}
    ~EventLines() override { flush_line(); }

  protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) {
            return traits_type::not_eof(c);
        }
        if (c == '\n') {
            flush_line();
        } else {
            line_.push_back(static_cast<char>(c));
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) {
            overflow(static_cast<unsigned char>(s[i]));
        }
        return n;
    }

  private:
    void flush_line() {
        if (line_.empty()) {
            return;
        }
        auto event = nlohmann::ordered_json::parse(line_, nullptr, false);
        line_.clear();
        if (!event.is_discarded() && event.is_object()) {
            sink_(event);
        }
    }

    const EventSink& sink_;
    std::string line_;
};

// Text for a person: dropped.
class Discard : public std::streambuf {
  protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class DroppedLines final : public LineSink {
  public:
    void line(std::string_view) override {}
};

// A run on several modules as the page sees it: through its events alone.
class NoModuleView final : public ModuleView {
  public:
    std::size_t add(const std::string&, std::optional<std::string>) override { return count_++; }
    void start() override {}
    void stop() override {}
    LineSink& out(std::size_t) override { return dropped_; }
    LineSink& err(std::size_t) override { return dropped_; }
    Reporter& reporter(std::size_t) override { return null_reporter(); }
    void set_mac(std::size_t, const std::string&) override {}
    void set_activity(std::size_t, const std::string&) override {}
    void set_result(std::size_t, bool, const std::string&) override {}

  private:
    std::size_t count_ = 0;
    DroppedLines dropped_;
};

Presentation page_presentation() {
    Presentation presentation;
    presentation.modules = [](Console&, const CommandLine&, bool) {
        return std::make_unique<NoModuleView>();
    };
    return presentation;
}

// The command a job names: one of the registry's, or the page's settings job.
const CommandEntry* job_command(const std::string& name) {
    if (name == settings_entry().name) {
        return &settings_entry();
    }
    return find_command(name);
}

// The job as the engine's request, its options bound and checked by the command's own entry.
CommandLine job_request(const JobRequest& job) {
    CommandLine request;
    request.json = true;
    request.command = job_command(job.command);
    if (request.command == nullptr) {
        throw InputError("Unknown job " + job.command);
    }
    const CommandEntry& command = *request.command;
    if (job.ports.size() == 1) {
        request.port = job.ports.front();
    } else {
        request.ports = job.ports;
    }
    request.ftdi = job.mode == "ftdi";
    request.pic = job.mode == "pic";
    request.record = job.record;
    request.speed = job.speed;
    request.options = command.make_options();
    RequestBinder binder(job.options);
    if (command.bind) {
        command.bind(binder, request.options);
    }
    binder.check_all_bound(command.name);
    return request;
}

// The checks of the command line that a job's request can fail: the command's own, and the
// speed. The page names its ports itself; ESPPORT and ESPBAUD of the server's environment
// choose nothing.
void check_job_request(CommandLine& request) {
    const CommandEntry& command = *request.command;
    if (command.check_early) {
        command.check_early(request.options);
    }
    if (command.facts.needs_device && !request.port && request.ports.empty()) {
        throw InputError("The port must be specified when using " + command.name);
    }
    if (request.speed && (*request.speed < MIN_SPEED || *request.speed > MAX_SPEED)) {
        throw InputError(fmt::format("Invalid speed {}: the module's UART runs at {} to {} baud",
                                     *request.speed, MIN_SPEED, MAX_SPEED));
    }
    if (command.facts.needs_device && !request.speed) {
        request.speed = FAST_BAUD_RATE;
    }
    if (command.check) {
        command.check(request.options);
    }
}

class EngineExecutor final : public JobExecutor {
  public:
    int run(const JobRequest& job, const EventSink& sink) override {
        EventLines lines(sink);
        Discard discard;
        std::ostream out(&lines);
        std::ostream err(&discard);
        Console console(out, err);
        SystemPortEnumerator ports;
        EngineContext context{console, ports, real_programmer_factory(console), nullptr,
                              page_presentation()};
        RequestSource source;
        source.json = true;
        source.several = job.ports.size() > 1;
        source.read = [&job]() -> std::variant<CommandLine, FrontEndExit> {
            try {
                return job_request(job);
            } catch (const InputError& e) {
                return FrontEndExit{run_steps::kInputError, e.what(), job.command};
            }
        };
        source.complete = check_job_request;
        const int status = run_request(source, context);
        out.flush();
        return status;
    }
};

}  // namespace

std::unique_ptr<JobExecutor> make_engine_executor() {
    return std::make_unique<EngineExecutor>();
}

}  // namespace updater::web
