#pragma once
// The page's files, built into the program: the only files the server serves.
#include <optional>
#include <string_view>

namespace updater::web {

struct PageFile {
    std::string_view content_type;
    std::string_view body;
};

// The built-in file at that path ("/" is the page), or nothing.
std::optional<PageFile> page_file(std::string_view path);

}  // namespace updater::web
