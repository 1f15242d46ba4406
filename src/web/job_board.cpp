#include "web/job_board.h"

#include <algorithm>
#include <cctype>

#include "web/event_mask.h"

namespace updater::web {

void Job::add_event(nlohmann::ordered_json event) {
    std::lock_guard lock(mutex_);
    mask_secrets(event, secrets_);
    if (event.value("event", "") == "connected" && event.contains("mac") &&
        event["mac"].is_string()) {
        mac_ = event["mac"].get<std::string>();
    }
    lines_.push_back(event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    changed_.notify_all();
}

void Job::finish(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
    changed_.notify_all();
}

std::vector<std::string> Job::lines_from(std::size_t from, std::chrono::milliseconds wait,
                                         bool& finished) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return lines_.size() > from || status_.has_value(); });
    finished = status_.has_value();
    if (from >= lines_.size()) {
        return {};
    }
    return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

bool Job::finished() const {
    std::lock_guard lock(mutex_);
    return status_.has_value();
}

std::optional<int> Job::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::optional<std::string> Job::secret(const std::string& field) const {
    std::lock_guard lock(mutex_);
    const auto found = secrets_.find(field);
    if (found == secrets_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::string> Job::mac() const {
    std::lock_guard lock(mutex_);
    return mac_;
}

nlohmann::ordered_json Job::summary() const {
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json secrets = nlohmann::ordered_json::array();
    for (const auto& [field, value] : secrets_) {
        secrets.push_back(field);
    }
    return {
        {"id", id_},
        {"command", plan_.request.command},
        {"ports", plan_.request.ports},
        {"running", !status_.has_value()},
        {"status", status_ ? nlohmann::ordered_json(*status_) : nlohmann::ordered_json(nullptr)},
        {"events", lines_.size()},
        {"secrets", secrets},
        {"download", plan_.download.has_value() && status_ == 0}};
}

std::string JobBoard::port_key(const std::string& port) {
    // Names that the command line takes for one port are one port here too.
    std::string key = port;
    const std::string tty = "/dev/tty.";
    if (key.rfind(tty, 0) == 0) {
        key = "/dev/cu." + key.substr(tty.size());
    }
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return key;
}

JobBoard::Started JobBoard::start(JobPlan plan) {
    std::lock_guard lock(mutex_);
    for (const std::string& port : plan.request.ports) {
        const auto busy = busy_.find(port_key(port));
        if (busy != busy_.end()) {
            const auto& other = jobs_.at(busy->second)->plan().request.command;
            return {nullptr, "The port " + port + " is busy: job " + std::to_string(busy->second) +
                                 " (" + other + ") runs on it. Wait for it to end."};
        }
    }
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (jobs_.at(it->first)->finished()) {
            it->second.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    auto job = std::make_shared<Job>(next_id_++, std::move(plan));
    jobs_[job->id()] = job;
    for (const std::string& port : job->plan().request.ports) {
        busy_[port_key(port)] = job->id();
    }
    threads_[job->id()] = std::thread([this, job] {
        int status = 2;
        try {
            status = executor_.run(
                job->plan().request,
                [&job](const nlohmann::ordered_json& event) { job->add_event(event); });
        } catch (const std::exception&) {
            // The runner turns every failure into a status; this is only a last guard.
        }
        {
            std::lock_guard lock(mutex_);
            for (const std::string& port : job->plan().request.ports) {
                busy_.erase(port_key(port));
            }
        }
        job->finish(status);
    });
    return {job, ""};
}

std::vector<nlohmann::ordered_json> JobBoard::run_now(const JobRequest& request) {
    std::vector<nlohmann::ordered_json> events;
    executor_.run(request,
                  [&events](const nlohmann::ordered_json& event) { events.push_back(event); });
    return events;
}

std::shared_ptr<Job> JobBoard::find(int id) const {
    std::lock_guard lock(mutex_);
    const auto found = jobs_.find(id);
    return found == jobs_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Job>> JobBoard::all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Job>> jobs;
    for (const auto& [id, job] : jobs_) {
        jobs.push_back(job);
    }
    return jobs;
}

bool JobBoard::any_running() const {
    std::lock_guard lock(mutex_);
    return !busy_.empty();
}

void JobBoard::wait_all() {
    std::map<int, std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& [id, thread] : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

}  // namespace updater::web
