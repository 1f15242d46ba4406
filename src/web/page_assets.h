#pragma once
// The page's files (src/web/page), built into the program as the build found them.
#include <span>
#include <string_view>

namespace updater::web {

struct PageAsset {
    std::string_view path;  // "/index.html", "/page.js", ...
    std::string_view content_type;
    std::string_view body;
};

std::span<const PageAsset> page_assets();

}  // namespace updater::web
