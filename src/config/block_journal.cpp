#include "config/block_journal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/errors.h"
#include "common/format.h"

namespace updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".cb";
// "2026-12-16T06-45-07.123Z.cb": sorts by time, and holds no character a file system refuses.
constexpr std::size_t kNameLength = 24 + 3;

bool is_copy_name(const std::string& name) {
    return name.size() == kNameLength && name.ends_with(kSuffix) && name[10] == 'T' &&
           name[23] == 'Z';
}

std::string copy_name(std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}Z.cb", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       ms.count() % 1000);
}

std::string saved_at_of(const std::string& name) {
    return fmt::format("{} {}:{}:{} UTC", name.substr(0, 10), name.substr(11, 2),
                       name.substr(14, 2), name.substr(17, 2));
}

bool is_blank(std::span<const std::uint8_t> block) {
    return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0xFF; });
}

[[noreturn]] void fail(const fs::path& path, const std::string& reason) {
    throw Failure(fmt::format("Cannot save a copy of the configuration block to {}: {}",
                              path.string(), reason));
}

std::optional<Bytes> read_copy(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        return base64_decode(text);
    } catch (const InputError&) {
        return std::nullopt;  // not one of ours: never offered for a restore
    }
}

void make_private(const fs::path& folder) {
    if (::chmod(folder.c_str(), 0700) != 0) {
        fail(folder, std::strerror(errno));
    }
}

// Creates the folder (and the missing ones above it) and makes it and the folders above it up
// to `top` private to the user. Only the journal's own folders are narrowed: the state folder
// and everything above it belong to the user.
void make_private_folders(const fs::path& folder, const fs::path& top) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        fail(folder, error.message());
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

// Writes the copy under a name of this process's own, then links it in under the first free
// name from `path` on (a millisecond later each time): link() never replaces an existing file,
// so two runs saving at the same moment each keep their copy. Returns the name it took.
fs::path write_atomically(fs::path path, const std::string& text,
                          const std::function<fs::path()>& next_name) {
    const fs::path temporary =
        path.parent_path() / fmt::format(".tmp-{}-{}", ::getpid(), path.filename().string());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(path, std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int saved = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            fail(path, std::strerror(saved));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        fail(path, std::strerror(saved));
    }
    while (::link(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        if (saved != EEXIST) {
            ::unlink(temporary.c_str());
            fail(path, std::strerror(saved));
        }
        path = next_name();
    }
    ::unlink(temporary.c_str());
    // The new name itself must survive a power cut of the computer.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return path;
}

fs::path state_home() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr) {
            home = entry->pw_dir;
        }
    }
    if (home == nullptr || home[0] == '\0') {
        throw Failure(
            "Cannot save a copy of the configuration block: neither XDG_STATE_HOME nor a home "
            "folder is known");
    }
    return fs::path(home) / ".local" / "state";
}

std::string module_id(DeviceProgrammer& prog) {
    const auto mac = prog.read_mac();
    return mac_to_string(mac);
}

}  // namespace

bool touches_journaled_sector(std::uint64_t start, std::uint64_t length) {
    return length > 0 && start < std::uint64_t{JOURNALED_SECTOR_START} + JOURNALED_SECTOR_SIZE &&
           start + length > JOURNALED_SECTOR_START;
}

BlockJournal::BlockJournal(fs::path module_folder, fs::path private_top)
    : folder_(std::move(module_folder)), private_top_(std::move(private_top)) {}

BlockJournal BlockJournal::for_module(const std::string& wmac) {
    const fs::path own = state_home() / "updater";
    return BlockJournal(own / "blocks" / wmac, own);
}

std::vector<fs::path> BlockJournal::copies_newest_first() const {
    std::vector<fs::path> copies;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
        if (entry.is_regular_file() && is_copy_name(entry.path().filename().string())) {
            copies.push_back(entry.path());
        }
    }
    std::sort(copies.begin(), copies.end(), std::greater<>());
    return copies;
}

std::optional<JournalCopy> BlockJournal::newest() const {
    for (const auto& path : copies_newest_first()) {
        if (auto block = read_copy(path)) {
            return JournalCopy{path, std::move(*block), saved_at_of(path.filename().string())};
        }
    }
    return std::nullopt;
}

std::optional<fs::path> BlockJournal::save(std::span<const std::uint8_t> block,
                                           std::chrono::system_clock::time_point now) {
    if (auto last = newest(); last && std::ranges::equal(last->block, block)) {
        return std::nullopt;
    }
    make_private_folders(folder_, private_top_);
    // Two saves within one millisecond: the later one takes the next free millisecond.
    const fs::path path =
        write_atomically(folder_ / copy_name(now), base64_encode(block) + "\n", [&] {
            now += std::chrono::milliseconds(1);
            return folder_ / copy_name(now);
        });
    prune();
    return path;
}

void BlockJournal::prune() const {
    std::set<Bytes> distinct;
    for (const auto& path : copies_newest_first()) {
        if (distinct.size() >= KEEP_DISTINCT) {
            std::error_code ignored;
            fs::remove(path, ignored);
            continue;
        }
        if (auto block = read_copy(path)) {
            distinct.insert(std::move(*block));
        }
    }
}

void save_block_before_change(DeviceProgrammer& prog, std::span<const std::uint8_t> block) {
    if (is_blank(block)) {
        return;
    }
    BlockJournal journal = BlockJournal::for_module(module_id(prog));
    if (auto written = journal.save(block, std::chrono::system_clock::now())) {
        prog.debug_line("Saved a copy of the configuration block to " + written->string());
    } else if (auto newest = journal.newest()) {
        prog.debug_line("The configuration block is already saved in " + newest->path.string());
    }
}

void read_and_save_block(DeviceProgrammer& prog) {
    const Bytes block = prog.read(JOURNALED_SECTOR_START, JOURNALED_SECTOR_SIZE);
    warn_if_block_blank(prog, block);
    save_block_before_change(prog, block);
}

void warn_if_block_blank(DeviceProgrammer& prog, std::span<const std::uint8_t> block) {
    if (block.empty() || !is_blank(block)) {
        return;
    }
    std::optional<JournalCopy> copy;
    try {
        copy = BlockJournal::for_module(module_id(prog)).newest();
    } catch (const Failure&) {
        return;  // no journal folder known: nothing to point at
    }
    if (!copy || is_blank(copy->block)) {
        return;
    }
    const std::string warning = fmt::format(
        "Warning: the configuration block is blank; the last copy saved on this computer is {} "
        "({}); restore it with: updater cb -r -f {}",
        copy->path.string(), copy->saved_at, copy->path.string());
    // A person reads it on standard error at once; a machine reader gets it as an event.
    prog.console().eprint(warning);
    prog.reporter().note({NoteKind::Warning, warning, {{"journal", copy->path.string()}}});
}

}  // namespace updater
