#include "web/event_mask.h"

#include <array>

namespace updater::web {

namespace {

// The result fields that hold credentials or a backup's bytes (docs/json-output.md).
constexpr std::array<std::string_view, 6> SECRET_FIELDS = {"wifi_pwd", "token",   "base64",
                                                           "pubkey",   "privkey", "password"};

}  // namespace

bool secret_field(std::string_view name) {
    for (const std::string_view secret : SECRET_FIELDS) {
        if (name == secret) {
            return true;
        }
    }
    return false;
}

void mask_secrets(nlohmann::ordered_json& event, std::map<std::string, std::string>& secrets) {
    if (!event.is_object()) {
        return;
    }
    for (auto it = event.begin(); it != event.end(); ++it) {
        const std::string& name = it.key();
        nlohmann::ordered_json& value = it.value();
        if (!secret_field(name)) {
            continue;
        }
        if (value.is_string()) {
            const std::string text = value.get<std::string>();
            if (text == "[not set]") {
                continue;
            }
            secrets[name] = text;
        } else {
            secrets[name] = value.dump();
        }
        value = std::string(MASKED);
    }
}

}  // namespace updater::web
