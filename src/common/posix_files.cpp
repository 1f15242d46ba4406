// Input and backup files on POSIX systems. Every step that decides something about a path works
// on descriptors of what it checked (the folder, the link itself), so nothing can be swapped in
// between the check and the use.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"

namespace updater::files {
namespace {

// As many links as the kernel follows in one path.
constexpr int MAX_LINKS = 40;
// statfs' type of the /proc file system, whose fd links name pipes and sockets.
constexpr long PROC_FILE_SYSTEM = 0x9fa0;

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) {
                ::close(fd_);
            }
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now, reporting the error a deferred write may only show here.
    int close() { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

Failure system_failure(const char* what, const std::string& path, int error) {
    return Failure(fmt::format("Cannot {} {}: {}", what, path, std::strerror(error)));
}

void write_all(int fd, std::span<const std::uint8_t> contents, const std::string& path) {
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw system_failure("write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Writes into a stream, device, pipe or socket that is already there.
void write_into(Descriptor file, const std::string& path, std::span<const std::uint8_t> contents) {
    if (!file.valid()) {
        throw system_failure("open", path, errno);
    }
    write_all(file.get(), contents, path);
    if (file.close() != 0) {
        throw system_failure("write", path, errno);
    }
}

// One of our own standard streams reached by name (/dev/stdout, /proc/self/fd/1): the backup goes
// into the stream the caller set up, whatever it is, never into a replacement file.
Descriptor own_stream(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return Descriptor();
    }
    for (int own : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream {};
        if (::fstat(own, &stream) == 0 && stream.st_dev == info.st_dev &&
            stream.st_ino == info.st_ino) {
            return Descriptor(::fcntl(own, F_DUPFD_CLOEXEC, 0));
        }
    }
    return Descriptor();
}

// A socket cannot be opened by name: connect to it as a listening Unix socket.
Descriptor connect_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return Descriptor();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.valid() &&
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Descriptor();
    }
    return socket;
}

// A path cut into the folder that holds its last name and that name.
struct Place {
    std::string folder;
    std::string name;
};

Place place_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The kernel's protected-symlinks rule: in a folder that anyone may write to and that is sticky
// (/tmp), a link is followed only when it belongs to the follower or to the folder's owner.
// Anyone can plant a link there; following it would let them choose what this run replaces.
void check_link_may_be_followed(const struct stat& folder, const struct stat& link,
                                const std::string& link_path, const std::string& asked) {
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    if (!shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid) {
        return;
    }
    throw Failure(fmt::format(
        "Cannot write {}: {} is a symbolic link of another user (uid {}) in a folder anyone may "
        "write to, and such a link is not followed (it could point at someone else's file); "
        "nothing was written",
        asked, link_path, link.st_uid));
}

std::string link_text(const Descriptor& link, const std::string& link_path) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
    if (n < 0) {
        throw system_failure("read the link", link_path, errno);
    }
    if (n == 0 || static_cast<std::size_t>(n) >= target.size()) {
        throw system_failure("follow", link_path, ENAMETOOLONG);
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

bool in_proc(const Descriptor& folder) {
    struct statfs info {};
    return ::fstatfs(folder.get(), &info) == 0 && info.f_type == PROC_FILE_SYSTEM;
}

// The new contents under a temporary name in the folder, then renamed over `name` there. Both
// go through the folder's descriptor, the one whose entries were checked.
void replace_in_folder(const Descriptor& folder, const std::string& name, const std::string& shown,
                       std::span<const std::uint8_t> contents) {
    std::random_device seed;
    std::mt19937 random(seed());
    std::string temporary;
    Descriptor file;
    for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
        temporary = fmt::format(".updater-backup-{:08x}", random());
        file = Descriptor(::openat(folder.get(), temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid() && errno != EEXIST) {
            throw system_failure("create", shown, errno);
        }
    }
    if (!file.valid()) {
        throw system_failure("create", shown, EEXIST);
    }
    // Removes the temporary file again unless it became the backup.
    struct Leftover {
        const Descriptor& folder;
        const std::string& name;
        bool keep = false;
        ~Leftover() {
            if (!keep) {
                ::unlinkat(folder.get(), name.c_str(), 0);
            }
        }
    } leftover{folder, temporary};

    // The umask may take bits away; the backup is the owner's alone either way.
    (void)::fchmod(file.get(), 0600);
    write_all(file.get(), contents, shown);
    if (::fsync(file.get()) != 0 || file.close() != 0) {
        throw system_failure("write", shown, errno);
    }
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        throw system_failure("create", shown, errno);
    }
    leftover.keep = true;
    // Make the rename itself durable; a folder that cannot be synced changes nothing above.
    ::fsync(folder.get());
}

}  // namespace

std::vector<std::uint8_t> read_input(const std::string& path, std::size_t limit) {
    // Opening a FIFO for reading waits for a writer unless it is non-blocking; once open, a
    // FIFO without a writer reads as its end, so blocking reads are safe again.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        throw system_failure("open", path, errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
        throw FolderError(fmt::format("Cannot read {}: it is a folder, not a file", path));
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw system_failure("read", path, errno);
    }
    std::vector<std::uint8_t> data;
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        data.reserve(std::min(static_cast<std::size_t>(info.st_size), limit));
    }
    std::uint8_t buffer[65536];
    while (data.size() < limit) {
        const std::size_t wanted = std::min(sizeof buffer, limit - data.size());
        const ssize_t n = ::read(file.get(), buffer, wanted);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw system_failure("read", path, errno);
        }
        if (n == 0) {
            break;
        }
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

void replace_file(const std::string& path, std::span<const std::uint8_t> contents) {
    if (Descriptor stream = own_stream(path); stream.valid()) {
        write_into(std::move(stream), path, contents);
        return;
    }
    std::string current = path;
    for (int links = 0;; ++links) {
        if (links > MAX_LINKS) {
            throw system_failure("follow", path, ELOOP);
        }
        const Place place = place_of(current);
        if (place.name.empty() || place.name == "." || place.name == "..") {
            throw FolderError(fmt::format("Cannot write {}: it is a folder, not a file", path));
        }
        Descriptor folder(::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid()) {
            throw system_failure("create", path, errno);
        }
        // The entry itself, a link included: what is checked below is what is used.
        Descriptor entry(
            ::openat(folder.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry.valid()) {
            if (errno != ENOENT) {
                throw system_failure("open", path, errno);
            }
            replace_in_folder(folder, place.name, path, contents);
            return;
        }
        struct stat info {};
        if (::fstat(entry.get(), &info) != 0) {
            throw system_failure("open", path, errno);
        }
        if (S_ISLNK(info.st_mode)) {
            // A link stays a link: the file its chain ends at is replaced (a dangling link names
            // the file to create).
            struct stat folder_info {};
            if (::fstat(folder.get(), &folder_info) != 0) {
                throw system_failure("open", path, errno);
            }
            check_link_may_be_followed(folder_info, info, current, path);
            const std::string target = link_text(entry, current);
            if (target.front() != '/' && in_proc(folder)) {
                // /proc/self/fd/N of a pipe or socket names no path ("pipe:[1234]"): open the
                // object the link stands for.
                write_into(Descriptor(::openat(folder.get(), place.name.c_str(),
                                               O_WRONLY | O_NOCTTY | O_CLOEXEC)),
                           path, contents);
                return;
            }
            current = target.front() == '/' ? target : joined(place.folder, target);
            continue;
        }
        if (S_ISREG(info.st_mode)) {
            if ((info.st_mode & S_IWUSR) == 0) {
                const std::string which =
                    current == path ? "the file" : current + ", the file it links to,";
                throw Failure(fmt::format(
                    "Cannot write {}: {} is read-only (its owner may not write it); make it "
                    "writable or choose another file. Nothing was written",
                    path, which));
            }
            replace_in_folder(folder, place.name, path, contents);
            return;
        }
        if (S_ISDIR(info.st_mode)) {
            throw FolderError(fmt::format("Cannot write {}: it is a folder, not a file", path));
        }
        // Character devices and FIFOs are written into as they are: replacing them would turn
        // /dev/null or a pipe into a plain file.
        if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
            write_into(Descriptor(::openat(folder.get(), place.name.c_str(),
                                           O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC)),
                       path, contents);
            return;
        }
        if (S_ISSOCK(info.st_mode)) {
            write_into(connect_socket(current), path, contents);
            return;
        }
        if (S_ISBLK(info.st_mode)) {
            throw Failure(
                fmt::format("Cannot write {}: it is a block device (a disk), not a file", path));
        }
        throw Failure(fmt::format("Cannot write {}: it is not a file", path));
    }
}

namespace {

[[noreturn]] void state_failure(int error) {
    throw StateFileError(std::strerror(error));
}

// The name a state file is written under before it takes its place: this process's own.
std::filesystem::path state_temporary(const std::filesystem::path& path) {
    return path.parent_path() / fmt::format(".tmp-{}-{}", ::getpid(), path.filename().string());
}

// Writes `contents` into a new file at `temporary` and flushes it.
void write_state_temporary(const std::filesystem::path& temporary, std::string_view contents) {
    Descriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid()) {
        state_failure(errno);
    }
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(file.get(), contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int saved = errno;
            file.close();
            ::unlink(temporary.c_str());
            state_failure(saved);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0 || file.close() != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        state_failure(saved);
    }
}

// The new name itself must survive a power cut of the computer.
void sync_folder_of(const std::filesystem::path& path) {
    Descriptor folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) {
        ::fsync(folder.get());
    }
}

}  // namespace

void make_private_folder(const std::filesystem::path& folder) {
    if (::chmod(folder.c_str(), 0700) != 0) {
        state_failure(errno);
    }
}

void create_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path at;
    for (const auto& part : folder) {
        at /= part;
        if (part == at.root_path() || part.empty()) {
            continue;
        }
        // mkdir's mode is narrowed by the umask, never widened: the folder is no wider than
        // 0700 from the start, and chmod then makes it exactly that.
        if (::mkdir(at.c_str(), 0700) == 0) {
            if (::chmod(at.c_str(), 0700) != 0) {
                state_failure(errno);
            }
            continue;
        }
        const int error = errno;
        struct stat info {};
        if (error == EEXIST && ::stat(at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                throw StateFileError(fmt::format("{} is not a folder", at.string()));
            }
            continue;
        }
        throw StateFileError(
            fmt::format("cannot create {}: {}", at.string(), std::strerror(error)));
    }
}

std::optional<std::string> read_state_file(const std::filesystem::path& path) {
    // Non-blocking: a FIFO in the file's place must not hold the run.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) {
        // A file where a folder of the path should be: there is no such state file either.
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        state_failure(errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        state_failure(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        throw StateFileError("it is a folder, not a file");
    }
    if (!S_ISREG(info.st_mode)) {
        throw StateFileError("it is not a plain file");
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            state_failure(errno);
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool create_new_file(const std::filesystem::path& path, std::string_view contents) {
    const std::filesystem::path temporary = state_temporary(path);
    write_state_temporary(temporary, contents);
    // link() never replaces an existing file: two runs saving under one name at the same moment
    // each learn whether the name was theirs.
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int error = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        if (error == EEXIST) {
            return false;
        }
        state_failure(error);
    }
    sync_folder_of(path);
    return true;
}

void replace_state_file(const std::filesystem::path& path, std::string_view contents) {
    const std::filesystem::path temporary = state_temporary(path);
    ::unlink(temporary.c_str());
    write_state_temporary(temporary, contents);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        state_failure(error);
    }
    sync_folder_of(path);
}

void check_appendable(const std::string& path) {
    Descriptor file(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    if (!file.valid()) {
        throw system_failure("open", path, errno);
    }
}

void append_line(const std::string& path, std::string_view line) {
    Descriptor file(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    if (!file.valid()) {
        throw system_failure("open", path, errno);
    }
    std::string whole(line);
    whole += '\n';
    write_all(file.get(),
              std::span(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()), path);
    if (file.close() != 0) {
        throw system_failure("write", path, errno);
    }
}

}  // namespace updater::files
