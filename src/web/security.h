#pragma once
// The rules that keep other web pages away from the server: any page the user visits can send
// requests to 127.0.0.1, and through DNS rebinding even read the answers of a server that does
// not check the Host header. Pure functions of the request's headers, so each rule is testable
// on its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updater::web {

// The header every state-changing request carries. A cross-site form cannot send it, and a
// cross-site script could only after a CORS preflight, which this server never answers.
inline constexpr std::string_view REQUEST_HEADER = "X-Updater-Gui";

// 128 random bits as 32 lower-case hexadecimal digits.
std::string random_key();

// The session cookie's name: browsers do not separate cookies by port, so two servers on one
// computer must not read each other's.
std::string cookie_name(std::uint16_t port);

// The Host header names this server: 127.0.0.1 or localhost, with this port.
bool host_allowed(std::optional<std::string_view> host, std::uint16_t port);
// The Origin header, where the browser sent one, is this server's own.
bool origin_allowed(std::optional<std::string_view> origin, std::uint16_t port);
// The Fetch metadata, where the browser sent it, does not say the request came from another
// site.
bool fetch_site_allowed(std::optional<std::string_view> sec_fetch_site);
// The value of the named cookie in a Cookie header, if it is there.
std::optional<std::string> cookie_value(std::optional<std::string_view> cookie_header,
                                        std::string_view name);
// Compares two keys in a time that does not depend on where they differ.
bool same_key(std::string_view a, std::string_view b);

// Why a request is refused, with its status; nothing when it may go on.
struct Refusal {
    int status;
    std::string message;
};

struct RequestHeaders {
    std::string method;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> sec_fetch_site;
    std::optional<std::string> cookie;
    std::optional<std::string> request_header;  // REQUEST_HEADER's value
    bool upgrade = false;                       // a WebSocket (or other) upgrade
};

// The checks every request meets before it is served, in order: the Host, the Origin and the
// Fetch metadata (login included), then, except for the login, the session cookie, and for a
// state-changing method the request header.
std::optional<Refusal> check_request(const RequestHeaders& request, std::uint16_t port,
                                     std::string_view session, bool login);

// A method that changes something on the server or a module.
bool state_changing(std::string_view method);

}  // namespace updater::web
