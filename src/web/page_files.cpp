// The page is made of the files in src/web/page, built into the program (page_assets.cpp is
// made from them at build time). Scripts live in files of their own, so the page's policy can
// forbid inline scripts.
#include "web/page_files.h"

#include "web/page_assets.h"

namespace updater::web {

std::optional<PageFile> page_file(std::string_view path) {
    if (path == "/") {
        path = "/index.html";
    }
    // Browsers ask for /favicon.ico on a page that names no icon (the sign-in's answer).
    if (path == "/favicon.ico") {
        path = "/favicon.svg";
    }
    for (const PageAsset& asset : page_assets()) {
        if (asset.path == path) {
            return PageFile{asset.content_type, asset.body};
        }
    }
    return std::nullopt;
}

}  // namespace updater::web
