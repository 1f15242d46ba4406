#pragma once
// The module on a pseudo-terminal. The simulator keeps the slave side open itself, so a client
// may close the port and another open it without the master seeing a hang-up; nothing the
// module sends while no client listens can block it.
#include <filesystem>
#include <functional>
#include <optional>

#include "front_end.h"

namespace esp32sim {

class PtyFrontEnd : public FrontEnd {
  public:
    // `announce` is called with the port name when a new pseudo-terminal replaces a dropped one.
    PtyFrontEnd(std::optional<std::filesystem::path> link,
                std::function<void(const std::string&)> announce);
    ~PtyFrontEnd() override;
    PtyFrontEnd(const PtyFrontEnd&) = delete;
    PtyFrontEnd& operator=(const PtyFrontEnd&) = delete;

    std::string name() const override { return name_; }
    void add_poll_fds(std::vector<pollfd>& fds) override;
    void service(const std::vector<pollfd>& fds, std::size_t first, Session& session) override;

    void write_to_host(std::span<const std::uint8_t> bytes) override;
    std::uint32_t host_baud() override;
    // A pseudo-terminal cannot be unplugged: it is closed and a new one replaces it (the
    // --link symlink follows).
    void drop_connection() override;

  private:
    void open_pty();
    void close_pty();

    std::optional<std::filesystem::path> link_;
    std::function<void(const std::string&)> announce_;
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
    bool replaced_ = false;
};

}  // namespace esp32sim
