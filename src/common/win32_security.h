#pragma once
// Windows only: the rights of the files that hold the configuration block and its secrets, as
// modes 0600 and 0700 are on POSIX.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace updater::win32 {

// A security descriptor with full access for the user running the tool, and for SYSTEM and the
// Administrators as on every profile folder, and nobody else. Its list is protected: nothing is
// inherited from the folder above. For a folder, the entries are inherited by what is made in it.
class PrivateSecurity {
  public:
    explicit PrivateSecurity(bool folder);
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;
    ~PrivateSecurity();

    // The system's error code when the descriptor could not be made; 0 when it is ready.
    DWORD error() const { return error_; }
    // For CreateFileW and CreateDirectoryW.
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    // For SetFileSecurityW on an existing file or folder.
    PSECURITY_DESCRIPTOR descriptor() const { return descriptor_; }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
    DWORD error_ = 0;
};

}  // namespace updater::win32
