#pragma once
// What the page may ask for: the body of a job request, read into the engine's request. Each
// command takes the options the page offers for it and no other, each value passed as the value
// of its option (never as an option of its own); files are the server's own (uploads, backups,
// journal copies), never a path the page names.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/job_board.h"
#include "web/uploads.h"

namespace updater::web {

// A request refused, with its HTTP status.
class ApiError : public std::runtime_error {
  public:
    ApiError(int status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

  private:
    int status_;
};

// The locked production mode: the one package, the USB identities of the ports it may run on,
// and the production log.
struct ProductionMode {
    std::filesystem::path package;
    std::vector<std::string> match;  // VID:PID, upper-case
    std::optional<std::string> record;
};

// A port as the list shows it.
struct ListedPort {
    std::string device;
    std::string description;
    std::string hwid;
};

struct PlanContext {
    WorkFolder& work;
    const ProductionMode* production = nullptr;  // null: every command may run
    // The ports of this computer (for the production mode's USB identities).
    std::function<std::vector<ListedPort>()> list_ports;
    // The folder of a module's configuration-block copies on this computer.
    std::function<std::filesystem::path(const std::string& mac)> journal_folder;
    // Where a production run (a flash given "ports") outside the locked mode appends its record
    // lines, for the page's table; empty: nowhere.
    std::filesystem::path session_record = {};
};

// Reads a job request's body. Throws ApiError: 400 for a malformed request, 403 for one the
// locked production mode refuses, 404 for an upload or journal copy that is not there.
JobPlan plan_job(const nlohmann::json& body, const PlanContext& context);

// The names of the copies of a module's configuration block, newest first.
std::vector<std::string> journal_copies(const std::filesystem::path& folder);

// True when the port's USB identity is one of the VID:PID values.
bool usb_identity_matches(const std::string& hwid, const std::vector<std::string>& match);

}  // namespace updater::web
