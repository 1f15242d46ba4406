/*
 * Runs the local HTTP server behind the page on civetweb: sign-in, the page's files, uploads, jobs
 * with their events, and the journal copies and records. on_begin_request() passes a request to
 * handle(), which collects the headers, runs check_request() and only then calls route(). The
 * matching branch there answers through the Exchange or throws, and handle() turns the exception
 * into a JSON error. Requests run on civetweb's worker threads and share the job board, the work
 * folder and the server's flags. stop() raises stopping_ before it waits for those threads, so
 * that open event streams end.
 */
#include "web/server.h"

#include <civetweb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string_view>

#include <fmt/format.h>

#include "config/block_journal.h"
#include "serial/port_list.h"
#include "web/event_mask.h"
#include "web/page_files.h"
#include "web/security.h"

#ifndef UPDATER_VERSION
#define UPDATER_VERSION "unknown"
#endif

namespace updater::web {

namespace {

using json = nlohmann::ordered_json;

// Every answer: nothing cached, nothing sniffed, never inside another site's frame, no address
// of ours sent on, and scripts only from the built-in files. No CORS header is ever sent.
constexpr std::string_view SECURITY_HEADERS =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'; form-action 'self'\r\n";

// The largest JSON body a request may have.
constexpr long long MAX_JSON_BODY = 1024 * 1024;
// How often an idle event stream says it is still there.
constexpr auto KEEP_ALIVE = std::chrono::seconds(15);

// Copies the value out of civetweb's buffer and keeps an absent header (nothing) apart from an
// empty one.
std::optional<std::string> header(mg_connection* connection, const char* name) {
    const char* value = mg_get_header(connection, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// Decodes one query parameter. A missing query, a missing name and a value of more than 255 bytes
// (the buffer also holds the closing zero) all give an empty string, which the callers then refuse
// by their own checks.
std::string query_value(const char* query, const char* name) {
    if (query == nullptr) {
        return {};
    }
    char value[256];
    const int length = mg_get_var(query, std::strlen(query), name, value, sizeof value);
    return length < 0 ? std::string() : std::string(value, static_cast<std::size_t>(length));
}

}  // namespace

// One request and its answer, living on the stack of handle(). The connection and the query belong
// to civetweb, and the query is null when the address has none. A status of 0 means that no answer
// has been started.
struct Server::Exchange {
    mg_connection* connection;
    std::string method;
    std::string path;
    const char* query;
    int status = 0;

    // Sends a whole answer with one call. Each line in extra_headers must end with "\r\n", because
    // the text is placed directly before the Connection header. For HEAD the Content-Length still
    // tells the size of the body that is left out.
    void respond(int code, std::string_view content_type, std::string_view body,
                 std::string_view extra_headers = {}) {
        status = code;
        const std::string head = fmt::format(
            "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}{}Connection: "
            "close\r\n\r\n",
            code, mg_get_response_code_text(connection, code), content_type, body.size(),
            SECURITY_HEADERS, extra_headers);
        mg_write(connection, head.data(), head.size());
        if (method != "HEAD") {
            mg_write(connection, body.data(), body.size());
        }
    }
    void respond_json(int code, const json& body) {
        // With the replace handler, bytes that are not valid UTF-8 (in a device description, say)
        // become the replacement character; the default handler would throw instead.
        respond(code, "application/json",
                body.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    void refuse(int code, const std::string& message) { respond_json(code, {{"error", message}}); }

    // The body, at most `limit` bytes; nothing (and the answer sent) when it is longer or of
    // unknown length.
    std::optional<std::string> body(long long limit) {
        const long long length = mg_get_request_info(connection)->content_length;
        if (length < 0) {
            refuse(411, "The request must give its Content-Length");
            return std::nullopt;
        }
        if (length > limit) {
            refuse(413, fmt::format("Too large: at most {} bytes", limit));
            return std::nullopt;
        }
        std::string data(static_cast<std::size_t>(length), '\0');
        std::size_t got = 0;
        while (got < data.size()) {
            // mg_read may return less than asked for, so reading goes on at data + got until the
            // announced length is there. Zero or a negative result before that means that the
            // client closed or the read failed.
            const int n = mg_read(connection, data.data() + got, data.size() - got);
            if (n <= 0) {
                refuse(400, "The request's body ended early");
                return std::nullopt;
            }
            got += static_cast<std::size_t>(n);
        }
        return data;
    }
    // An empty result means that the refusal has already been sent, so the caller must return
    // without answering again.
    std::optional<nlohmann::json> json_body() {
        const auto text = body(MAX_JSON_BODY);
        if (!text) {
            return std::nullopt;
        }
        // The false turns parse exceptions off: bad text yields a discarded value, which becomes a
        // 400 here rather than the 500 that handle() gives other exceptions.
        nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
        if (parsed.is_discarded()) {
            refuse(400, "The body is no JSON");
            return std::nullopt;
        }
        return parsed;
    }
};

namespace {

// Every request, a WebSocket upgrade included, comes here before civetweb looks at it: the
// server answers all of them itself, so that none escapes the checks.
int on_begin_request(mg_connection* connection) {
    // The user data is the Server that start() passed to mg_start. The returned status is never 0,
    // which tells civetweb that the request is dealt with and keeps it from looking for files
    // itself.
    auto* server = static_cast<Server*>(mg_get_user_data(mg_get_context(connection)));
    return server->handle(connection);
}

}  // namespace

// The job board and the work folder are held by reference and must outlive the server.
Server::Server(ServerSetup setup, JobBoard& jobs, WorkFolder& work)
    : setup_(std::move(setup)), jobs_(jobs), work_(work) {}

Server::~Server() {
    stop();
}

bool Server::start() {
    const std::string ports = fmt::format("{}:{}", setup_.host, setup_.port);
    // Pairs of name and value, closed by a null pointer. An open event stream holds one of the 16
    // threads for as long as it lasts, so 16 streams at once would leave none for other requests.
    const char* options[] = {"listening_ports",   ports.c_str(), "num_threads", "16",
                             "enable_keep_alive", "no",          nullptr};
    mg_callbacks callbacks{};
    // civetweb reports a port in use through its log; the caller says it in its own words.
    callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
    callbacks.begin_request = on_begin_request;
    context_ = mg_start(&callbacks, this, options);
    if (context_ == nullptr) {
        return false;
    }
    mg_server_port listening[1];
    if (mg_get_server_ports(context_, 1, listening) < 1) {
        stop();
        return false;
    }
    // With port 0 the system picks a free port. The real number must be stored, because the Host
    // and Origin checks and the cookie's name are built from setup_.port.
    setup_.port = static_cast<std::uint16_t>(listening[0].port);
    return true;
}

void Server::stop() {
    // The flag must be set before mg_stop, which waits for the worker threads: serve_events()
    // loops until it sees the flag or its job ends, so the wait could last as long as the job. A
    // second call, such as the destructor's, finds context_ null and does nothing more.
    stopping_ = true;
    if (context_ != nullptr) {
        mg_stop(context_);
        context_ = nullptr;
    }
}

int Server::handle(mg_connection* connection) {
    const mg_request_info* info = mg_get_request_info(connection);
    Exchange exchange{connection, info->request_method, info->local_uri, info->query_string};
    RequestHeaders request;
    request.method = exchange.method;
    request.host = header(connection, "Host");
    request.origin = header(connection, "Origin");
    request.sec_fetch_site = header(connection, "Sec-Fetch-Site");
    request.cookie = header(connection, "Cookie");
    request.request_header = header(connection, std::string(REQUEST_HEADER).c_str());
    request.upgrade = header(connection, "Upgrade").has_value();
    // Only a POST to /login counts as a login; a GET there goes through the full checks like other
    // requests.
    const bool login = exchange.path == "/login" && exchange.method == "POST";
    // Nothing is routed before this check has passed, so the branches in route() can rely on the
    // session cookie, except for the login.
    if (const auto refusal = check_request(request, setup_.port, setup_.session, login)) {
        if (refusal->status == 401 && exchange.path == "/" && exchange.method == "GET") {
            // A person who opened the address without signing in.
            exchange.respond(401, "text/html; charset=utf-8",
                             "<!DOCTYPE html><title>updater</title><p>Not signed in: open the "
                             "sign-in file that <code>updater gui</code> printed.</p>\n");
        } else {
            exchange.refuse(refusal->status, refusal->message);
        }
        return exchange.status;
    }
    // Exceptions must stop here, since the caller is civetweb's C code. ApiError comes first
    // because it is also a std::exception and would otherwise lose its own status to the 500.
    try {
        route(exchange);
    } catch (const ApiError& e) {
        exchange.refuse(e.status(), e.what());
    } catch (const std::exception& e) {
        exchange.refuse(500, e.what());
    }
    return exchange.status == 0 ? 200 : exchange.status;
}

// The file that /api/record sends and that plan_job() receives as the session record. The locked
// mode's own log comes first, if it names one.
std::filesystem::path Server::record_file() const {
    if (setup_.production != nullptr && setup_.production->record) {
        return *setup_.production->record;
    }
    return work_.path() / "production.jsonl";
}

std::vector<ListedPort> Server::list_ports() {
    std::vector<ListedPort> ports;
    // Ports are found by running the "list" command through the job board and reading its events.
    // Result events without a device are passed over, and missing texts become empty.
    for (const auto& event : jobs_.run_now({.command = "list"})) {
        if (event.value("event", "") == "result" && event.contains("device")) {
            ports.push_back({event.value("device", ""), event.value("description", ""),
                             event.value("hwid", "")});
        }
    }
    return ports;
}

// Tries the branches from top to bottom; each one that matches answers or throws and so ends the
// search. What is left at the end, including a known path with the wrong method, gets the 404.
void Server::route(Exchange& exchange) {
    const std::string& path = exchange.path;
    const std::string& method = exchange.method;
    // At most nine digits, so the largest id, 999999999, still fits the int that std::stoi returns
    // below. The second group is empty for the job itself.
    static const std::regex job_path("/api/jobs/([0-9]{1,9})(/events|/secret|/download)?");
    static const std::regex upload_path("/api/uploads/([0-9a-f]{32})");
    std::smatch match;

    if (path == "/login" && method == "POST") {
        const auto body = exchange.body(4096);
        if (!body) {
            return;
        }
        char token[128];
        const int length = mg_get_var(body->data(), body->size(), "token", token, sizeof token);
        // The negative length of a missing or overlong token must be tested first: cast to size_t
        // it would become a huge size and the view would reach far beyond the buffer.
        if (length < 0 ||
            !same_key(std::string_view(token, static_cast<std::size_t>(length)), setup_.token)) {
            exchange.refuse(403, "Wrong key: open the sign-in file that `updater gui` printed.");
            return;
        }
        // The cookie is the session; the page then moves on to the address without the key.
        const std::string cookie =
            fmt::format("Set-Cookie: {}={}; HttpOnly; SameSite=Strict; Path=/\r\n",
                        cookie_name(setup_.port), setup_.session);
        // A page that refreshes itself, not a redirect: a redirect would still count as started by
        // the sign-in file, and the browser would hold back the SameSite=Strict cookie. The
        // refresh starts from this server's own page, so the cookie goes along.
        exchange.respond(200, "text/html; charset=utf-8",
                         "<!DOCTYPE html><meta http-equiv=\"refresh\" content=\"0;url=/\">"
                         "<title>updater</title><a href=\"/\">Continue</a>\n",
                         cookie);
        return;
    }
    if (header(exchange.connection, "Upgrade")) {
        exchange.refuse(404, "No WebSocket here: events come as server-sent events");
        return;
    }
    if (method == "GET" || method == "HEAD") {
        // A path that is no built-in file falls through to the API branches below.
        if (const auto file = page_file(path)) {
            exchange.respond(200, file->content_type, file->body);
            return;
        }
    }
    if (path == "/api/session" && method == "GET") {
        // Stays null outside the locked mode. Inside it the page learns the package's file name,
        // not its folder.
        json production = nullptr;
        if (setup_.production != nullptr) {
            production = {{"package", setup_.production->package.filename().string()},
                          {"match", setup_.production->match}};
        }
        exchange.respond_json(200, {{"version", UPDATER_VERSION},
                                    {"port", setup_.port},
                                    {"production", production},
                                    {"max_upload", max_upload_size()},
                                    {"request_header", REQUEST_HEADER}});
        return;
    }
    if (path == "/api/ports" && method == "GET") {
        json ports = json::array();
        for (const ListedPort& port : list_ports()) {
            // The mode "auto" picks for the port, by the runner's own table of PIC boards.
            const bool pic = usb_identity_matches(
                port.hwid, std::vector<std::string>(PIC_BOARDS.begin(), PIC_BOARDS.end()));
            ports.push_back({{"device", port.device},
                             {"description", port.description},
                             {"hwid", port.hwid},
                             {"mode", pic ? "pic" : "ftdi"}});
        }
        exchange.respond_json(200, {{"ports", ports}});
        return;
    }
    if (path == "/api/uploads" && method == "POST") {
        if (setup_.production != nullptr) {
            throw ApiError(403, "Locked production mode: nothing can be uploaded.");
        }
        const auto body = exchange.body(static_cast<long long>(max_upload_size()));
        if (!body) {
            return;
        }
        exchange.respond_json(201, {{"upload", work_.add_upload(*body)}, {"size", body->size()}});
        return;
    }
    // The pattern admits 32 lower-case hexadecimal digits and nothing else, so an id cannot carry
    // a slash or dots into the work folder.
    if (std::regex_match(path, match, upload_path) && method == "DELETE") {
        if (!work_.remove_upload(match[1].str())) {
            throw ApiError(404, "No upload of that id");
        }
        exchange.respond_json(200, {{"removed", match[1].str()}});
        return;
    }
    if (path == "/api/jobs" && method == "POST") {
        const auto body = exchange.json_body();
        if (!body) {
            return;
        }
        PlanContext context{
            work_, setup_.production, [this] { return list_ports(); },
            [](const std::string& mac) { return BlockJournal::for_module(mac).folder(); },
            record_file()};
        // plan_job() throws its refusals as ApiError before jobs_.start() is reached, so a bad
        // request starts nothing.
        JobPlan plan = plan_job(*body, context);
        const auto started = jobs_.start(std::move(plan));
        if (!started.job) {
            throw ApiError(409, started.refusal);
        }
        // 202 and not 200: the job is accepted and may still be running. The page follows it under
        // /api/jobs/ and its id.
        exchange.respond_json(202, started.job->summary());
        return;
    }
    if (path == "/api/jobs" && method == "GET") {
        json list = json::array();
        for (const auto& job : jobs_.all()) {
            list.push_back(job->summary());
        }
        exchange.respond_json(200, {{"jobs", list}});
        return;
    }
    if (std::regex_match(path, match, job_path) && method == "GET") {
        const auto job = jobs_.find(std::stoi(match[1].str()));
        if (!job) {
            throw ApiError(404, "No job of that id");
        }
        const std::string part = match[2].str();
        if (part.empty()) {
            json body = job->summary();
            bool finished = false;
            json events = json::array();
            for (const std::string& line :
                 job->lines_from(0, std::chrono::milliseconds(0), finished)) {
                // The lines are stored as JSON text; parsing them puts objects into the list
                // instead of quoted strings. The zero wait takes what is there now.
                events.push_back(json::parse(line));
            }
            body["event_list"] = events;
            exchange.respond_json(200, body);
        } else if (part == "/events") {
            serve_events(exchange, *job);
        } else if (part == "/secret") {
            // Read by the page's script only: a link or a form cannot send the header.
            const auto value = header(exchange.connection, std::string(REQUEST_HEADER).c_str());
            if (!value || *value != "1") {
                throw ApiError(403, fmt::format("Reading a secret needs {}: 1", REQUEST_HEADER));
            }
            const std::string field = query_value(exchange.query, "field");
            // A name that secret_field() rejects gets the same 404 as a secret the job does not
            // hold.
            const auto secret = secret_field(field) ? job->secret(field) : std::nullopt;
            if (!secret) {
                throw ApiError(404, "The job holds no such secret");
            }
            exchange.respond_json(200, {{"field", field}, {"value", *secret}});
        } else {
            const auto& plan = job->plan();
            // status() is empty while the job has no result, and an empty optional differs from 0,
            // so this refuses running jobs as well as failed ones.
            if (!plan.download || job->status() != 0) {
                throw ApiError(404, "The job has no backup to download (yet)");
            }
            std::ifstream in(*plan.download, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            const std::string name = job->mac().value_or("backup") + plan.download_suffix;
            exchange.respond(
                200, "application/octet-stream", bytes,
                fmt::format("Content-Disposition: attachment; filename=\"{}\"\r\n", name));
        }
        return;
    }
    if (path == "/api/journal" && method == "GET") {
        const std::string mac = query_value(exchange.query, "mac");
        // Checked before the text is used to find a folder; lower-case digits are refused, not
        // converted.
        if (!std::regex_match(mac, std::regex("[0-9A-F]{12}"))) {
            throw ApiError(400, "\"mac\" must be the Wi-Fi MAC: 12 upper-case hexadecimal digits");
        }
        exchange.respond_json(
            200,
            {{"mac", mac}, {"copies", journal_copies(BlockJournal::for_module(mac).folder())}});
        return;
    }
    if (path == "/api/journal/copy" && method == "GET") {
        // A copy holds the Wi-Fi password and the keys: read by the page's script only.
        const auto value = header(exchange.connection, std::string(REQUEST_HEADER).c_str());
        if (!value || *value != "1") {
            throw ApiError(403, fmt::format("Reading a journal copy needs {}: 1", REQUEST_HEADER));
        }
        const std::string mac = query_value(exchange.query, "mac");
        const std::string name = query_value(exchange.query, "name");
        if (!std::regex_match(mac, std::regex("[0-9A-F]{12}"))) {
            throw ApiError(400, "\"mac\" must be the Wi-Fi MAC: 12 upper-case hexadecimal digits");
        }
        const auto folder = BlockJournal::for_module(mac).folder();
        const auto copies = journal_copies(folder);
        // The name must equal one from the folder's own listing, so something like "../other" is
        // refused before it is joined to the path.
        if (std::find(copies.begin(), copies.end(), name) == copies.end()) {
            throw ApiError(404, "No such copy in this module's journal");
        }
        std::ifstream in(folder / name, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file's closing line ends are not part of the base64 text.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        exchange.respond_json(200, {{"mac", mac}, {"name", name}, {"base64", text}});
        return;
    }
    if (path == "/api/record" && method == "GET") {
        std::ifstream in(record_file(), std::ios::binary);
        const std::string lines((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        exchange.respond(200, "application/x-ndjson", lines,
                         "Content-Disposition: attachment; filename=\"production.jsonl\"\r\n");
        return;
    }
    if (path == "/api/quit" && method == "POST") {
        // Only a flag is raised here. Calling stop() from this worker thread would make mg_stop
        // wait for the very thread that called it.
        quit_ = true;
        exchange.respond_json(200, {{"quit", true}});
        return;
    }
    exchange.refuse(404, "Not found");
}

// Streams a job's events until the job is done, the page leaves or the server stops. The answer
// bypasses respond(), so the status is set by hand, and without a Content-Length the closing
// connection marks its end.
void Server::serve_events(Exchange& exchange, Job& job) {
    exchange.status = 200;
    const std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n{}Connection: close\r\n\r\n",
        SECURITY_HEADERS);
    if (mg_write(exchange.connection, head.data(), head.size()) <= 0) {
        return;
    }
    // A stream that reconnects goes on after the last event it had.
    std::size_t next = 0;
    if (const auto last = header(exchange.connection, "Last-Event-ID")) {
        try {
            // An event's id is the count of events sent up to it, so "7" means that seven have
            // arrived and reading resumes at index 7, the eighth. Text that is no number starts
            // again from the first.
            next = static_cast<std::size_t>(std::stoul(*last));
        } catch (const std::exception&) {
            next = 0;
        }
    }
    auto quiet_since = std::chrono::steady_clock::now();
    while (!stopping_) {
        bool finished = false;
        // The wait is kept to 200 ms so that the loop looks at stopping_ again soon, even when the
        // job is silent.
        const auto lines = job.lines_from(next, std::chrono::milliseconds(200), finished);
        std::string chunk;
        for (const std::string& line : lines) {
            // Counted up before it is written: the event at index 0 gets id 1, which is what a
            // reconnecting stream sends back.
            ++next;
            chunk += fmt::format("id: {}\ndata: {}\n\n", next, line);
        }
        if (finished && lines.empty()) {
            // Sent only in a round that brings no more lines, so the last events go out before
            // "done". A job without a status is reported as 2.
            chunk +=
                fmt::format("event: done\ndata: {{\"status\":{}}}\n\n", job.status().value_or(2));
        } else if (chunk.empty() && std::chrono::steady_clock::now() - quiet_since > KEEP_ALIVE) {
            // A line that starts with a colon is a comment in the event stream format: the browser
            // ignores it, but writing it shows whether the connection still stands.
            chunk = ": still running\n\n";
        }
        if (!chunk.empty()) {
            // Events count as signs of life too, so the 15 seconds run from the last thing sent.
            quiet_since = std::chrono::steady_clock::now();
            if (mg_write(exchange.connection, chunk.data(), chunk.size()) <= 0) {
                return;  // the page went away; the job goes on
            }
        }
        if (finished && lines.empty()) {
            return;
        }
    }
}

}  // namespace updater::web
