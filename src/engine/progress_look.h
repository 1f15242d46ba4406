#pragma once
// How a command's progress should look, as its registry entry declares it from its options:
// plain data. Each front end draws it its own way (the command line: cli/progress.h).
#include <string>

namespace updater {

enum class ProgressStyle {
    None,        // nothing is drawn
    Padded,      // `flash` and the `copy` restore: one blank, the operation's text, 15 blanks
    EraseFs,     // `erase_fs`: the operation's text and 10 blanks
    CopyBackup,  // the `copy` backup: reads as "Read <size> from <partition> (<percent> %)"
};

struct ProgressLook {
    ProgressStyle style = ProgressStyle::None;
    // What a CopyBackup reads.
    std::string partition{};
    // Drawn under -q too (`erase_fs`); every other style is hidden by -q.
    bool even_under_quiet = false;
};

}  // namespace updater
