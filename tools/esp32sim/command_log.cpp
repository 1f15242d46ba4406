/*
 * Appends lines to a log file, or drops them when the object was built without one.
 */
#include "command_log.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace esp32sim {

// Append mode keeps lines from earlier runs; a failed open throws instead of silently logging
// nothing.
CommandLog::CommandLog(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "a")) {
    if (!file_) {
        throw std::runtime_error("cannot open the log file " + path.string() + ": " +
                                 std::strerror(errno));
    }
}

void CommandLog::line(const std::string& text) {
    if (file_) {
        std::fputs(text.c_str(), file_.get());
        std::fputc('\n', file_.get());
        std::fflush(file_.get());
    }
}

}  // namespace esp32sim
