#pragma once
// The commands that back up and restore flash: copy (any partition), cb, nvs and ota.
#include <optional>
#include <string>

#include "backup/backup.h"
#include "engine/command_entry.h"

namespace updater {

struct CopyArgs {
    std::optional<std::string> partition;  // required; checked against the partition table
    std::optional<std::string> file;
    bool restore = false;
    bool backup = false;
};

CommandEntry copy_entry();
CommandEntry cb_entry();
CommandEntry nvs_entry();
CommandEntry ota_entry();

}  // namespace updater
