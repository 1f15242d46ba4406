#pragma once
// Running the built binaries as subprocesses with a controlled environment, every wait bounded.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace e2e {

// Starts args[0] in the background with its standard output and error going to the named files
// (created 0600, or "/dev/null"). The pid, or 0 when it could not be started.
inline pid_t spawn_to_files(std::vector<std::string> args, const std::string& out,
                            const std::string& err, char* const* envp = environ) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends a background process: SIGTERM, `grace` to exit, then SIGKILL. Always reaps it.
inline void stop_process(pid_t pid,
                         std::chrono::milliseconds grace = std::chrono::milliseconds(3000)) {
    if (pid == 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// Waits for a background process to end: its exit status, -2 when a signal ended it, or -1
// when it was still running at the deadline (it is then killed and reaped).
inline int wait_for_exit(pid_t pid, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

struct Outcome {
    int status = -1;  // -1: killed after the deadline
    std::string out, err;
};

// Runs the program with exactly the given environment; kills it after the deadline.
inline Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           std::chrono::seconds deadline_after = std::chrono::seconds(20)) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env)
        env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome outcome;
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return outcome;
    }

    const auto deadline = std::chrono::steady_clock::now() + deadline_after;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_pipes = 2;
    bool timed_out = false;
    while (open_pipes > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    if (timed_out)
        kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (!timed_out && WIFEXITED(wstatus))
        outcome.status = WEXITSTATUS(wstatus);
    return outcome;
}

// A private state folder for this test process, removed when it ends: the updater keeps its
// journal of configuration blocks there instead of in the user's home.
inline const std::string& test_state_home() {
    static const testing_support::TempDir folder("updater-e2e-state");
    static const std::string path = folder.path().string();
    return path;
}

// Without an XDG_STATE_HOME of the caller's, the run gets the test process's private one.
inline Outcome run_updater(const std::vector<std::string>& args,
                           std::map<std::string, std::string> env,
                           std::chrono::seconds deadline_after = std::chrono::seconds(20)) {
    env.emplace("XDG_STATE_HOME", test_state_home());
    return run_program(UPDATER_BINARY, args, env, deadline_after);
}

}  // namespace e2e
