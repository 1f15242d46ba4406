#include "cli/progress.h"

#include <fmt/format.h>

#include "common/format.h"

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

esp::ProgressFn padded_progress(Console& console, std::string prefix, std::size_t blanks) {
    return [&console, prefix = std::move(prefix), blanks](const std::string& message) {
        console.write_err(self_erasing(prefix + message + std::string(blanks, ' ')));
    };
}

}  // namespace

std::string self_erasing(std::string_view text) {
    std::string out(text);
    out.append(character_count(text), '\b');
    return out;
}

esp::ProgressFn flash_progress_fs(Console& console) {
    return padded_progress(console, " ", 15);
}

esp::ProgressFn copy_restore_progress_fs(Console& console) {
    return padded_progress(console, " ", 15);
}

esp::ProgressFn erase_fs_progress_fs(Console& console) {
    return padded_progress(console, "", 10);
}

std::string flash_progress_text(std::size_t progress, std::size_t length,
                                const std::string& partition) {
    const std::string size = format_size(progress, progress > kKeepWidthAbove);
    // Every partition has a size above zero; an empty total would otherwise divide by zero.
    const auto percent = length == 0 ? 100LL
                                     : static_cast<long long>(static_cast<double>(progress) *
                                                              100.0 / static_cast<double>(length));
    return fmt::format("Read {} from {} ({} %){}", size, partition, percent, std::string(15, ' '));
}

esp::ReadProgressFn copy_backup_flash_progress(Console& console, std::string partition) {
    return [&console, partition = std::move(partition)](std::size_t progress, std::size_t length) {
        console.write_err(self_erasing(flash_progress_text(progress, length, partition)));
    };
}

}  // namespace updater
