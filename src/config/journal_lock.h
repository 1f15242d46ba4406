#pragma once
// The lock that keeps two runs from working on one module's configuration block at the same
// time. One small platform file implements it (journal_lock_posix.cpp: flock on a lock file in
// the module's folder; journal_lock_win32.cpp: LockFileEx on that file); nothing else in the
// journal asks which platform it runs on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace updater {

// The wait for a lock another run holds ran out.
class JournalLockBusy : public Failure {
  public:
    using Failure::Failure;
};

class JournalLock {
  public:
    // Takes the lock on `file` (created 0600 when missing), waiting at most `patience` for a run
    // that holds it; `on_wait`, when given, is called once as the wait begins. Throws
    // JournalLockBusy naming the file when the wait runs out, and Failure naming it when it
    // cannot be created.
    JournalLock(const std::filesystem::path& file, std::chrono::milliseconds patience,
                const std::function<void()>& on_wait = {});
    ~JournalLock();
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;

    // Leaves this process's id and `command` in the lock file ("4711 wifi"), for the runs that
    // wait for it. Best effort: a failure leaves the runs that wait without a name.
    void describe_holder(std::string_view command);
    // What the run that holds the lock on `file` wrote of itself; empty when nothing is known.
    static std::string holder_of(const std::filesystem::path& file);

  private:
    // The lock file: a descriptor, or a HANDLE on Windows.
    std::intptr_t handle_ = -1;
};

}  // namespace updater
