#pragma once
// An exclusive lock on a file of the state folder, so that runs (and the modules of one run)
// that update the same state file take turns. Each platform implements it in a file of its own
// (state_lock_posix.cpp: flock; state_lock_win32.cpp: LockFileEx).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace updater {

class StateLock {
  public:
    // Takes the lock on `file` (created 0600 when missing), waiting at most `patience` for a run
    // that holds it. Throws files::StateFileError "Cannot lock <what> at <file>: <reason>".
    StateLock(const std::filesystem::path& file, const std::string& what,
              std::chrono::milliseconds patience);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

  private:
    std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
};

}  // namespace updater
