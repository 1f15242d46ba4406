#pragma once
// SharedPackageWork: the package work that runs on several modules in one process share. A
// package is read once per path and prepared once per path, flash size and secure-boot choice;
// every run that needs the same result waits for the first to make it and then uses it as it
// is, read-only. A failure is kept as well and reaches every run that asks, with its message.
// The bytes the runs write are compressed once as well (see esp/shared_deflate.h); what is
// already on each module, and so which ranges each run skips, stays the run's own.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "esp/shared_deflate.h"
#include "package/package_archive.h"
#include "package/package_preparation.h"

namespace updater {

class SharedPackageWork {
  public:
    // How the work is done; the defaults read the file and prepare it as one run would. Tests
    // hand in their own, to count how often each runs.
    struct Steps {
        std::function<PackageArchive(const std::string& path)> read = PackageArchive::from_file;
        std::function<PreparedPackage(const PackageArchive& package, std::uint32_t flash_size,
                                      bool secure)>
            prepare = prepare_package;
    };

    SharedPackageWork() = default;
    explicit SharedPackageWork(Steps steps) : steps_(std::move(steps)) {}
    SharedPackageWork(const SharedPackageWork&) = delete;
    SharedPackageWork& operator=(const SharedPackageWork&) = delete;

    // The package at `path`, read by the first caller; throws that read's failure.
    std::shared_ptr<const PackageArchive> archive(const std::string& path);
    // The package at `path` (read as `package`) prepared for the flash size and choice, made by
    // the first caller; throws that preparation's failure.
    std::shared_ptr<const PreparedPackage> prepared(const std::string& path,
                                                    const PackageArchive& package,
                                                    std::uint32_t flash_size, bool secure);

    // The compressed streams of the writes of every run that shares this work.
    esp::SharedDeflate& deflate() { return deflate_; }

  private:
    // One result, made once: the first caller holds `lock` while it works, so the others wait
    // on it and then find `done`.
    template <typename Value>
    struct Slot {
        std::mutex lock;
        bool done = false;
        std::shared_ptr<const Value> value;
        std::exception_ptr failure;
    };

    template <typename Value, typename Key, typename Make>
    static std::shared_ptr<const Value> once(std::mutex& map_lock,
                                             std::map<Key, std::shared_ptr<Slot<Value>>>& slots,
                                             const Key& key, Make&& make);

    Steps steps_;
    esp::SharedDeflate deflate_;
    std::mutex lock_;  // guards both maps; never held while work is done
    std::map<std::string, std::shared_ptr<Slot<PackageArchive>>> archives_;
    std::map<std::tuple<std::string, std::uint32_t, bool>, std::shared_ptr<Slot<PreparedPackage>>>
        prepared_;
};

// Hands the shared work (null: none) to the run of `programmer`: its package reading and
// preparation, and the compression of what it writes.
void share_work(DeviceProgrammer& programmer, SharedPackageWork* work);

}  // namespace updater
