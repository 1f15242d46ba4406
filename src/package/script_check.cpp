#include "package/script_check.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/printable.h"
#include "package/protected_write.h"
#include "programmer/flash_area.h"
#include "programmer/partitions.h"

namespace updater {
namespace {

constexpr std::uint64_t SECTOR = ERASE_UNIT;

std::uint64_t round_up(std::uint64_t value) {
    return (value + SECTOR - 1) / SECTOR * SECTOR;
}

bool overlaps(std::uint64_t start, std::uint64_t end, std::uint64_t other_start,
              std::uint64_t other_end) {
    return start < other_end && other_start < end;
}

std::string past_the_end(const std::string& target, const FlashRegion& region,
                         std::uint32_t flash_bytes) {
    const std::string name = alias_partition(target).value_or(target);
    if (check_partition(name)) {
        return fmt::format(
            "Partition {} (0x{:X}, size 0x{:X}) runs past the end of the module's "
            "flash ({})",
            printable(name), region.start, region.size, flash_size_words(flash_bytes));
    }
    return fmt::format(
        "Erase of 0x{:X} bytes at 0x{:X} runs past the end of the module's flash "
        "({})",
        region.size, region.start, flash_size_words(flash_bytes));
}

// Walks the script as the runner does and throws where the runner would fail.
class ScriptChecker {
  public:
    explicit ScriptChecker(const FlashFacts& flash)
        : flash_(flash),
          window_{PARTITIONS().start("config"), PARTITIONS().size("config")},
          ota_start_(PARTITIONS().start("otadata")),
          ota_end_(ota_start_ + std::uint64_t{PARTITIONS().size("otadata")}) {}

    void check(const Script& script, const ScriptFlags& flags) {
        if (!flags.no_erase) {
            for (const auto& instruction : script) {
                if (instruction.command == "e") {
                    check_erase(instruction);
                }
            }
        }
        if (flags.erase_fs) {
            const std::string area = flash_.flash_bytes == 8388608 ? "fs1" : "fs";
            const FlashRegion fs{PARTITIONS().start(area), PARTITIONS().size(area)};
            if (!on_flash(fs.start, fs.size, flash_.flash_bytes)) {
                throw Failure(missing_area_message("file-system area", fs.start, fs.size,
                                                   flash_.flash_bytes));
            }
            touch(fs.start, std::uint64_t{fs.start} + fs.size);
        }
        if (flags.erase_nvs) {
            check_erased_region("nvs", {PARTITIONS().start("nvs"), PARTITIONS().size("nvs")});
        }
        for (const auto& instruction : script) {
            check_write(instruction);
        }
        if (boot_choice_ && !ota_updated_ &&
            !on_flash(ota_start_, ota_end_ - ota_start_, flash_.flash_bytes)) {
            throw Failure(past_the_end("otadata",
                                       {static_cast<std::uint32_t>(ota_start_),
                                        static_cast<std::uint32_t>(ota_end_ - ota_start_)},
                                       flash_.flash_bytes));
        }
    }

  private:
    void check_erase(const Instruction& instruction) {
        const std::string& target = instruction.target;
        if (target == "fs" || target == "fs1") {
            return;  // the file-system erase picks its area by flash size
        }
        if (target == "all") {
            ota_updated_ = true;
            return;
        }
        const FlashRegion region = erase_region_of(instruction);
        if (region.start <= ota_start_ && std::uint64_t{region.start} + region.size >= ota_end_) {
            ota_updated_ = true;
        }
        check_erased_region(target, region);
    }

    void check_erased_region(const std::string& target, const FlashRegion& region) {
        if (region.size == 0) {
            return;  // nothing is sent
        }
        const SectorSpan span = cleared_sectors(region);
        if (span.end > flash_.flash_bytes) {
            throw Failure(past_the_end(target, region, flash_.flash_bytes));
        }
        touch(span.start, span.end);
    }

    void check_write(const Instruction& instruction) {
        const std::string letter = command_letter(instruction.command);
        if (letter != "w" && letter != "o") {
            if (instruction.command == "e") {
                return;
            }
            throw InputError(fmt::format("Invalid script command {}", printable(letter)));
        }
        const Bytes& contents = image_of(instruction);
        const std::string& target = instruction.target;
        const bool table_name = check_partition(target);
        if (target == "otadata" || (!table_name && target == "ota")) {
            ota_updated_ = true;
        }
        if (table_name && (target == "ota_0" || target == "factory")) {
            boot_choice_ = true;
        }
        const WriteTarget to = write_target_of(instruction, flash_.flash_bytes);
        const WritePlan plan = plan_protected_write(to.start, contents.size(), letter == "o",
                                                    to.size, flash_.flash_bytes, window_);
        if (plan.plain) {
            if (!on_flash(to.start, contents.size(), flash_.flash_bytes)) {
                throw Failure(content_does_not_fit_message(to.start, flash_.flash_bytes));
            }
            touch(to.start, to.start + std::uint64_t{contents.size()});
        } else if (plan.needs_block) {
            touch(window_.start, std::uint64_t{window_.start} + window_.size);
        }
        if (plan.failure) {
            throw Failure(*plan.failure);
        }
        const std::uint64_t extent = to.size ? *to.size : contents.size();
        if (to.start <= ota_start_ && to.start + extent >= ota_end_) {
            ota_updated_ = true;
        }
    }

    // A range the run erases or writes, or whose block it keeps: when it meets the
    // configuration block, the block must be on the flash (it is read, kept and saved).
    void touch(std::uint64_t start, std::uint64_t end) {
        const std::uint64_t window_end = std::uint64_t{window_.start} + window_.size;
        if (overlaps(start, end, window_.start, window_end) &&
            !on_flash(window_.start, window_.size, flash_.flash_bytes)) {
            throw Failure(
                past_the_end("config", {window_.start, window_.size}, flash_.flash_bytes));
        }
    }

    const FlashFacts& flash_;
    ConfigWindow window_;
    std::uint64_t ota_start_;
    std::uint64_t ota_end_;
    bool ota_updated_ = false;
    bool boot_choice_ = false;
};

}  // namespace

std::optional<std::string> alias_partition(const std::string& target) {
    if (target == "cb") {
        return "config";
    }
    if (target == "ota") {
        return "otadata";
    }
    return std::nullopt;
}

FlashRegion erase_region_of(const Instruction& instruction) {
    const std::string& target = instruction.target;
    if (check_partition(target)) {
        return {PARTITIONS().start(target), PARTITIONS().size(target)};
    }
    if (auto name = alias_partition(target)) {
        return {PARTITIONS().start(*name), PARTITIONS().size(*name)};
    }
    auto start = parse_hex(target);
    if (!start) {
        throw InputError(fmt::format(
            "Invalid erase target {}: not a partition or a hexadecimal offset", printable(target)));
    }
    const std::string* size_text = std::get_if<std::string>(&instruction.argument);
    if (size_text == nullptr) {
        throw InputError(fmt::format("Erase instruction for offset {} has no hexadecimal size",
                                     printable(target)));
    }
    auto size = parse_hex(*size_text);
    if (!size) {
        throw InputError(
            fmt::format("Invalid erase size {} for offset {}: not a hexadecimal number",
                        printable(*size_text), printable(target)));
    }
    return {*start, *size};
}

WriteTarget write_target_of(const Instruction& instruction, std::uint32_t flash_size) {
    const std::string& target = instruction.target;
    std::string start_text = target;
    std::optional<std::uint32_t> size;
    if (check_partition(target)) {
        start_text = PARTITIONS().find(target)->start;
        size = target == "all" ? flash_size : PARTITIONS().size(target);
    } else if (auto name = alias_partition(target)) {
        start_text = PARTITIONS().find(*name)->start;
        size = PARTITIONS().size(*name);
    }
    const auto start = parse_hex(start_text);
    if (!start) {
        throw InputError(
            fmt::format("Invalid partition or memory region {}", printable(start_text)));
    }
    return {*start, size};
}

const Bytes& image_of(const Instruction& instruction) {
    const ImageBytes* image = std::get_if<ImageBytes>(&instruction.argument);
    if (image == nullptr || !*image) {
        throw InputError(fmt::format("Script command {} for {} carries no image",
                                     printable(instruction.command),
                                     printable(instruction.target)));
    }
    return **image;
}

ScriptFlags scan_script(const Script& script, bool erase_fs, bool erase_nvs) {
    ScriptFlags flags{erase_fs, erase_nvs, false};
    for (const auto& instruction : script) {
        const bool is_erase = instruction.command == "e";
        if (instruction.target == "fs" || instruction.target == "fs1") {
            flags.erase_fs = is_erase;
        } else if (instruction.target == "nvs") {
            flags.erase_nvs = is_erase;
        } else if (instruction.target == "all") {
            flags.erase_fs = false;
            flags.erase_nvs = false;
            flags.no_erase = !is_erase;
        }
    }
    return flags;
}

SectorSpan cleared_sectors(const FlashRegion& region) {
    const std::uint64_t start = region.start - region.start % SECTOR;
    const std::uint64_t end = std::max(round_up(std::uint64_t{region.start} + region.size),
                                       start + round_up(region.size));
    return {start, end};
}

void check_script(const Script& script, const ScriptFlags& flags, const FlashFacts& flash) {
    ScriptChecker(flash).check(script, flags);
}

}  // namespace updater
