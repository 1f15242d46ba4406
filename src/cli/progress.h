#pragma once
// The console's reporter: draws the run's progress as self-erasing texts on standard error and
// prints the notes a person reads. Each progress text is written followed by one backspace per
// character, in one write and one flush, so the cursor ends where the text began and the next
// text covers it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/console.h"
#include "common/reporter.h"
#include "engine/command_line.h"
#include "engine/progress_look.h"

namespace updater {

// The text followed by one backspace (code 8) per character (UTF-8 code point).
std::string self_erasing(std::string_view text);

class ConsoleReporter final : public Reporter {
  public:
    // `partition` names what a CopyBackup reads.
    ConsoleReporter(Console& console, ProgressStyle style, std::string partition = {});

    void begin(Phase phase, std::string_view target, std::uint64_t total) override;
    void advance(std::uint64_t done, std::string_view text) override;
    void finish() override {}
    // Skipped regions and warnings are printed on standard output; results are left to the
    // commands, which print them in their own words.
    void note(const Note& note) override;

  private:
    Console& console_;
    ProgressStyle style_;
    std::string partition_;
    Phase phase_ = Phase::Write;
    std::uint64_t total_ = 0;
};

// The look of the chosen command, with -q applied.
ProgressLook progress_look(const CommandLine& command_line);
// The reporter of a run on the console.
std::unique_ptr<Reporter> make_console_reporter(const CommandLine& command_line, Console& console);

// The text one read progress step of the `copy` backup draws (before its backspaces). The size
// keeps its width once more than 1024000 bytes are read.
std::string flash_progress_text(std::size_t progress, std::size_t length,
                                const std::string& partition);

}  // namespace updater
