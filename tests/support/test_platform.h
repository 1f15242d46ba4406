#pragma once
// What tests need from the system that differs between POSIX and Windows: environment
// variables, who may open a file, and the system's own wording. One source file per platform
// implements it (test_platform_posix.cpp, test_platform_win32.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

// The variable's value in this process's environment, or nullopt when it is not set.
std::optional<std::string> get_environment(const std::string& name);

// Sets the variable, or removes it when `value` is nullopt.
void set_environment(const std::string& name, const std::optional<std::string>& value);

// Sets (or removes) a variable for the life of the object, then puts back what was there.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), old_(get_environment(name_)) {
        set_environment(name_, value);
    }
    ~ScopedEnvironment() { set_environment(name_, old_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Whether only the owner may open the file or folder: mode 0600 for a file and 0700 for a folder
// on POSIX; on Windows an access list that lets the user in and nobody but SYSTEM and the
// Administrators (wine keeps no list of its own but makes one from the mode bits, so this is
// what it can show). The failure message says what the rights are.
::testing::AssertionResult owner_only(const std::filesystem::path& path);

// Lets everyone read the folder (chmod 0755; on Windows an access list with Everyone in it).
void share_folder(const std::filesystem::path& folder);

// Lets everyone read the file (chmod 0644; on Windows an access list with Everyone in it).
void share_file(const std::filesystem::path& file);

// While it lives, files made in `folder` are open to everyone unless their maker says otherwise:
// umask 0 on POSIX, and on Windows the folder's rights, which new files inherit, let Everyone in.
class OpenNewFiles {
  public:
    explicit OpenNewFiles(const std::filesystem::path& folder);
    ~OpenNewFiles();
    OpenNewFiles(const OpenNewFiles&) = delete;
    OpenNewFiles& operator=(const OpenNewFiles&) = delete;

  private:
    unsigned saved_ = 0;
};

// The system's text for a file that does not exist, as error messages carry it.
std::string missing_file_reason();
// ... and for a file in a folder that does not exist (Windows tells the two apart).
std::string missing_folder_reason();

}  // namespace testing_support
