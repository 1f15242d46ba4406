#pragma once
// One folder entry looked at without following it: the part of the safe-write code that differs
// between Linux and macOS. Both give the link's text from the very link whose status was checked.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace updater::files::detail {

class EntryLook {
  public:
    // Looks at `name` in the folder open as `folder`; error() is the errno when that failed
    // (ENOENT when there is no such entry).
    EntryLook(int folder, const std::string& name);
    ~EntryLook();
    EntryLook(const EntryLook&) = delete;
    EntryLook& operator=(const EntryLook&) = delete;

    int error() const { return error_; }
    const struct stat& info() const { return info_; }
    // The text of the link looked at, as readlink gives it: -1 with errno set when it cannot be
    // read or the entry is no longer the one looked at.
    ssize_t read_link(char* buffer, std::size_t size) const;

  private:
    int folder_;
    std::string name_;
    [[maybe_unused]] int fd_ = -1;  // the entry held open, where the system can (Linux)
    int error_ = 0;
    struct stat info_ {};
};

// True when links in this folder name kernel objects rather than paths (/proc/self/fd on Linux).
bool links_name_objects(int folder);

// A Unix stream socket that is closed on exec and raises no SIGPIPE where the system allows.
int unix_stream_socket();

}  // namespace updater::files::detail
