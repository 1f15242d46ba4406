// Random bytes from arc4random_buf (the kernel's generator, never failing on macOS); the browser
// through `open`, in a process of its own that is not waited for.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "common/desktop.h"

extern char** environ;

namespace updater {

std::vector<unsigned char> secure_random_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    ::arc4random_buf(bytes.data(), bytes.size());
    return bytes;
}

bool open_in_browser(const std::filesystem::path& file) {
    // A login over ssh has no desktop of its own to show the page on.
    const char* ssh = std::getenv("SSH_CONNECTION");
    if (ssh != nullptr && *ssh != '\0') {
        return false;
    }
    // The path is no secret: the key inside the file is readable by its owner only.
    const std::string path = file.string();
    char program[] = "/usr/bin/open";
    std::vector<char> argument(path.begin(), path.end());
    argument.push_back('\0');
    char* argv[] = {program, argument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return false;
    }
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return true;
}

}  // namespace updater
