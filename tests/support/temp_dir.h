#pragma once
// A private temporary folder for one test or fixture: created under the system's temporary
// folder (0700 where permissions apply), removed with everything in it when the object goes away.
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testing_support {

class TempDir {
  public:
    // `prefix` names the folder ("<prefix>-XXXXXX"), so that a leftover one shows its test.
    explicit TempDir(const std::string& prefix = "updater-test") {
        // create_directory fails on an existing name, so a name taken by another process is
        // skipped, as mkdtemp does.
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::filesystem::path candidate =
                base / (prefix + "-" + std::to_string(random() % 1'000'000'000));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) {
                std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::replace, error);
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary folder in " + base.string());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace testing_support
