#pragma once
// The HTTP side of the page: the built-in files, the sign-in, the API and the event streams,
// each request checked by the rules of web/security.h first.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "web/job_board.h"
#include "web/job_requests.h"
#include "web/uploads.h"

struct mg_context;
struct mg_connection;

namespace updater::web {

struct ServerSetup {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    std::string token;       // handed over by the sign-in file, traded for the session
    std::string session;     // the cookie's value
    const ProductionMode* production = nullptr;
};

class Server {
  public:
    Server(ServerSetup setup, JobBoard& jobs, WorkFolder& work);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts listening; false when the address cannot be had (a port in use).
    bool start();
    // Ends the event streams and stops serving.
    void stop();
    std::uint16_t port() const { return setup_.port; }
    // The page asked to quit.
    bool quit_requested() const { return quit_.load(); }

    int handle(mg_connection* connection);

  private:
    struct Exchange;
    void route(Exchange& exchange);
    void serve_events(Exchange& exchange, Job& job);
    std::vector<ListedPort> list_ports();
    // The record file of the production runs: --record's in the locked mode, else our own.
    std::filesystem::path record_file() const;

    ServerSetup setup_;
    JobBoard& jobs_;
    WorkFolder& work_;
    mg_context* context_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> quit_{false};
};

}  // namespace updater::web
