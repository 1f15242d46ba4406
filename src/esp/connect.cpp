/*
 * Opens a serial port on the system clock and wraps it in an Esp32Loader, which takes ownership of
 * the connection. One path synchronises with the ROM and identifies the chip; the other trusts
 * that a stub is already answering.
 */
#include "esp/connect.h"

#include "esp/esp32_loader.h"
#include "serial/port.h"

namespace esp {

std::unique_ptr<RomLoader> detect_chip(const std::string& port, std::uint32_t baud,
                                       ConnectMode mode, updater::Console& console) {
    auto connection = std::make_unique<Connection>(serial::open_port(port, baud), system_clock());
    auto loader =
        std::make_unique<Esp32Loader>(std::move(connection), console, Personality::Rom, mode);
    loader->connect(mode);
    loader->identify_chip();
    return loader;
}

std::unique_ptr<Loader> attach_running_stub(const std::string& port, std::uint32_t baud,
                                            updater::Console& console) {
    auto connection = std::make_unique<Connection>(serial::open_port(port, baud), system_clock());
    // Whatever the stub sent after the last run is stale.
    connection->flush_input();
    // No reset here: it would end the running stub.
    return std::make_unique<Esp32Loader>(std::move(connection), console, Personality::Stub,
                                         ConnectMode::NoReset);
}

}  // namespace esp
