/*
 * Turns progress calls into console text that the next text overwrites, in a form set by the
 * command's progress style. The look is worked out from the command line first and then fixed in
 * the reporter. After that, begin must come before the advances it describes, since a backup's
 * text needs the phase and total stored there.
 */
#include "cli/progress.h"

#include <fmt/format.h>

#include "common/format.h"
#include "engine/command_registry.h"

namespace updater {
namespace {

constexpr std::size_t kKeepWidthAbove = 1024000;

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        // Continuation bytes of a UTF-8 sequence do not start a character.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

}  // namespace

// Counts characters, not bytes: a two-byte UTF-8 letter gets one backspace, as two would move the
// cursor too far left. Padding spaces in the text count as well.
std::string self_erasing(std::string_view text) {
    std::string out(text);
    out.append(character_count(text), '\b');
    return out;
}

std::string flash_progress_text(std::size_t progress, std::size_t length,
                                const std::string& partition) {
    const std::string size = format_size(progress, progress > kKeepWidthAbove);
    // Every partition has a size above zero; an empty total would otherwise divide by zero.
    const auto percent = length == 0 ? 100LL
                                     : static_cast<long long>(static_cast<double>(progress) *
                                                              100.0 / static_cast<double>(length));
    // The percentage is truncated, so 1023 of 1024 shows 99 and 100 appears only once everything
    // is read. The trailing spaces cover what a longer previous text left behind.
    return fmt::format("Read {} from {} ({} %){}", size, partition, percent, std::string(15, ' '));
}

ConsoleReporter::ConsoleReporter(Console& console, ProgressStyle style, std::string partition)
    : console_(console), style_(style), partition_(std::move(partition)) {}

void ConsoleReporter::begin(Phase phase, std::string_view /*target*/, std::uint64_t total) {
    phase_ = phase;
    total_ = total;
}

// The padded and erase styles draw the caller's text and ignore the byte count; an empty text
// draws nothing, leaving the last one in place.
void ConsoleReporter::advance(std::uint64_t done, std::string_view text) {
    switch (style_) {
        case ProgressStyle::None:
            return;
        case ProgressStyle::Padded:
            if (!text.empty()) {
                console_.write_err(self_erasing(fmt::format(" {}{}", text, std::string(15, ' '))));
            }
            return;
        case ProgressStyle::EraseFs:
            if (!text.empty()) {
                console_.write_err(self_erasing(fmt::format("{}{}", text, std::string(10, ' '))));
            }
            return;
        // Builds its own text from the byte count and ignores the one passed in. Phases other than
        // Read draw nothing.
        case ProgressStyle::CopyBackup:
            if (phase_ == Phase::Read) {
                console_.write_err(self_erasing(flash_progress_text(
                    static_cast<std::size_t>(done), static_cast<std::size_t>(total_), partition_)));
            }
            return;
    }
}

void ConsoleReporter::note(const Note& note) {
    // A warning is written on standard error where it arises, also without a reporter.
    if (note.kind == NoteKind::Skipped) {
        console_.println(note.message);
    }
}

// A missing command, or one without a progress function, gets the default look. Quiet replaces
// only the style, so the partition survives, and a look marked even_under_quiet is left alone.
ProgressLook progress_look(const CommandLine& command_line) {
    const CommandEntry* command = command_line.command;
    if (command == nullptr || !command->progress) {
        return {};
    }
    ProgressLook look = command->progress(command_line.options);
    if (command_line.quiet && !look.even_under_quiet) {
        look.style = ProgressStyle::None;
    }
    return look;
}

std::unique_ptr<Reporter> make_console_reporter(const CommandLine& command_line, Console& console) {
    ProgressLook look = progress_look(command_line);
    // The partition is moved out of the local look; the style is a separate member, so argument
    // evaluation order does not matter.
    return std::make_unique<ConsoleReporter>(console, look.style, std::move(look.partition));
}

}  // namespace updater
