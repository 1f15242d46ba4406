#pragma once
// Getting in step with the loader: SYNC exchanges, and reading the boot log to explain why
// they failed.
#include <optional>
#include <string>

#include "esp/connection.h"

namespace esp {

struct SyncResult {
    // A stub left running answers SYNC with value 0 and 2 status bytes; the ROM with a
    // non-zero value and 4.
    bool stub_running = false;
};

// One SYNC: flushes input, sends the request and takes its 8 replies. Nothing when no reply
// came in time.
std::optional<SyncResult> sync_once(Connection& connection);

// Why a chip that printed `boot_log` does not answer, or nothing when the log says nothing:
// "Wrong boot mode detected (0x13)! The chip needs to be in download mode." or "Download mode
// successfully detected, but getting no sync reply: The serial TX path seems to be down."
std::optional<std::string> boot_log_diagnosis(const std::string& boot_log);

}  // namespace esp
