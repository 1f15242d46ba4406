#include "config/block_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/format.h"
#include "common/printable.h"
#include "common/user_folders.h"
#include "config/journal_lock.h"

namespace updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".cb";
// "2026-12-16T06-45-07.123Z": the UTC time a person reads, with no character a file system
// refuses.
constexpr std::size_t kStampLength = 24;
// A stamp and ".cb": the whole name of a copy saved by versions before the numbers.
constexpr std::size_t kNameLength = kStampLength + 3;
// A copy is named "000042-2026-12-16T06-45-07.123Z.cb": the journal's own sequence number, then
// the time. The number, not the clock, orders the copies (a computer's clock may be far behind
// after a power cut); it lives in the name so that the order travels with each file and there is
// no counter to keep in step with the copies, or to lose: the next number is one more than the
// highest present. Copies of earlier versions carry the time alone and are older than any
// numbered one.
constexpr std::size_t kSequenceDigits = 6;

bool is_stamp(std::string_view text) {
    return text.size() == kStampLength && text[10] == 'T' && text[23] == 'Z';
}

// Where a copy stands in the journal's order; a larger one is newer.
struct CopyName {
    bool numbered = false;
    std::uint64_t sequence = 0;
    std::string stamp;

    auto operator<=>(const CopyName&) const = default;
};

std::optional<CopyName> parse_copy_name(const std::string& name) {
    if (!name.ends_with(kSuffix)) {
        return std::nullopt;
    }
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
    if (is_stamp(stem)) {
        return CopyName{false, 0, std::string(stem)};
    }
    const std::size_t dash = stem.find('-');
    if (dash == std::string_view::npos || dash < kSequenceDigits || dash > 19 ||
        !is_stamp(stem.substr(dash + 1)) ||
        !std::all_of(stem.begin(), stem.begin() + static_cast<std::ptrdiff_t>(dash),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return CopyName{true, std::stoull(std::string(stem.substr(0, dash))),
                    std::string(stem.substr(dash + 1))};
}

bool is_copy_name(const std::string& name) {
    return parse_copy_name(name).has_value();
}

std::string stamp_of(std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    const std::tm utc = utc_calendar_time(seconds);
    return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       (ms.count() % 1000 + 1000) % 1000);
}

std::string copy_name(std::uint64_t sequence, const std::string& stamp) {
    return fmt::format("{:0{}}-{}{}", sequence, kSequenceDigits, stamp, kSuffix);
}

// "2026-12-16 06:45:07 UTC" of a stamp.
std::string saved_at_of_stamp(const std::string& stamp) {
    return fmt::format("{} {}:{}:{} UTC", stamp.substr(0, 10), stamp.substr(11, 2),
                       stamp.substr(14, 2), stamp.substr(17, 2));
}

std::string saved_at_of(const std::string& name) {
    const auto parsed = parse_copy_name(name);
    return parsed ? saved_at_of_stamp(parsed->stamp) : std::string();
}

// How a user points the journal at another folder: XDG_STATE_HOME on this platform.
std::string journal_folder_hint() {
    return "set XDG_STATE_HOME to a folder you can write to (the journal then lives in "
           "$XDG_STATE_HOME/updater/blocks)";
}

// The journal helpers turn file errors into this Failure. It ends begin_block_change before a
// change is handed out, while the settling steps in check_block and done catch it and go on.
[[noreturn]] void fail(const fs::path& path, const std::string& reason) {
    throw Failure(fmt::format(
        "Cannot save a copy of the configuration block to {}: {}. The block is not changed "
        "without a copy; {}",
        path.string(), reason, journal_folder_hint()));
}

// A file of the journal that is there and cannot be read: the journal cannot tell what it holds,
// so the run stops and says how to go on.
[[noreturn]] void unreadable(const char* what, const fs::path& path, const std::string& reason,
                             const char* without_it) {
    throw Failure(
        fmt::format("Cannot read the journal {} {}: {}. Move it out of the folder or "
                    "remove it; {}",
                    what, path.string(), reason, without_it));
}

std::optional<Bytes> read_copy(const fs::path& path) {
    std::optional<std::string> text;
    try {
        text = files::read_state_file(path);
    } catch (const files::StateFileError& error) {
        unreadable("copy", path, error.what(), "the journal keeps its other copies");
    }
    if (!text) {
        return std::nullopt;
    }
    try {
        return base64_decode(*text);
    } catch (const InputError&) {
        return std::nullopt;  // not one of ours: never offered for a restore
    }
}

void make_private(const fs::path& folder) {
    try {
        files::make_private_folder(folder);
    } catch (const files::StateFileError& error) {
        fail(folder, error.what());
    }
}

// Creates the folder (and the missing ones above it, each private from the start) and makes it
// and the folders above it up to `top` private to the user. Only the journal's own folders are
// narrowed: the state folder and everything above it that was there belong to the user.
void make_private_folders(const fs::path& folder, const fs::path& top) {
    try {
        files::create_private_folders(folder);
    } catch (const files::StateFileError& error) {
        fail(folder, error.what());
    }
    make_private(folder);
    if (top.empty()) {
        return;
    }
    for (fs::path at = folder; at != top && at.has_relative_path();) {
        at = at.parent_path();
        make_private(at);
    }
}

// Writes the copy under the first free name from `path` on (a millisecond later each time): an
// existing file is never replaced, so two runs saving at the same moment each keep their copy.
// Returns the name it took.
fs::path write_atomically(fs::path path, const std::string& text,
                          const std::function<fs::path()>& next_name) {
    try {
        // False means only that the name is taken; any other trouble arrives as StateFileError and
        // ends the loop.
        while (!files::create_new_file(path, text)) {
            path = next_name();
        }
    } catch (const files::StateFileError& error) {
        fail(path, error.what());
    }
    return path;
}

// A reader sees the old file or the new one, never a part.
void replace_atomically(const fs::path& path, const std::string& text) {
    try {
        files::replace_state_file(path, text);
    } catch (const files::StateFileError& error) {
        fail(path, error.what());
    }
}

fs::path state_home() {
    if (auto folder = user_state_folder()) {
        return *folder;
    }
    throw Failure(
        "Cannot save a copy of the configuration block: neither XDG_STATE_HOME nor a home "
        "folder is known; " +
        journal_folder_hint());
}

constexpr std::string_view kEntryName = "pending.entry";
constexpr std::string_view kEntryMagic = "updater block journal entry 1";

std::string entry_text(const JournalEntry& entry) {
    std::string text = fmt::format(
        "{}\nstate {}\nstarted {}\ncommand {}\nbefore-copy {}\nbefore {}\nintended {}\n",
        kEntryMagic, entry.damaged ? "damaged" : "pending", entry.started, entry.command,
        entry.before_copy, base64_encode(entry.before), base64_encode(entry.intended));
    for (const Bytes& stage : entry.stages) {
        text += "stage " + base64_encode(stage) + "\n";
    }
    return text;
}

std::optional<JournalEntry> parse_entry(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kEntryMagic) {
        return std::nullopt;
    }
    JournalEntry entry;
    bool has_before = false;
    bool has_intended = false;
    try {
        while (std::getline(in, line)) {
            const auto space = line.find(' ');
            const std::string key = line.substr(0, space);
            const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
            if (key == "state") {
                entry.damaged = value == "damaged";
            } else if (key == "started") {
                entry.started = value;
            } else if (key == "command") {
                entry.command = value;
            } else if (key == "before-copy") {
                entry.before_copy = value;
            } else if (key == "before") {
                entry.before = base64_decode(value);
                has_before = true;
            } else if (key == "intended") {
                entry.intended = base64_decode(value);
                has_intended = true;
            } else if (key == "stage") {
                entry.stages.push_back(base64_decode(value));
            }
        }
    } catch (const InputError&) {
        return std::nullopt;
    }
    if (!has_before || !has_intended || entry.before.size() != JOURNALED_SECTOR_SIZE ||
        entry.intended.size() != JOURNALED_SECTOR_SIZE || entry.started.size() + 3 != kNameLength ||
        std::ranges::any_of(entry.stages, [](const Bytes& stage) {
            return stage.size() != JOURNALED_SECTOR_SIZE;
        })) {
        return std::nullopt;
    }
    return entry;
}

// Every byte of `sector` keeps every 1-bit of the same byte of `reference`: what an erase of
// `reference` leaves when cut (it only sets bits), and what a program from erased bytes toward
// `reference` leaves when cut (it only clears bits the result has clear).
bool keeps_every_one_bit(std::span<const std::uint8_t> sector,
                         std::span<const std::uint8_t> reference) {
    return sector.size() == reference.size() &&
           std::equal(sector.begin(), sector.end(), reference.begin(),
                      [](std::uint8_t b, std::uint8_t ref) { return (b & ref) == ref; });
}

}  // namespace

// Compares half-open ranges: the write must start before the sector's end and end after its start.
// A write that ends exactly at the sector's start does not touch it, nor does one of length 0.
bool touches_journaled_sector(std::uint64_t start, std::uint64_t length) {
    return length > 0 && start < std::uint64_t{JOURNALED_SECTOR_START} + JOURNALED_SECTOR_SIZE &&
           start + length > JOURNALED_SECTOR_START;
}

// The write has to span the sector from first byte to last; one that starts a byte late touches
// the sector but does not cover it.
bool covers_journaled_sector(std::uint64_t start, std::uint64_t length) {
    return start <= JOURNALED_SECTOR_START &&
           start + length >= std::uint64_t{JOURNALED_SECTOR_START} + JOURNALED_SECTOR_SIZE;
}

Bytes sector_after_write(std::span<const std::uint8_t> before, std::uint64_t offset,
                         std::span<const std::uint8_t> data) {
    Bytes sector(before.begin(), before.end());
    for (std::size_t i = 0; i < sector.size(); ++i) {
        const std::uint64_t address = JOURNALED_SECTOR_START + i;
        // The first test guards the unsigned subtraction, which would wrap for an address below
        // offset. A 16-byte write at the sector's start + 256 puts data[0] to data[15] into
        // sector[256] to sector[271]; the other bytes stay as before, and data outside the sector
        // is ignored.
        if (address >= offset && address - offset < data.size()) {
            sector[i] = data[static_cast<std::size_t>(address - offset)];
        }
    }
    return sector;
}

std::string journal_stamp(std::chrono::system_clock::time_point now) {
    return stamp_of(now);
}

std::string JournalEntry::started_at() const {
    return saved_at_of_stamp(started);
}

Settlement settle(std::span<const std::uint8_t> sector, const JournalEntry& entry) {
    if (std::ranges::equal(sector, entry.before)) {
        return Settlement::NotApplied;
    }
    if (std::ranges::equal(sector, entry.intended)) {
        return Settlement::Applied;
    }
    // One cut falls in one erase (every byte keeps the 1-bits of the state it erased) or in one
    // program (every byte keeps the 1-bits of the state it was programming). The states are
    // before, intended and those the change passes through on the way.
    const bool cut =
        keeps_every_one_bit(sector, entry.before) || keeps_every_one_bit(sector, entry.intended) ||
        std::ranges::any_of(entry.stages,
                            [&](const Bytes& stage) { return keeps_every_one_bit(sector, stage); });
    return cut ? Settlement::Damaged : Settlement::ChangedSince;
}

BlockJournal::BlockJournal(fs::path module_folder, fs::path private_top)
    : folder_(std::move(module_folder)), private_top_(std::move(private_top)) {}

BlockJournal BlockJournal::for_module(const std::string& wmac) {
    const fs::path own = state_home() / "updater";
    return BlockJournal(own / "blocks" / wmac, own);
}

void BlockJournal::make_folders() const {
    make_private_folders(folder_, private_top_);
}

fs::path BlockJournal::lock_file() const {
    return folder_ / ".lock";
}

std::vector<fs::path> BlockJournal::copies_newest_first() const {
    std::vector<std::pair<CopyName, fs::path>> copies;
    std::error_code error;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        auto name = parse_copy_name(path.filename().string());
        if (!name) {
            continue;
        }
        std::error_code status_error;
        const fs::file_status status = it->status(status_error);
        if (status_error) {
            unreadable("copy", path, status_error.message(), "the journal keeps its other copies");
        }
        if (fs::is_directory(status)) {
            unreadable("copy", path, "it is a folder, not a file",
                       "the journal keeps its other copies");
        }
        if (fs::is_regular_file(status)) {
            copies.emplace_back(std::move(*name), path);
        }
    }
    std::sort(copies.begin(), copies.end(), std::greater<>());
    std::vector<fs::path> paths;
    for (auto& copy : copies) {
        paths.push_back(std::move(copy.second));
    }
    return paths;
}

std::uint64_t BlockJournal::next_sequence() const {
    // Every name that holds a number counts, readable or not: the next copy is newer than all.
    std::uint64_t highest = 0;
    std::error_code error;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        if (const auto name = parse_copy_name(it->path().filename().string())) {
            highest = std::max(highest, name->sequence);
        }
    }
    return highest + 1;
}

// Passes over a copy that does not decode and tries the next older one.
std::optional<JournalCopy> BlockJournal::newest() const {
    for (const auto& path : copies_newest_first()) {
        if (auto block = read_copy(path)) {
            return JournalCopy{path, std::move(*block), saved_at_of(path.filename().string())};
        }
    }
    return std::nullopt;
}

std::optional<JournalCopy> BlockJournal::copy(const std::string& name) const {
    // An entry made without a copy holds an empty name and ends here, before any file is looked
    // for.
    if (!is_copy_name(name)) {
        return std::nullopt;
    }
    if (auto block = read_copy(folder_ / name)) {
        return JournalCopy{folder_ / name, std::move(*block), saved_at_of(name)};
    }
    return std::nullopt;
}

std::optional<fs::path> BlockJournal::save(std::span<const std::uint8_t> block,
                                           std::chrono::system_clock::time_point now) {
    if (auto last = newest(); last && std::ranges::equal(last->block, block)) {
        return std::nullopt;
    }
    make_folders();
    // A name taken already (another run, or a file put there) is never replaced: the copy takes
    // the next number.
    std::uint64_t sequence = next_sequence();
    const std::string stamp = stamp_of(now);
    const fs::path path =
        write_atomically(folder_ / copy_name(sequence, stamp), base64_encode(block) + "\n",
                         [&] { return folder_ / copy_name(++sequence, stamp); });
    prune(path);
    return path;
}

std::optional<JournalEntry> BlockJournal::pending() const {
    std::optional<std::string> text;
    try {
        text = files::read_state_file(folder_ / kEntryName);
    } catch (const files::StateFileError& error) {
        unreadable("entry", folder_ / kEntryName, error.what(),
                   "the journal then forgets that change, nothing else");
    }
    if (!text) {
        return std::nullopt;
    }
    return parse_entry(*text);
}

// There is one entry file per module folder, so this replaces whatever entry was there. The
// callers hold the journal lock.
void BlockJournal::write_pending(const JournalEntry& entry) {
    make_folders();
    replace_atomically(folder_ / kEntryName, entry_text(entry));
}

void BlockJournal::clear_pending(const std::string& started) {
    const auto entry = pending();
    // Only a readable entry with another start stamp is spared. An unreadable one is removed, and
    // a missing file is no error for fs::remove.
    if (entry && entry->started != started) {
        return;  // another run's entry took its place
    }
    std::error_code error;
    fs::remove(folder_ / kEntryName, error);
    if (error) {
        fail(folder_ / kEntryName, error.message());
    }
}

void BlockJournal::prune(const fs::path& just_written) const {
    const auto entry = pending();
    const std::string named = entry ? entry->before_copy : std::string();
    std::size_t kept = 0;
    // Newest first: the newest is always among the kept.
    for (const auto& path : copies_newest_first()) {
        // Files that do not hold a block are not ours: they are neither counted nor removed.
        if (!read_copy(path)) {
            continue;
        }
        if (kept < KEEP_COPIES || path.filename() == named || path == just_written) {
            ++kept;
            continue;
        }
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

}  // namespace updater
