// The request checks of the page's server, one rule at a time, and the order they run in.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "web/security.h"

namespace {

using updater::web::check_request;
using updater::web::RequestHeaders;

// The header texts below spell this port out, so changing it means changing them too.
constexpr std::uint16_t kPort = 41573;

TEST(GuiSecurity, HostMustBeTheLoopbackNameWithThisPort) {
    using updater::web::host_allowed;
    EXPECT_TRUE(host_allowed("127.0.0.1:41573", kPort));
    EXPECT_TRUE(host_allowed("localhost:41573", kPort));
    EXPECT_TRUE(host_allowed("LocalHost:41573", kPort));
    // Near misses: the port missing or different, another loopback address, the IPv6 form, and the
    // right name with something added. Only the whole text may match, apart from the case of its
    // letters.
    for (const char* host :
         {"127.0.0.1", "127.0.0.1:41574", "evil.example:41573", "localhost", "127.0.0.2:41573",
          "localhost.evil.example:41573", "[::1]:41573", "127.0.0.1:41573.evil.example", ""}) {
        EXPECT_FALSE(host_allowed(std::string(host), kPort)) << host;
    }
    // A request without a Host is refused, whereas one without an Origin passes in the next test.
    EXPECT_FALSE(host_allowed(std::nullopt, kPort));
}

TEST(GuiSecurity, OriginWhenSentMustBeThisServer) {
    using updater::web::origin_allowed;
    EXPECT_TRUE(origin_allowed(std::nullopt, kPort));
    EXPECT_TRUE(origin_allowed("http://127.0.0.1:41573", kPort));
    EXPECT_TRUE(origin_allowed("http://localhost:41573", kPort));
    // Scheme, host and port must all match: https on the right host and port still fails. The text
    // "null" is a sent origin, not a missing one.
    for (const char* origin : {"null", "http://evil.example", "https://127.0.0.1:41573",
                               "http://127.0.0.1:41574", "http://127.0.0.1", ""}) {
        EXPECT_FALSE(origin_allowed(std::string(origin), kPort)) << origin;
    }
}

TEST(GuiSecurity, CookieIsFoundByItsExactName) {
    using updater::web::cookie_value;
    // The port is part of the name because browsers do not separate cookies by port; two servers
    // on one machine would otherwise overwrite each other's cookie.
    EXPECT_EQ(updater::web::cookie_name(kPort), "updater-gui-41573");
    EXPECT_EQ(cookie_value("a=1; updater-gui-41573=abc; b=2", "updater-gui-41573"), "abc");
    EXPECT_EQ(cookie_value("updater-gui-41573=", "updater-gui-41573"), "");
    // The wanted name is contained in the first of these and cut short by one digit in the second,
    // so a search for part of the name would go wrong.
    EXPECT_EQ(cookie_value("xupdater-gui-41573=abc", "updater-gui-41573"), std::nullopt);
    EXPECT_EQ(cookie_value("updater-gui-4157=abc", "updater-gui-41573"), std::nullopt);
    EXPECT_EQ(cookie_value(std::nullopt, "updater-gui-41573"), std::nullopt);
}

TEST(GuiSecurity, KeysAreRandomAndCompareWhole) {
    const std::string a = updater::web::random_key();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, updater::web::random_key());
    EXPECT_TRUE(updater::web::same_key(a, a));
    EXPECT_FALSE(updater::web::same_key(a, a.substr(0, 31)));
    // The last character is swapped for one that is sure to differ: '0' becomes '1', and anything
    // else becomes '0'. The line above covers a key that matches but is one character short.
    EXPECT_FALSE(updater::web::same_key(a, a.substr(0, 31) + (a[31] == '0' ? "1" : "0")));
}

// Each request differs from a good one in one header; the first rule it breaks answers.
TEST(GuiSecurity, EachRuleRefusesWithItsStatus) {
    const std::string session = "0123456789abcdef0123456789abcdef";
    RequestHeaders good;
    good.method = "POST";
    good.host = "127.0.0.1:41573";
    good.origin = "http://127.0.0.1:41573";
    good.cookie = "updater-gui-41573=" + session;
    good.request_header = "1";
    // The unchanged request must pass, or the refusals below would prove nothing. The last
    // argument says whether the request is a sign-in.
    EXPECT_EQ(check_request(good, kPort, session, false), std::nullopt);

    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*change)(RequestHeaders&);
        int status;
    };
    const Case cases[] = {
        {"rebound host", [](RequestHeaders& r) { r.host = "evil.example:41573"; }, 421},
        {"no host", [](RequestHeaders& r) { r.host.reset(); }, 421},
        {"cross origin", [](RequestHeaders& r) { r.origin = "http://evil.example"; }, 403},
        {"file origin", [](RequestHeaders& r) { r.origin = "null"; }, 403},
        {"cross-site fetch", [](RequestHeaders& r) { r.sec_fetch_site = "cross-site"; }, 403},
        {"same-site fetch", [](RequestHeaders& r) { r.sec_fetch_site = "same-site"; }, 403},
        {"no cookie", [](RequestHeaders& r) { r.cookie.reset(); }, 401},
        {"stale cookie", [](RequestHeaders& r) { r.cookie = "updater-gui-41573=00"; }, 401},
        {"other server's cookie",
         [](RequestHeaders& r) { r.cookie = "updater-gui-41574=0123456789abcdef0123456789abcdef"; },
         401},
        {"no header", [](RequestHeaders& r) { r.request_header.reset(); }, 403},
        {"header not 1", [](RequestHeaders& r) { r.request_header = "yes"; }, 403},
        {"host before origin",
         [](RequestHeaders& r) {
             // Breaks two rules at once. The answer must be the host's 421 and not the origin's
             // 403, which fixes the order of the checks.
             r.host = "evil.example";
             r.origin = "http://evil.example";
         },
         421},
    };
    for (const Case& c : cases) {
        // Each case starts from a new copy, so its change does not carry over into the next one.
        RequestHeaders request = good;
        c.change(request);
        const auto refusal = check_request(request, kPort, session, false);
        ASSERT_TRUE(refusal.has_value()) << c.what;
        EXPECT_EQ(refusal->status, c.status) << c.what;
    }

    RequestHeaders read = good;
    read.method = "GET";
    // A GET passes without the request header and without an origin, both of which the POST above
    // carried.
    read.request_header.reset();
    read.origin.reset();
    EXPECT_EQ(check_request(read, kPort, session, false), std::nullopt) << "a plain read";
    // The same GET is refused once it asks for an upgrade, so an upgrade is not treated as a plain
    // read.
    read.upgrade = true;
    EXPECT_EQ(check_request(read, kPort, session, false)->status, 403) << "an upgrade";
}

// No cookie and no request header are set here; passing true as the last argument is what lets the
// request through without them.
TEST(GuiSecurity, TheSignInNeedsNoSessionButTheRightHostAndOrigin) {
    RequestHeaders login;
    login.method = "POST";
    login.host = "127.0.0.1:41573";
    login.origin = "null";  // the local sign-in file
    // This value and the "null" origin each give 403 in the table above, and both are accepted for
    // a sign-in.
    login.sec_fetch_site = "cross-site";
    EXPECT_EQ(check_request(login, kPort, "session", true), std::nullopt);
    login.origin = "http://evil.example";
    EXPECT_EQ(check_request(login, kPort, "session", true)->status, 403);
    // The origin is removed so that the host is the only thing left to refuse.
    login.origin.reset();
    login.host = "evil.example:41573";
    EXPECT_EQ(check_request(login, kPort, "session", true)->status, 421);
}

}  // namespace
