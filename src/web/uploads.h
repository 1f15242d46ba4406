#pragma once
// Files the page uploads (packages, images, restore files) and the backups jobs write, in a
// private folder of this server: readable by its owner only, removed when the server ends.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace updater::web {

// The largest upload: the largest file the package loader or the image reader takes.
std::uint64_t max_upload_size();

class WorkFolder {
  public:
    // Makes a new private folder under the system's temporary folder.
    WorkFolder();
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Keeps the bytes as a new upload; returns its id.
    std::string add_upload(std::string_view contents);
    // The file of an upload, if there is one of that id.
    std::optional<std::filesystem::path> upload(const std::string& id) const;
    bool remove_upload(const std::string& id);
    // A new file name in the folder for what a job writes.
    std::filesystem::path new_file(std::string_view suffix);
    // Removes the folder and everything in it.
    void remove_all() noexcept;

  private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::map<std::string, std::filesystem::path> uploads_;
};

}  // namespace updater::web
