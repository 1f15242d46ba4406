// Jobs run through the command runner, exactly as a command line with --json would: the runner
// gets the request as its arguments and a console of its own, whose standard output (the event
// lines) is read back line by line; what it writes for a person is not kept, since it may show
// the secrets the events mask.
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "cli/port_list.h"
#include "cli/runner.h"
#include "common/console.h"
#include "web/job_executor.h"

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

std::string joined(const std::vector<std::string>& ports) {
    std::string text;
    for (const std::string& port : ports) {
        text += (text.empty() ? "" : ",") + port;
    }
    return text;
}

class EngineExecutor final : public JobExecutor {
  public:
    int run(const JobRequest& request, const EventSink& sink) override {
        std::vector<std::string> args = {"--json"};
        if (!request.ports.empty()) {
            args.push_back("--port=" + joined(request.ports));
        }
        if (request.speed) {
            args.push_back("--speed=" + std::to_string(*request.speed));
        }
        if (request.mode == "ftdi") {
            args.push_back("--ftdi");
        } else if (request.mode == "pic") {
            args.push_back("--pic");
        }
        if (request.record) {
            args.push_back("--record=" + *request.record);
        }
        args.push_back(request.command);
        args.insert(args.end(), request.options.begin(), request.options.end());

        EventLines lines(sink);
        Discard discard;
        std::ostream out(&lines);
        std::ostream err(&discard);
        Console console(out, err);
        SystemPortEnumerator ports;
        // The job names its port and speed itself: ESPPORT and ESPBAUD of the server's
        // environment must not choose them.
        RunnerContext context{console,
                              [](const std::string&) { return std::optional<std::string>{}; },
                              ports, real_programmer_factory(console)};
        const int status = run(args, context);
        out.flush();
        return status;
    }

  private:
    static int run(const std::vector<std::string>& args, RunnerContext& context) {
        return updater::run(args, context);
    }
};

}  // namespace

std::unique_ptr<JobExecutor> make_engine_executor() {
    return std::make_unique<EngineExecutor>();
}

}  // namespace updater::web
