#pragma once
// Self-erasing progress texts on standard error. Each call writes the text followed by one
// backspace per character, in one write and one flush, so the cursor ends where the text began
// and the next text covers it. The callbacks keep no state between calls.
#include <string>
#include <string_view>

#include "common/console.h"
#include "esp/loader.h"

namespace updater {

// The text followed by one backspace (code 8) per character (UTF-8 code point).
std::string self_erasing(std::string_view text);

// progress_fs of `flash` and of the `copy` restore: one blank, the message, 15 blanks.
esp::ProgressFn flash_progress_fs(Console& console);
esp::ProgressFn copy_restore_progress_fs(Console& console);
// progress_fs of `erase_fs`: the message and 10 blanks.
esp::ProgressFn erase_fs_progress_fs(Console& console);

// flash_progress of the `copy` backup: "Read <size> from <partition> (<percent> %)" and 15
// blanks. The size keeps its width once more than 1024000 bytes are read.
esp::ReadProgressFn copy_backup_flash_progress(Console& console, std::string partition);
// The text one flash_progress call draws (before its backspaces).
std::string flash_progress_text(std::size_t progress, std::size_t length,
                                const std::string& partition);

}  // namespace updater
