#pragma once
// The jobs of one server: each runs on a thread of its own through the job executor, on ports no
// other running job holds. Its events are kept whole (secrets masked) so that a page that
// connects late, or again after its tab was closed, sees the job from its start.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web/job_executor.h"

namespace updater::web {

// What a job is, besides the engine's request: what the page may download once it is done.
struct JobPlan {
    JobRequest request;
    // The backup file the job writes, and the extension its download is named with
    // (<MAC><suffix>, as the command line names it).
    std::optional<std::filesystem::path> download;
    std::string download_suffix;
};

class Job {
  public:
    Job(int id, JobPlan plan) : id_(id), plan_(std::move(plan)) {}

    int id() const { return id_; }
    const JobPlan& plan() const { return plan_; }

    // Adds an event of the run (masking its secrets) and wakes whoever waits for one.
    void add_event(nlohmann::ordered_json event);
    void finish(int status);

    // The event lines from `from` on; waits up to `wait` for one when there is none yet and the
    // job still runs. `finished` tells whether no more will come.
    std::vector<std::string> lines_from(std::size_t from, std::chrono::milliseconds wait,
                                        bool& finished) const;
    bool finished() const;
    std::optional<int> status() const;
    std::optional<std::string> secret(const std::string& field) const;
    std::optional<std::string> mac() const;
    // The job as the job list shows it (without its events).
    nlohmann::ordered_json summary() const;

  private:
    const int id_;
    const JobPlan plan_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::map<std::string, std::string> secrets_;
    std::optional<std::string> mac_;
    std::optional<int> status_;
};

class JobBoard {
  public:
    explicit JobBoard(JobExecutor& executor) : executor_(executor) {}
    ~JobBoard() { wait_all(); }
    JobBoard(const JobBoard&) = delete;
    JobBoard& operator=(const JobBoard&) = delete;

    // Starts the job, unless one of its ports is held by a running job: then nothing starts and
    // the text says which port is busy with what.
    struct Started {
        std::shared_ptr<Job> job;
        std::string refusal;
    };
    Started start(JobPlan plan);
    // Runs a job on no port to its end on the caller's thread (list): its events.
    std::vector<nlohmann::ordered_json> run_now(const JobRequest& request);

    std::shared_ptr<Job> find(int id) const;
    std::vector<std::shared_ptr<Job>> all() const;
    bool any_running() const;
    // Waits for every job's thread to end.
    void wait_all();

  private:
    static std::string port_key(const std::string& port);

    JobExecutor& executor_;
    mutable std::mutex mutex_;
    std::map<int, std::shared_ptr<Job>> jobs_;
    std::map<std::string, int> busy_;  // port key -> job id
    // Each job's thread, joined once the job is done (when the next job starts, or at the end).
    std::map<int, std::thread> threads_;
    int next_id_ = 1;
};

}  // namespace updater::web
