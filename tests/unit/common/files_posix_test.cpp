#include "common/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using updater::Failure;
using updater::files::FolderError;
using updater::files::read_input;
using updater::files::replace_file;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test runs in a fresh temporary folder, which is also the current folder.
class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(previous_); }

    static std::string text_of(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void put(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
    static Bytes pattern(std::size_t n, std::uint8_t seed) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
        return b;
    }
    static mode_t type_of(const char* path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path, &info), 0) << path;
        return info.st_mode & S_IFMT;
    }
    // The error replace_file gives, or "" when it wrote.
    static std::string replace_error(const std::string& path, const Bytes& contents) {
        try {
            replace_file(path, contents);
            return "";
        } catch (const Failure& e) {
            return e.what();
        }
    }
    // Names in `folder` that start like the temporary files of a replacement.
    static std::vector<std::string> leftovers(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) {
            if (e.path().filename().string().starts_with(".updater-backup-"))
                names.push_back(e.path().filename().string());
        }
        return names;
    }

    testing_support::TempDir dir_{"files-test"};
    fs::path previous_;
};

// Reads everything a peer writes into `fd` until it closes its end, on a thread of its own.
class Drain {
  public:
    explicit Drain(std::function<int()> open_fd)
        : thread_([this, open_fd] {
              const int fd = open_fd();
              char buffer[4096];
              ssize_t n;
              while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
                  data_.append(buffer, static_cast<std::size_t>(n));
              if (fd >= 0)
                  ::close(fd);
          }) {}
    std::string take() {
        thread_.join();
        return data_;
    }

  private:
    std::string data_;
    std::thread thread_;
};

std::string as_text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST_F(Files, BackupsGoIntoDevicesPipesAndSocketsAndThroughLinks) {
    const Bytes contents = pattern(5000, 3);

    // A link to /dev/null: written into, the link kept (and /dev/null never at risk).
    fs::create_symlink("/dev/null", "null-link");
    replace_file("null-link", contents);
    EXPECT_EQ(type_of("null-link"), S_IFLNK);
    EXPECT_EQ(fs::read_symlink("null-link"), "/dev/null");

    // A FIFO is written, not replaced.
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    Drain fifo([] { return ::open("fifo", O_RDONLY); });
    replace_file("fifo", contents);
    EXPECT_EQ(fifo.take(), as_text(contents));
    EXPECT_EQ(type_of("fifo"), S_IFIFO);

    // A listening Unix socket.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "sock");
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    Drain socket([listener] { return ::accept(listener, nullptr, nullptr); });
    replace_file("sock", contents);
    EXPECT_EQ(socket.take(), as_text(contents));
    ::close(listener);
    EXPECT_EQ(type_of("sock"), S_IFSOCK);

    // A chain of relative links to a regular file: the file is replaced (owner-only), the links
    // stay; a dangling link names the file to create.
    fs::create_directory("sub");
    put("sub/real", "old");
    ::chmod("sub/real", 0644);
    fs::create_symlink("real", "sub/link");
    fs::create_symlink("sub/link", "link-to-link");
    replace_file("link-to-link", contents);
    EXPECT_EQ(text_of("sub/real"), as_text(contents));
    EXPECT_EQ(fs::status("sub/real").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(type_of("sub/link"), S_IFLNK);
    EXPECT_EQ(type_of("link-to-link"), S_IFLNK);
    fs::create_symlink("created", "dangling");
    replace_file("dangling", contents);
    EXPECT_EQ(text_of("created"), as_text(contents));
    EXPECT_EQ(type_of("dangling"), S_IFLNK);

    // A pipe reached through /proc/self/fd (a shell's >(...)): its link names no path.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    Drain piped([fd = pipe_fds[0]] { return fd; });
    replace_file("/proc/self/fd/" + std::to_string(pipe_fds[1]), contents);
    ::close(pipe_fds[1]);
    EXPECT_EQ(piped.take(), as_text(contents));

    // Folders and block devices are refused.
    fs::create_directory("folder");
    EXPECT_THAT(replace_error("folder", contents), HasSubstr("it is a folder"));
    EXPECT_THROW(replace_file("folder/", contents), FolderError);
    EXPECT_TRUE(leftovers(dir_.path()).empty());
}

TEST_F(Files, BackupsToStandardOutputByNameGoIntoTheStreamWhateverItIs) {
    // /dev/stdout names fd 1 through /proc; a link to /proc/self/fd/1 stands in for it here.
    fs::create_symlink("/proc/self/fd/1", "stdout-link");
    const Bytes contents = pattern(3000, 9);
    struct Case {
        std::string name;
        std::function<std::pair<int, int>()> make;  // fd to put on standard output, fd to read
    };
    const Case cases[] = {
        {"a socket",
         [] {
             int pair[2];
             EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
             return std::pair{pair[0], pair[1]};
         }},
        {"a regular file (the redirected file itself, not a replacement)",
         [] {
             const int fd = ::open("redirected", O_RDWR | O_CREAT | O_TRUNC, 0644);
             return std::pair{fd, ::open("redirected", O_RDONLY)};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [stream, reader] = c.make();
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(stream, STDOUT_FILENO);
        ::close(stream);
        std::string error;
        try {
            replace_file("stdout-link", contents);
        } catch (const std::exception& e) {
            error = e.what();
        }
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        EXPECT_EQ(error, "");
        // Every writing end is closed by now, so the reader sees all there is and its end.
        EXPECT_EQ(Drain([reader] { return reader; }).take(), as_text(contents));
    }
    EXPECT_EQ(fs::read_symlink("stdout-link"), "/proc/self/fd/1");
}

// The protected-symlinks rule, for every link of a chain. Links of another user need a second
// user: as root the links are handed to `nobody`.
TEST_F(Files, LinksOfOtherUsersInSharedStickyFoldersAreNotFollowed) {
    const uid_t other = 65534;  // nobody
    fs::create_directory("shared");
    ::chmod("shared", 01777);
    fs::create_directory("open");
    ::chmod("open", 0777);  // anyone may write, but not sticky
    fs::create_directory("theirs");
    ::chmod("theirs", 01777);
    put("victim", "precious");
    auto link = [](const std::string& target, const std::string& name, bool foreign) {
        fs::create_symlink(target, name);
        return !foreign || ::lchown(name.c_str(), other, other) == 0;
    };
    if (!link("../victim", "shared/foreign", true) || ::chown("theirs", other, other) != 0) {
        GTEST_SKIP() << "a link of another user cannot be made here (needs root): "
                     << std::strerror(errno);
    }
    ASSERT_TRUE(link("shared/foreign", "chain", false));
    ASSERT_TRUE(link("../victim", "shared/mine", false));
    ASSERT_TRUE(link("../victim", "open/foreign", true));
    ASSERT_TRUE(link("../victim", "theirs/owners", true));

    struct Case {
        const char* path;
        const char* refused_link;  // null: followed, the victim replaced
    };
    const Case cases[] = {
        {"shared/foreign", "shared/foreign"},
        {"chain", "shared/foreign"},  // every link of a chain is checked
        {"shared/mine", nullptr},     // the user's own link
        {"open/foreign", nullptr},    // a folder that is not sticky
        {"theirs/owners", nullptr},   // the folder's owner's link
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        put("victim", "precious");
        ::chmod("victim", 0644);
        const std::string error = replace_error(c.path, bytes("replaced"));
        if (c.refused_link != nullptr) {
            EXPECT_THAT(error, HasSubstr(std::string(c.refused_link) + " is a symbolic link of "
                                                                       "another user"));
            EXPECT_THAT(error, HasSubstr("nothing was written"));
            EXPECT_EQ(text_of("victim"), "precious");
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(text_of("victim"), "replaced");
        }
        EXPECT_EQ(type_of(c.path), S_IFLNK);
    }
    EXPECT_TRUE(leftovers(dir_.path()).empty());
    EXPECT_TRUE(leftovers("shared").empty());
}

TEST_F(Files, ReadOnlyFilesAreRefusedWhoeverRunsTheTool) {
    put("old.cb", "old backup");
    ::chmod("old.cb", 0444);
    fs::create_symlink("old.cb", "link.cb");
    for (const char* path : {"old.cb", "link.cb"}) {
        SCOPED_TRACE(path);
        const std::string error = replace_error(path, bytes("new"));
        EXPECT_THAT(error, HasSubstr("read-only"));
        EXPECT_THAT(error, HasSubstr(std::string("Cannot write ") + path));
        EXPECT_THAT(error, HasSubstr("old.cb"));
        EXPECT_EQ(text_of("old.cb"), "old backup");
        struct stat info {};
        ASSERT_EQ(::stat("old.cb", &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0444u);
    }
    // Write permission for others but not for the owner is read-only for the owner too.
    ::chmod("old.cb", 0066);
    EXPECT_THAT(replace_error("old.cb", bytes("new")), HasSubstr("read-only"));
    EXPECT_TRUE(leftovers(dir_.path()).empty());
}

// Runs read_input on another thread; a read that hangs is unblocked by opening the FIFO for
// writing, and reported.
Bytes read_without_hanging(const std::string& path, std::size_t limit) {
    auto reading = std::async(std::launch::async, [&] { return read_input(path, limit); });
    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "read_input(" << path << ") waited for a writer";
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        ::close(writer);
    }
    return reading.get();
}

TEST_F(Files, InputsAreReadUpToTheLimitAndAFifoWithoutWriterReadsAsEmpty) {
    put("file", "0123456789");
    EXPECT_EQ(read_input("file", 4), bytes("0123"));
    EXPECT_EQ(read_input("file", 100), bytes("0123456789"));
    EXPECT_EQ(read_input("/dev/zero", 10), Bytes(10, 0));

    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    EXPECT_EQ(read_without_hanging("fifo", 100), Bytes{});

    // A pipe whose writer is there (a shell's <(...)) is read as it comes, to its end.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    std::thread writer([fd = pipe_fds[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(::write(fd, "late", 4), 4);
        ::close(fd);
    });
    EXPECT_EQ(read_input("/proc/self/fd/" + std::to_string(pipe_fds[0]), 100), bytes("late"));
    writer.join();
    ::close(pipe_fds[0]);

    fs::create_directory("folder");
    EXPECT_THROW(read_input("folder", 100), FolderError);
    try {
        read_input("absent", 100);
        ADD_FAILURE() << "no failure";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "Cannot open absent: No such file or directory");
    }
}

// The journal's own files: a missing one is no failure, anything else in its place is, with the
// reason alone (the caller names the file and what it was for). A FIFO does not hold the run.
TEST_F(Files, StateFilesTellMissingFromAFolderALoopAndAFifo) {
    using updater::files::read_state_file;
    using updater::files::StateFileError;
    EXPECT_FALSE(read_state_file("absent"));
    std::ofstream("file") << "no file";
    EXPECT_FALSE(read_state_file("file/below")) << "a file where a folder should be";
    EXPECT_EQ(read_state_file("file"), std::optional<std::string>("no file"));
    fs::create_directory("entry");
    fs::create_symlink("loop", "loop");
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    const std::pair<const char*, std::string> refused[] = {
        {"entry", "it is a folder, not a file"},
        {"loop", std::strerror(ELOOP)},
        {"fifo", "it is not a plain file"},
    };
    for (const auto& [path, reason] : refused) {
        try {
            read_state_file(path);
            ADD_FAILURE() << "read " << path;
        } catch (const StateFileError& e) {
            EXPECT_EQ(e.what(), reason) << path;
        }
    }
}

}  // namespace
