/*
 * Decides from a request's headers whether the server may serve it, and makes and compares the
 * keys used for that. check_request() runs the single rules in a fixed order and returns the first
 * refusal: Host, Origin, Fetch metadata, session cookie, then the extra header for requests that
 * change something. A login meets just the first two, since it has no session yet. The functions
 * keep no state; the caller passes in the port and the session key.
 */
#include "web/security.h"

#include <cctype>

#include <fmt/format.h>

#include "common/desktop.h"

namespace updater::web {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::string random_key() {
    std::string key;
    for (const unsigned char byte : secure_random_bytes(16)) {
        // Two digits per byte, leading zero included: 10 gives "0a", so the key has the same
        // length whatever the bytes are.
        key += fmt::format("{:02x}", byte);
    }
    return key;
}

std::string cookie_name(std::uint16_t port) {
    return fmt::format("updater-gui-{}", port);
}

bool host_allowed(std::optional<std::string_view> host, std::uint16_t port) {
    if (!host) {
        return false;
    }
    const std::string value = lower(trimmed(*host));
    // The port is compared as part of the whole text: for port 8080 "localhost:8080" passes, while
    // "localhost" and "localhost:80801" do not.
    const std::string suffix = fmt::format(":{}", port);
    return value == "127.0.0.1" + suffix || value == "localhost" + suffix;
}

bool origin_allowed(std::optional<std::string_view> origin, std::uint16_t port) {
    if (!origin) {
        return true;
    }
    const std::string value = lower(trimmed(*origin));
    const std::string suffix = fmt::format(":{}", port);
    return value == "http://127.0.0.1" + suffix || value == "http://localhost" + suffix;
}

bool fetch_site_allowed(std::optional<std::string_view> sec_fetch_site) {
    if (!sec_fetch_site) {
        return true;
    }
    const std::string value = lower(trimmed(*sec_fetch_site));
    // "none": the user opened the address; "same-origin": the page itself.
    return value == "same-origin" || value == "none";
}

std::optional<std::string> cookie_value(std::optional<std::string_view> cookie_header,
                                        std::string_view name) {
    if (!cookie_header) {
        return std::nullopt;
    }
    std::string_view rest = *cookie_header;
    while (!rest.empty()) {
        const auto semicolon = rest.find(';');
        const std::string_view pair = trimmed(rest.substr(0, semicolon));
        // For "a=1; b=2" the first round takes "a=1" and leaves " b=2"; after the last pair rest
        // becomes empty and the loop ends.
        rest =
            semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
        const auto equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
            // The cut is at the first equals sign, so a value may itself contain one.
            return std::string(pair.substr(equals + 1));
        }
    }
    return std::nullopt;
}

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // XOR gives zero only for equal bytes, and OR keeps a difference once seen, so the loop
        // needs no early exit.
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

bool state_changing(std::string_view method) {
    return method != "GET" && method != "HEAD";
}

std::optional<Refusal> check_request(const RequestHeaders& request, std::uint16_t port,
                                     std::string_view session, bool login) {
    if (!host_allowed(request.host, port)) {
        return Refusal{421, "This server answers only to 127.0.0.1 and localhost with its port."};
    }
    // The login comes from the local file that hands the key over: its origin is "null".
    const bool file_origin = login && request.origin && *request.origin == "null";
    if (!file_origin && !origin_allowed(request.origin, port)) {
        return Refusal{403, "Requests from other sites are refused."};
    }
    // A post from the sign-in file reaches the server marked as cross-site, so this rule would
    // refuse the login.
    if (!login && !fetch_site_allowed(request.sec_fetch_site)) {
        return Refusal{403, "Requests from other sites are refused."};
    }
    if (login) {
        return std::nullopt;
    }
    const auto cookie = cookie_value(request.cookie, cookie_name(port));
    if (!cookie || !same_key(*cookie, session)) {
        return Refusal{401, "Not signed in: open the sign-in file that `updater gui` printed."};
    }
    // A WebSocket handshake is a GET, so the method alone would let it through without the header.
    if ((state_changing(request.method) || request.upgrade) &&
        (!request.request_header || *request.request_header != "1")) {
        return Refusal{
            403, fmt::format("A request that changes something must carry {}: 1.", REQUEST_HEADER)};
    }
    return std::nullopt;
}

}  // namespace updater::web
