#pragma once
// The one seam between the page's server and the engine that runs commands on modules: a job is
// started from a plain request and reports the --json events of its run, one object at a time.
// Every job runs the same engine, handlers, journal and checks as the command line does.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace updater::web {

// One of a command's own options: its long name as the command's registry entry declares it
// ("--ssid") and its value, absent for a flag. The value is never read as an option.
struct JobOption {
    std::string name;
    std::optional<std::string> value = {};
    friend bool operator==(const JobOption&, const JobOption&) = default;
};

struct JobRequest {
    std::string command = {};
    // The command's own options, in order.
    std::vector<JobOption> options = {};
    // Empty for a command that needs no module (list); several for a production run.
    std::vector<std::string> ports = {};
    std::string mode = "auto";  // "auto" (from the port's USB identity), "ftdi" or "pic"
    std::optional<std::uint32_t> speed = {};
    std::optional<std::string> record = {};  // the production log, as --record appends it
};

// Receives each event of the run as it is written, from the job's own thread.
using EventSink = std::function<void(const nlohmann::ordered_json& event)>;

class JobExecutor {
  public:
    virtual ~JobExecutor() = default;
    // Runs the job to its end and returns the exit status the command line would end with.
    // Several jobs on different ports may run at the same time, each on a thread of its own.
    virtual int run(const JobRequest& request, const EventSink& sink) = 0;
};

// The engine of this build.
std::unique_ptr<JobExecutor> make_engine_executor();

}  // namespace updater::web
