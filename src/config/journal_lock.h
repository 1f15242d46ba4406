#pragma once
// The lock that keeps two runs from updating one module's journal at the same time. One small
// platform file implements it (journal_lock_posix.cpp: flock on a lock file in the module's
// folder; journal_lock_win32.cpp: LockFileEx on that file); nothing else in the journal asks
// which platform it runs on.
#include <chrono>
#include <cstdint>
#include <filesystem>

namespace updater {

class JournalLock {
  public:
    // Takes the lock on `file` (created 0600 when missing), waiting at most `patience` for a run
    // that holds it. Throws Failure naming the file when it cannot be created, or when the wait
    // runs out.
    JournalLock(const std::filesystem::path& file, std::chrono::milliseconds patience);
    ~JournalLock();
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;

  private:
    // The lock file: a descriptor, or a HANDLE on Windows.
    std::intptr_t handle_ = -1;
};

}  // namespace updater
