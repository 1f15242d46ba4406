#pragma once
// Secrets never travel in a job's event stream: the Wi-Fi password, the cloud token, the Sigfox
// keys and the contents of a backup are replaced by a mark, and kept aside for the one request
// that reads them.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace updater::web {

// What a masked field shows in place of its value.
inline constexpr std::string_view MASKED = "********";

// True for the fields of a result that hold a secret.
bool secret_field(std::string_view name);

// Replaces each secret field of `event` by MASKED and adds its value to `secrets` (a later
// value of a field over an earlier one). A value the display shows as "[not set]" is no secret
// and stays.
void mask_secrets(nlohmann::ordered_json& event, std::map<std::string, std::string>& secrets);

}  // namespace updater::web
