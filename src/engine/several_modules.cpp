// The run of one command on several modules at once: each module runs the steps of a run on one
// port in its own thread, with its own console, row and event stream.
#include "engine/several_modules.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "engine/command_registry.h"
#include "engine/forced_end.h"
#include "engine/many_ports.h"
#include "engine/module_view.h"
#include "engine/run_steps.h"
#include "package/shared_package_work.h"

namespace updater {

using namespace run_steps;

namespace {

// The ports as one enumeration listed them.
class ListedPorts final : public PortEnumerator {
  public:
    explicit ListedPorts(PortEnumerator& enumerator) {
        try {
            records_ = enumerator.ports();
        } catch (const std::exception&) {
            // Left empty: a module whose mode depends on the list then fails with its message.
        }
    }
    std::vector<PortRecord> ports() override { return records_; }

  private:
    std::vector<PortRecord> records_;
};

// One module of a run on several ports, as its summary counts it.
struct ModuleOutcome {
    std::string port;
    int status = kDone;
    std::optional<ErrorReport> report;
    // Another port had reached a module with this one's MAC first: this one was left out.
    bool duplicate_mac = false;
    // Its --record line could not be written (the module's own work is done or not, as
    // `status` says).
    bool recorded = true;
};

// The outcome of one module as --record and its "end" event name it.
std::string outcome_name(const ModuleOutcome& outcome) {
    if (outcome.duplicate_mac) {
        return "duplicate-mac";
    }
    const bool input_error = outcome.report && outcome.report->error_class == ErrorClass::Input;
    return record_outcome(outcome.status, input_error);
}

// The run of one module of several: its own console, reporter, programmer and --json stream;
// whole lines go to the board (and the shared event stream). Ends the module's events.
ModuleOutcome run_module(const CommandLine& shared, std::size_t index, EngineContext& context,
                         ModuleView& board, LineSink* json_sink, JsonEventStream* json,
                         std::function<std::string(const std::string&)> claim_mac,
                         RunRecord* record,
                         const std::function<std::optional<std::string>()>& package_sha256,
                         std::size_t last_words_module) {
    CommandLine cl = shared;
    const std::string port = shared.ports[index];
    cl.port = port;
    cl.ports = {port};

    LineStream out(board.out(index));
    LineStream err(board.err(index));
    Console console(out, err);
    std::optional<LineStream> json_out;
    std::optional<JsonEventStream> events;
    if (json != nullptr) {
        json_out.emplace(*json_sink);
        events.emplace(*json_out);
        events->count_from(json->started());
        events->set_schema(JSON_SCHEMA_SEVERAL_PORTS);
        events->set_port(port);
        events->on_start([last_words_module] { forced_end::json_started(last_words_module); });
        console.divert_output_to_error();
    }
    EngineContext module_context{console, context.ports, context.make_programmer,
                                 context.shared_work, context.presentation};

    RecordFacts facts;
    facts.command = cl.command->name;
    facts.port = port;
    facts.location = usb_location(port, context.ports);
    facts.package = package_of(cl);

    ModuleHooks hooks;
    hooks.reporter = json != nullptr ? nullptr : &board.reporter(index);
    hooks.identify = true;
    hooks.on_identity = [&facts, last_words_module](const ModuleIdentity& identity) {
        RecordFacts known = facts;
        known.identity = identity;
        forced_end::update_record(last_words_module,
                                  record_entry(known, kInterrupted, std::nullopt, std::nullopt));
    };
    ModuleOutcome outcome;
    outcome.port = port;
    hooks.on_mac = [&](const std::string& mac) {
        board.set_mac(index, mac);
        const std::string clash = claim_mac(mac);
        if (!clash.empty()) {
            // Two modules with one MAC: this one leaves programming mode untouched, as a
            // failure does, and a run on its port alone works on it.
            outcome.duplicate_mac = true;
            throw Classified<Failure>(ErrorClass::Module, clash);
        }
        board.set_activity(index, "connected");
    };

    std::optional<ErrorReport> report;
    std::unique_ptr<Reporter> reporter;
    std::unique_ptr<DeviceProgrammer> programmer;
    board.set_activity(index, "connecting");
    int status = guarded(console, report, programmer, [&] {
        if (interrupt_requested()) {
            // Ctrl-C came before this module's turn: it is left as it was.
            throw Interrupted();
        }
        if (events) {
            events->remember({cl.command->name, port, std::nullopt, cl.speed});
        }
        const int done = run_command(cl, module_context, reporter, programmer,
                                     events ? &*events : nullptr, &hooks);
        return done;
    });
    programmer.reset();
    facts.identity = hooks.identity;
    outcome.status = status;
    outcome.report = report;
    forced_end::claim_end(last_words_module);
    if (events) {
        events->write_past_the_end();
    }
    if (record != nullptr) {
        RecordEntry entry = record_entry(facts, status, report, package_sha256());
        entry.outcome = outcome_name(outcome);
        // A module that is done stays done: the summary tells it apart, and a rerun does not
        // work on it again.
        outcome.recorded = append_record(*record, entry, console, kDone) == kDone;
    }
    if (events) {
        events->end(status, report, outcome_name(outcome));
    }
    forced_end::finished(last_words_module, status, outcome.duplicate_mac, outcome.recorded);
    board.set_result(
        index, status == kDone,
        status == kDone ? std::string() : (report ? report->message : std::string("failed")));
    return outcome;
}

}  // namespace

// The command on every port of the command line at once, at most --jobs at the same time.
int run_several(CommandLine& cl, EngineContext& context, JsonEventStream* json) {
    Console& console = context.console;
    const std::unique_ptr<ModuleView> view =
        context.presentation.modules(console, cl, json != nullptr);
    ModuleView& board = *view;
    // One enumeration serves every module: the same view of the ports, and no enumerations
    // running side by side.
    ListedPorts listed(context.ports);
    // A package is read, checked and prepared once for every module that needs it.
    SharedPackageWork package_work;
    EngineContext shared_context{console, listed, context.make_programmer, &package_work,
                                 context.presentation};
    const std::size_t count = cl.ports.size();
    // What the last words of an interrupt tell of each module, should they have to.
    std::vector<std::size_t> last_words_modules;
    for (const std::string& port : cl.ports) {
        board.add(port, usb_location(port, listed));
        RecordFacts facts;
        facts.command = cl.command->name;
        facts.port = port;
        facts.location = usb_location(port, listed);
        facts.package = package_of(cl);
        last_words_modules.push_back(
            forced_end::add_module(port, {cl.command->name, port, std::nullopt, cl.speed},
                                   record_entry(facts, kInterrupted, std::nullopt, std::nullopt)));
    }

    // The modules' events go to the one event stream, whole lines at a time.
    std::mutex json_mutex;
    std::vector<std::unique_ptr<PrefixedLines>> json_sinks;
    for (std::size_t i = 0; json != nullptr && i < count; ++i) {
        json_sinks.push_back(std::make_unique<PrefixedLines>(json->stream(), json_mutex, ""));
    }

    // Two ports whose modules have one MAC (cloned boards, or one module under names that do
    // not resolve to one device): the one that finds out second is left out.
    std::mutex macs_mutex;
    std::map<std::string, std::string> macs;  // MAC -> port
    auto claim_mac = [&](const std::string& port) {
        return [&, port](const std::string& mac) -> std::string {
            const std::lock_guard lock(macs_mutex);
            const auto [seen, fresh] = macs.emplace(mac, port);
            if (fresh) {
                return {};
            }
            return fmt::format(
                "{} reaches a module with the MAC {} of the module on {}: two modules with one MAC "
                "(a cloned board?); it is left out of this run, and a run on its port alone "
                "works on it",
                port, mac, seen->second);
        };
    };

    std::optional<RunRecord> record;
    if (cl.record) {
        record.emplace(*cl.record);
    }
    // The package is the same for every module: its digest is taken once.
    std::once_flag digest_once;
    std::optional<std::string> digest;
    const std::optional<std::string> package = package_of(cl);
    auto package_sha256 = [&]() -> std::optional<std::string> {
        if (!package) {
            return std::nullopt;
        }
        std::call_once(digest_once, [&] { digest = package_digest(*package); });
        return digest;
    };

    std::vector<ModuleOutcome> outcomes(count);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            outcomes[i] = run_module(cl, i, shared_context, board,
                                     json != nullptr ? json_sinks[i].get() : nullptr, json,
                                     claim_mac(cl.ports[i]), record ? &*record : nullptr,
                                     package_sha256, last_words_modules[i]);
        }
    };
    const std::size_t jobs = std::min<std::size_t>(cl.jobs.value_or(count), count);
    board.start();
    {
        std::vector<std::jthread> workers;
        for (std::size_t j = 0; j < jobs; ++j) {
            workers.emplace_back(worker);
        }
    }
    board.stop();
    forced_end::claim_summary();
    if (json != nullptr) {
        json->write_past_the_end();
    }

    std::vector<ModuleEnd> ends;
    for (const ModuleOutcome& outcome : outcomes) {
        ends.push_back({outcome.port, outcome.status, outcome.duplicate_mac, outcome.recorded});
    }
    const RunSummary summary = summarize(ends);
    const int status = summary.status;
    std::optional<std::string> rerun;
    if (!summary.rerun_ports.empty() && context.presentation.rerun_line) {
        rerun = context.presentation.rerun_line(summary.rerun_ports);
    }
    for (const std::string& line : summary_lines(summary, cl.record, rerun)) {
        console.eprint(line);
    }
    if (json != nullptr) {
        json->summary(summary.counts, status, rerun);
    }
    return status;
}

}  // namespace updater
