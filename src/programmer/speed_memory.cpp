/*
 * Keeps a JSON object that maps each key to a baud rate. Reading takes no lock and treats an
 * absent, damaged or implausible entry as nothing remembered. Saving reads the file again under
 * the lock, changes one key and replaces the whole file.
 */
#include "programmer/speed_memory.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/state_lock.h"
#include "common/user_folders.h"

namespace updater {
namespace {

constexpr const char* FILE_NAME = "link-speeds.json";
constexpr const char* LOCK_NAME = "link-speeds.lock";
constexpr std::chrono::milliseconds LOCK_PATIENCE{5000};

nlohmann::json read_table(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return nlohmann::json::object();
    }
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions switched off, bad or empty text parses to a discarded value, which is no
    // object and so ends as an empty table.
    nlohmann::json table = nlohmann::json::parse(text.str(), nullptr, false);
    // A file someone damaged is started afresh rather than trusted in part.
    return table.is_object() ? table : nlohmann::json::object();
}

}  // namespace

SpeedMemory::SpeedMemory(std::filesystem::path folder)
    : folder_(std::move(folder)), file_(folder_ / FILE_NAME) {}

std::optional<SpeedMemory> SpeedMemory::in_state_folder() {
    const auto state = user_state_folder();
    if (!state) {
        return std::nullopt;
    }
    return SpeedMemory(*state / "updater");
}

std::optional<std::uint32_t> SpeedMemory::recall(const std::string& key) const {
    const nlohmann::json table = read_table(file_);
    const auto entry = table.find(key);
    // A text, a fraction or a negative number such as -1 is not unsigned and counts as nothing
    // remembered.
    if (entry == table.end() || !entry->is_number_unsigned()) {
        return std::nullopt;
    }
    const auto baud = entry->get<std::uint64_t>();
    // Checked at 64 bits, before the cast: 4294967296 is refused here, where narrowing first would
    // turn it into 0.
    if (baud < 300 || baud > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(baud);
}

void SpeedMemory::remember(const std::string& key, std::uint32_t baud) const {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error) {
        throw files::StateFileError("Cannot create " + folder_.string() +
                                    " to remember the link speed: " + error.message());
    }
    files::make_private_folder(folder_);
    StateLock lock(folder_ / LOCK_NAME, "the remembered link speeds", LOCK_PATIENCE);
    // Read only once the lock is held; an earlier copy would erase what another run saved
    // meanwhile.
    nlohmann::json table = read_table(file_);
    table[key] = baud;
    files::replace_state_file(file_, table.dump(2) + "\n");
}

}  // namespace updater
