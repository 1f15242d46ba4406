#include "web/job_requests.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>

namespace updater::web {

namespace {

enum class Kind { Text, Flag, Boolean };

struct OptionRule {
    std::string name;    // the key in the request's "options"
    std::string option;  // the command line's option
    Kind kind;
};

// The settings and device commands: options passed on as they are.
const std::map<std::string, std::vector<OptionRule>>& plain_commands() {
    static const std::map<std::string, std::vector<OptionRule>> commands = {
        {"chip_id", {}},
        {"wmac", {}},
        {"smac", {}},
        {"exit", {}},
        {"erase_fs", {}},
        {"erase_all", {}},
        {"vorlix", {{"fs_type", "--fs_type", Kind::Text}}},
        {"sigfox",
         {{"id", "--id", Kind::Text},
          {"pac", "--pac", Kind::Text},
          {"pubkey", "--pubkey", Kind::Text},
          {"privkey", "--privkey", Kind::Text}}},
        {"wifi", {{"ssid", "--ssid", Kind::Text}, {"pwd", "--pwd", Kind::Text}}},
        {"quoxel",
         {{"token", "--token", Kind::Text},
          {"mqtt", "--mqtt", Kind::Text},
          {"uid", "--uid", Kind::Text},
          {"nwprefs", "--nwprefs", Kind::Text},
          {"extraprefs", "--extraprefs", Kind::Text},
          {"carrier", "--carrier", Kind::Text},
          {"apn", "--apn", Kind::Text},
          {"type", "--type", Kind::Text},
          {"cid", "--cid", Kind::Text},
          {"band", "--band", Kind::Text},
          {"lte_reset", "--lte_reset", Kind::Boolean},
          {"auto_start", "--auto_start", Kind::Boolean}}},
        {"lpwan",
         {{"region", "--region", Kind::Text},
          {"erase_region", "--erase_region", Kind::Flag},
          {"lora_region", "--lora_region", Kind::Flag}}},
    };
    return commands;
}

// The settings job: every setting in one read, and every changed one in one write. It takes the
// options of the settings commands, but for lpwan's --lora_region, which only reads.
const std::vector<OptionRule>& settings_options() {
    static const std::vector<OptionRule> options = [] {
        std::vector<OptionRule> all;
        for (const char* group : {"wifi", "lpwan", "sigfox", "quoxel", "vorlix"}) {
            for (const OptionRule& rule : plain_commands().at(group)) {
                if (rule.name != "lora_region") {
                    all.push_back(rule);
                }
            }
        }
        return all;
    }();
    return options;
}

// The backup commands and the extension of the file the command line would write.
const std::map<std::string, std::string>& backup_commands() {
    static const std::map<std::string, std::string> commands = {
        {"cb", ".cb"}, {"nvs", ".nvs"}, {"ota", ".ota"}, {"copy", ".bin"}};
    return commands;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

const nlohmann::json& options_of(const nlohmann::json& body) {
    static const nlohmann::json none = nlohmann::json::object();
    if (!body.contains("options")) {
        return none;
    }
    const nlohmann::json& options = body["options"];
    if (!options.is_object()) {
        throw ApiError(400, "\"options\" must be an object");
    }
    return options;
}

std::string text_value(const nlohmann::json& value, const std::string& name) {
    if (!value.is_string()) {
        throw ApiError(400, "The option \"" + name + "\" must be a string");
    }
    const std::string text = value.get<std::string>();
    if (text.find('\0') != std::string::npos) {
        throw ApiError(400, "The option \"" + name + "\" must not hold a NUL character");
    }
    return text;
}

bool flag_value(const nlohmann::json& value, const std::string& name) {
    if (!value.is_boolean()) {
        throw ApiError(400, "The option \"" + name + "\" must be true or false");
    }
    return value.get<bool>();
}

// Refuses every option the command does not take here.
void only_options(const nlohmann::json& options, const std::set<std::string>& allowed,
                  const std::string& command) {
    for (auto it = options.begin(); it != options.end(); ++it) {
        if (!allowed.contains(it.key())) {
            throw ApiError(400, "The job " + command + " has no option \"" + it.key() + "\"");
        }
    }
}

std::filesystem::path upload_file(const nlohmann::json& options, const std::string& name,
                                  const PlanContext& context) {
    if (!options.contains(name)) {
        throw ApiError(400, "The job needs \"" + name + "\": the id of an upload");
    }
    const auto file = context.work.upload(text_value(options[name], name));
    if (!file) {
        throw ApiError(404, "No upload of that id (uploads end with the server)");
    }
    return *file;
}

std::vector<std::string> ports_of(const nlohmann::json& body) {
    std::vector<std::string> ports;
    if (body.contains("port")) {
        ports.push_back(text_value(body["port"], "port"));
    }
    if (body.contains("ports")) {
        if (!body["ports"].is_array()) {
            throw ApiError(400, "\"ports\" must be a list of port names");
        }
        for (const auto& port : body["ports"]) {
            ports.push_back(text_value(port, "ports"));
        }
    }
    if (ports.empty()) {
        throw ApiError(400, "The job needs a port: \"port\" or \"ports\"");
    }
    for (const std::string& port : ports) {
        // A comma would split one name into several ports; an empty name names none.
        if (port.empty() || port.find(',') != std::string::npos) {
            throw ApiError(400, "Invalid port name \"" + port + "\"");
        }
    }
    return ports;
}

void read_link(const nlohmann::json& body, JobRequest& request) {
    if (body.contains("mode")) {
        const std::string mode = text_value(body["mode"], "mode");
        if (mode != "auto" && mode != "ftdi" && mode != "pic") {
            throw ApiError(400, "\"mode\" must be \"auto\", \"ftdi\" or \"pic\"");
        }
        request.mode = mode;
    }
    if (body.contains("speed")) {
        const auto& speed = body["speed"];
        if (!speed.is_number_integer() || speed.get<std::int64_t>() <= 0 ||
            speed.get<std::int64_t>() > 0xFFFFFFFF) {
            throw ApiError(400, "\"speed\" must be a positive whole number of baud");
        }
        request.speed = static_cast<std::uint32_t>(speed.get<std::int64_t>());
    }
}

void plan_plain(const std::vector<OptionRule>& rules, const nlohmann::json& options,
                JobRequest& request) {
    std::set<std::string> allowed;
    for (const OptionRule& rule : rules) {
        allowed.insert(rule.name);
    }
    only_options(options, allowed, request.command);
    for (const OptionRule& rule : rules) {
        if (!options.contains(rule.name)) {
            continue;
        }
        const nlohmann::json& value = options[rule.name];
        switch (rule.kind) {
            case Kind::Text:
                request.options.push_back({rule.option, text_value(value, rule.name)});
                break;
            case Kind::Flag:
                if (flag_value(value, rule.name)) {
                    request.options.push_back({rule.option});
                }
                break;
            case Kind::Boolean:
                request.options.push_back(
                    {rule.option, flag_value(value, rule.name) ? "yes" : "no"});
                break;
        }
    }
}

void plan_flash(const nlohmann::json& options, const PlanContext& context, JobRequest& request) {
    only_options(options, {"package", "image", "partition", "secureboot"}, "flash");
    if (options.contains("package")) {
        if (options.contains("image") || options.contains("partition")) {
            throw ApiError(400, "A flash takes a package or an image with its partition, not both");
        }
        request.options.push_back({"--tar", upload_file(options, "package", context).string()});
    } else {
        if (!options.contains("image") || !options.contains("partition")) {
            throw ApiError(400, "A flash needs \"package\", or \"image\" and \"partition\"");
        }
        request.options.push_back({"--file", upload_file(options, "image", context).string()});
        request.options.push_back({"--partition", text_value(options["partition"], "partition")});
    }
    if (options.contains("secureboot") && flag_value(options["secureboot"], "secureboot")) {
        request.options.push_back({"--secureboot"});
    }
}

// A journal copy's name as the journal writes it: a UTC time and ".cb", nothing that leaves
// the module's folder.
bool journal_name(const std::string& name) {
    static const std::regex pattern("[0-9A-Za-z._-]{1,80}\\.cb");
    return std::regex_match(name, pattern) && name.find("..") == std::string::npos;
}

void plan_backup(const nlohmann::json& options, const PlanContext& context, JobPlan& plan) {
    JobRequest& request = plan.request;
    const std::string& command = request.command;
    std::set<std::string> allowed = {"restore", "upload"};
    if (command == "copy") {
        allowed.insert("partition");
    }
    if (command == "cb") {
        allowed.insert("journal");
    }
    only_options(options, allowed, command);
    if (command == "copy") {
        if (!options.contains("partition")) {
            throw ApiError(400, "copy needs \"partition\"");
        }
        request.options.push_back({"--partition", text_value(options["partition"], "partition")});
    }
    const bool restore = options.contains("restore") && flag_value(options["restore"], "restore");
    if (!restore) {
        if (options.contains("upload") || options.contains("journal")) {
            throw ApiError(400, "A backup takes no file: it is downloaded when the job is done");
        }
        const auto file = context.work.new_file(backup_commands().at(command));
        request.options.push_back({"--backup"});
        request.options.push_back({"--file", file.string()});
        plan.download = file;
        plan.download_suffix = backup_commands().at(command);
        if (command == "copy") {
            plan.download_suffix =
                "-" + text_value(options["partition"], "partition") + plan.download_suffix;
        }
        return;
    }
    request.options.push_back({"--restore"});
    if (options.contains("journal")) {
        if (options.contains("upload")) {
            throw ApiError(400, "A restore takes an upload or a journal copy, not both");
        }
        const std::string name = text_value(options["journal"], "journal");
        if (!journal_name(name)) {
            throw ApiError(400, "Invalid journal copy name \"" + name + "\"");
        }
        return;  // the folder is added by plan_job, which knows the module
    }
    request.options.push_back({"--file", upload_file(options, "upload", context).string()});
}

}  // namespace

bool usb_identity_matches(const std::string& hwid, const std::vector<std::string>& match) {
    const std::string identity = upper(hwid);
    for (const std::string& one : match) {
        if (identity.find("VID:PID=" + upper(one)) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> journal_copies(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(error) && journal_name(name)) {
            names.push_back(name);
        }
    }
    // The names are UTC times: their order is the order of time.
    std::sort(names.rbegin(), names.rend());
    return names;
}

JobPlan plan_job(const nlohmann::json& body, const PlanContext& context) {
    if (!body.is_object() || !body.contains("command") || !body["command"].is_string()) {
        throw ApiError(400, "A job request is an object with \"command\"");
    }
    JobPlan plan;
    JobRequest& request = plan.request;
    request.command = body["command"].get<std::string>();
    if (request.command == "identify") {
        // One connection tells the chip, the Wi-Fi MAC and the flash size ("connected") and
        // the LPWAN MAC (the result).
        request.command = "smac";
    }
    request.ports = ports_of(body);
    read_link(body, request);
    const nlohmann::json& options = options_of(body);

    if (context.production != nullptr) {
        // The locked mode starts the one package on matching ports, and nothing else.
        if (request.command != "flash" || !options.empty()) {
            throw ApiError(403,
                           "Locked production mode: only the production package can be "
                           "flashed on this server.");
        }
        const std::vector<ListedPort> listed = context.list_ports();
        for (const std::string& port : request.ports) {
            const auto found = std::find_if(listed.begin(), listed.end(), [&](const ListedPort& p) {
                return upper(p.device) == upper(port);
            });
            if (found == listed.end() ||
                !usb_identity_matches(found->hwid, context.production->match)) {
                throw ApiError(403, "Locked production mode: the port " + port +
                                        " is not one of the matching USB identities.");
            }
        }
        request.options.push_back({"--tar", context.production->package.string()});
        request.record = context.production->record;
        if (!request.record && !context.session_record.empty()) {
            request.record = context.session_record.string();
        }
        return plan;
    }

    if (request.ports.size() > 1 && request.command != "flash") {
        throw ApiError(400, "Only a flash runs on several ports at once");
    }
    if (const auto plain = plain_commands().find(request.command);
        plain != plain_commands().end()) {
        plan_plain(plain->second, options, request);
    } else if (request.command == "settings") {
        plan_plain(settings_options(), options, request);
    } else if (request.command == "flash") {
        plan_flash(options, context, request);
        if (body.contains("ports") && !context.session_record.empty()) {
            request.record = context.session_record.string();
        }
    } else if (backup_commands().contains(request.command)) {
        plan_backup(options, context, plan);
        if (options.contains("journal")) {
            if (!body.contains("mac") || !body["mac"].is_string() ||
                !std::regex_match(body["mac"].get<std::string>(), std::regex("[0-9A-F]{12}"))) {
                throw ApiError(400,
                               "A restore from the journal needs \"mac\": the module's "
                               "Wi-Fi MAC, 12 upper-case hexadecimal digits");
            }
            const std::filesystem::path file =
                context.journal_folder(body["mac"].get<std::string>()) /
                options["journal"].get<std::string>();
            std::error_code error;
            if (!std::filesystem::is_regular_file(file, error)) {
                throw ApiError(404, "No such copy in this module's journal");
            }
            request.options.push_back({"--file", file.string()});
        }
    } else {
        throw ApiError(400, "Unknown job \"" + request.command + "\"");
    }
    return plan;
}

}  // namespace updater::web
