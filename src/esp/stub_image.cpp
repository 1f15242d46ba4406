/*
 * Decodes the embedded stub JSON into a StubImage on first use and returns that same object from
 * then on.
 */
#include "esp/stub_image.h"

#include <nlohmann/json.hpp>

#include "common/encoding.h"

namespace esp {

// Defined in the file that CMake generates from the package's JSON.
extern const char* const kEsp32StubJson;

const StubImage& esp32_stub() {
    // A function-local static is initialised once even with concurrent callers. If parsing or a
    // missing required key throws, the next call tries again.
    static const StubImage image = [] {
        auto json = nlohmann::json::parse(kEsp32StubJson);
        StubImage s;
        s.entry = json.at("entry").get<std::uint32_t>();
        s.text_start = json.at("text_start").get<std::uint32_t>();
        s.text = updater::base64_decode(json.at("text").get<std::string>());
        // Optional, but "data" requires "data_start"; without it both fields keep their empty
        // defaults.
        if (json.contains("data")) {
            s.data_start = json.at("data_start").get<std::uint32_t>();
            s.data = updater::base64_decode(json.at("data").get<std::string>());
        }
        if (json.contains("bss_start")) {
            s.bss_start = json.at("bss_start").get<std::uint32_t>();
        }
        return s;
    }();
    return image;
}

}  // namespace esp
