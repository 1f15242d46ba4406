// chip_id, flash -f and a cb backup through ser2net: ser2net serves esp32sim's pseudo-terminal as
// an RFC 2217 port on the loopback interface, and updater connects with rfc2217://127.0.0.1:PORT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e/module_sim.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

namespace fs = std::filesystem;

// A loopback TCP port nobody listens on right now.
int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

bool accepts_connections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// ser2net in the foreground with one connection from a YAML text; stopped on every path.
class Ser2net {
  public:
    Ser2net(const std::string& device, int port) {
        const std::string accepter =
            "  accepter: telnet(rfc2217),tcp,127.0.0.1," + std::to_string(port);
        const std::string connector = "  connector: serialdev," + device + ",115200n81,local";
        std::vector<std::string> args = {
            SER2NET_PROGRAM, "-n", "-u",         "-Y", "connection: &module",  "-Y", accepter, "-Y",
            connector,       "-Y", "  options:", "-Y", "    kickolduser: true"};
        pid_ = e2e::spawn_to_files(args, "/dev/null", "/dev/null");
        for (int i = 0; i < 300 && pid_ != 0 && !listening_; ++i) {
            listening_ = accepts_connections(port);
            if (!listening_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Ser2net() { e2e::stop_process(pid_, std::chrono::milliseconds(2000)); }
    bool listening() const { return listening_; }

  private:
    pid_t pid_ = 0;
    bool listening_ = false;
};

}  // namespace

TEST(ThroughSer2net, ChipIdFlashAndConfigBackup) {
    ASSERT_TRUE(fs::exists(SER2NET_PROGRAM)) << "ser2net is not installed (./run installs it)";
    e2e::ModuleSim sim("4MB", {"--mac", "24:0A:C4:00:20:17"});
    ASSERT_FALSE(sim.port().empty());
    const int port = free_loopback_port();
    ASSERT_GT(port, 0);
    Ser2net server(sim.port(), port);
    ASSERT_TRUE(server.listening());
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
    auto run = [&](std::vector<std::string> args) {
        // ser2net cannot drive modem lines on a pseudo-terminal: put the module back into its
        // loader the way holding BOOT and pressing EN would.
        sim.reset_to_loader();
        args.insert(args.begin(), {"--ftdi", "-p", url});
        return e2e::run_updater(args, {}, std::chrono::seconds(60));
    };

    auto chip = run({"chip_id"});
    EXPECT_EQ(chip.status, 0) << chip.err;
    EXPECT_THAT(chip.out, StartsWith("Running in FTDI mode\nESP32-D0WD-V3 (revision v3.0)\n"));

    // A 100 KiB image with no two equal neighbouring pages, written to ota_0.
    std::string image(100 * 1024, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 31 + i / 4096) & 0xFF);
    const fs::path image_path = sim.dir() / "app.bin";
    std::ofstream(image_path, std::ios::binary) << image;
    auto flashed = run({"flash", "-f", image_path.string(), "-p", "ota_0"});
    ASSERT_EQ(flashed.status, 0) << flashed.err;
    auto flash = sim.flash();
    EXPECT_EQ(std::string(flash.begin() + 0x1A0000, flash.begin() + 0x1A0000 + image.size()),
              image);
    EXPECT_TRUE(e2e::all_bytes(flash, 0x1A0000 + image.size(), 0x320000, 0xFF));

    // The configuration block, marked at its start, backed up as one base64 line, 0600.
    auto marked = run({"-q", "write", "-a", "4190208", "--contents", "c2VyMm5ldCEh"});
    ASSERT_EQ(marked.status, 0) << marked.err;
    const fs::path backup = sim.dir() / "module.cb";
    auto saved = run({"cb", "-b", "-f", backup.string()});
    ASSERT_EQ(saved.status, 0) << saved.err;
    std::ifstream in(backup);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.size(), 5464u);                      // 4096 bytes in base64
    EXPECT_THAT(line, StartsWith("c2VyMm5ldCEhAAAA"));  // "ser2net!!", then zeros
    struct stat info {};
    ASSERT_EQ(stat(backup.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}
