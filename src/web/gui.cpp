#include "web/gui.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "common/desktop.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "web/job_board.h"
#include "web/security.h"
#include "web/server.h"
#include "web/uploads.h"

namespace updater::web {

namespace {

struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};

ListenAddress listen_address(const std::optional<std::string>& listen) {
    if (!listen) {
        return {"127.0.0.1", 0};
    }
    static const std::regex form(R"((127\.0\.0\.1|localhost):([0-9]{1,5}))");
    std::smatch match;
    if (!std::regex_match(*listen, match, form) || std::stoul(match[2].str()) > 65535) {
        throw InputError("--listen " + *listen +
                         ": the page is served on the loopback address only: give "
                         "127.0.0.1:PORT");
    }
    return {"127.0.0.1", static_cast<std::uint16_t>(std::stoul(match[2].str()))};
}

std::optional<ProductionMode> production_mode(const GuiSettings& settings) {
    if (!settings.production) {
        if (!settings.match.empty() || settings.record) {
            throw InputError("--match and --record go with --production PACKAGE");
        }
        return std::nullopt;
    }
    if (settings.match.empty()) {
        throw InputError(
            "--production needs --match VID:PID: the USB identity of the ports "
            "the production line uses");
    }
    ProductionMode mode;
    static const std::regex identity("[0-9A-Fa-f]{4}:[0-9A-Fa-f]{4}");
    for (std::string match : settings.match) {
        if (!std::regex_match(match, identity)) {
            throw InputError("--match " + match +
                             ": give the USB identity as VID:PID, four hexadecimal digits each");
        }
        std::transform(match.begin(), match.end(), match.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        mode.match.push_back(match);
    }
    std::error_code error;
    const std::filesystem::path package = std::filesystem::absolute(*settings.production, error);
    if (error || !std::filesystem::is_regular_file(package, error)) {
        throw InputError("--production " + *settings.production + ": no such package file");
    }
    mode.package = package;
    if (settings.record) {
        try {
            files::check_appendable(*settings.record);
        } catch (const Failure& e) {
            throw InputError(std::string("--record: ") + e.what());
        }
        mode.record = std::filesystem::absolute(*settings.record).string();
    }
    return mode;
}

// The local page that hands the key over: it posts it to the server, which answers with the
// session cookie. The key is in no address and on no command line, only in this file, which
// its owner alone can read.
std::string sign_in_page(std::uint16_t port, const std::string& token) {
    return fmt::format(R"html(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>updater: signing in</title></head>
<body onload="document.forms[0].submit()">
<form method="post" action="http://127.0.0.1:{}/login">
<input type="hidden" name="token" value="{}">
<button type="submit">Open the updater page</button>
</form>
</body>
</html>
)html",
                       port, token);
}

}  // namespace

void run_gui(const GuiSettings& settings, Console& console) {
    const ListenAddress address = listen_address(settings.listen);
    const std::optional<ProductionMode> production = production_mode(settings);

    WorkFolder work;
    const std::unique_ptr<JobExecutor> executor = make_engine_executor();
    JobBoard jobs(*executor);
    ServerSetup setup{.host = address.host,
                      .port = address.port,
                      .token = random_key(),
                      .session = random_key(),
                      .production = production ? &*production : nullptr};
    Server server(setup, jobs, work);
    if (!server.start()) {
        throw InputError(fmt::format("Cannot serve the page on {}:{}: the port is in use",
                                     address.host, address.port));
    }
    const std::filesystem::path sign_in = work.path() / "open-updater.html";
    files::create_new_file(sign_in, sign_in_page(server.port(), setup.token));

    console.println(fmt::format("Serving the page at http://127.0.0.1:{}/", server.port()));
    console.println(
        "To sign in, open this file in your browser (it holds this session's key, "
        "readable by you only):");
    console.println("  " + sign_in.string());
    if (production) {
        console.println("Locked production mode: the page can only flash " +
                        production->package.filename().string() + ".");
    }
    if (!settings.no_browser && !open_in_browser(sign_in)) {
        console.println("No desktop browser to open: open the file above yourself.");
    }
    console.println("Press Ctrl-C to stop.");

    while (!interrupt_requested() && !server.quit_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const bool interrupted = interrupt_requested();
    if (interrupted) {
        // The process ends soon after Ctrl-C, whether the jobs have stopped by then or not:
        // the uploads and backups go first.
        work.remove_all();
    }
    // The running jobs stop as an interrupted run stops: at their next safe point.
    request_interrupt();
    jobs.wait_all();
    work.remove_all();
    server.stop();
    if (interrupted) {
        throw Interrupted();
    }
}

}  // namespace updater::web
