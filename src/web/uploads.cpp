/*
 * Keeps uploaded bytes and job output as files in one private temporary folder that lasts as long
 * as its WorkFolder. add_upload stores the bytes under a random id and notes the path in a map;
 * upload and remove_upload find it again by that id, while new_file only makes up a name. The
 * mutex guards the map and the folder's removal, not the writing of files.
 */
#include "web/uploads.h"

#include <algorithm>
#include <system_error>

#include "common/errors.h"
#include "common/files.h"
#include "package/package_archive.h"
#include "web/security.h"

namespace updater::web {

namespace {
// The image reader of `flash -f` takes at most 16 MiB.
constexpr std::uint64_t MAX_IMAGE_FILE = 16u * 1024 * 1024;
}  // namespace

std::uint64_t max_upload_size() {
    return std::max<std::uint64_t>(MAX_PACKAGE_FILE, MAX_IMAGE_FILE);
}

// A taken name and a failed creation both lead to the next attempt; only after eight does it
// throw.
WorkFolder::WorkFolder() {
    const std::filesystem::path top = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::filesystem::path candidate = top / ("updater-gui-" + random_key().substr(0, 16));
        std::error_code error;
        // A name nobody else made: create_directory reports false for an existing one.
        if (std::filesystem::create_directory(candidate, error)) {
            files::make_private_folder(candidate);
            path_ = std::move(candidate);
            return;
        }
    }
    throw Failure("Cannot make a private folder under " + top.string());
}

WorkFolder::~WorkFolder() {
    remove_all();
}

std::string WorkFolder::add_upload(std::string_view contents) {
    const std::string id = random_key();
    const std::filesystem::path file = path_ / ("upload-" + id);
    if (!files::create_new_file(file, contents)) {
        throw Failure("Cannot keep the upload: " + file.string() + " exists");
    }
    // The id is recorded after the file is written, so no lookup finds an id without its file.
    std::lock_guard lock(mutex_);
    uploads_[id] = file;
    return id;
}

std::optional<std::filesystem::path> WorkFolder::upload(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = uploads_.find(id);
    if (found == uploads_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool WorkFolder::remove_upload(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = uploads_.find(id);
    if (found == uploads_.end()) {
        return false;
    }
    // A failed delete is ignored and the id is forgotten anyway; the file then stays until
    // remove_all.
    std::error_code error;
    std::filesystem::remove(found->second, error);
    uploads_.erase(found);
    return true;
}

std::filesystem::path WorkFolder::new_file(std::string_view suffix) {
    return path_ / ("job-" + random_key().substr(0, 16) + std::string(suffix));
}

void WorkFolder::remove_all() noexcept {
    std::lock_guard lock(mutex_);
    if (path_.empty()) {
        return;
    }
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    uploads_.clear();
}

}  // namespace updater::web
