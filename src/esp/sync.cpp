/*
 * Performs one SYNC exchange and explains failures from the boot text. sync_once drains the
 * repeated replies before judging the first, and boot_log_diagnosis works on the log alone,
 * without touching the connection.
 */
#include "esp/sync.h"

#include <cctype>

#include <fmt/format.h>

#include "esp/timeouts.h"

namespace esp {

std::optional<SyncResult> sync_once(Connection& connection) {
    connection.flush_input();
    connection.send(proto::SYNC, proto::sync_payload());
    auto first = connection.try_receive(proto::SYNC, timeouts::SYNC);
    if (!first) {
        return std::nullopt;
    }
    // Take the further replies now so that none is mistaken for the answer to what follows.
    for (int i = 1; i < proto::SYNC_REPLIES; ++i) {
        // The first timeout ends the draining, so fewer than 8 replies still count as success.
        if (!connection.try_receive(proto::SYNC, timeouts::SYNC)) {
            break;
        }
    }
    const Bytes& data = first->data;
    const bool stub_form = data.size() == proto::STUB_STATUS_LEN;
    if (!stub_form && data.size() < proto::ROM_STATUS_LEN) {
        return std::nullopt;
    }
    // Status sits at the end of the data: 2 bytes mean the stub form, with status at 0; ROM data
    // of 6 bytes has it at 6 - 4 = 2.
    const std::size_t status_at = stub_form ? 0 : data.size() - proto::ROM_STATUS_LEN;
    if (data[status_at] != 0) {
        return std::nullopt;
    }
    return SyncResult{first->value == 0};
}

std::optional<std::string> boot_log_diagnosis(const std::string& log) {
    // The last match, so after several resets the latest boot counts.
    const auto boot = log.rfind("boot:0x");
    if (boot == std::string::npos) {
        return std::nullopt;
    }
    std::size_t end = boot + 7;
    while (end < log.size() && std::isxdigit(static_cast<unsigned char>(log[end]))) {
        ++end;
    }
    if (end == boot + 7) {
        return std::nullopt;
    }
    // Skips "boot:" but keeps the prefix: "boot:0x13 (" gives "0x13".
    const std::string mode = log.substr(boot + 5, end - boot - 5);
    // Searching from end ignores download messages of earlier boots.
    if (log.find("waiting for download", end) != std::string::npos) {
        return std::string(
            "Download mode successfully detected, but getting no sync reply: The serial TX path "
            "seems to be down.");
    }
    return fmt::format("Wrong boot mode detected ({})! The chip needs to be in download mode.",
                       mode);
}

}  // namespace esp
