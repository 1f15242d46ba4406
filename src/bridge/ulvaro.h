#pragma once
// Ulvaro: the client of the PIC bridge protocol (docs/bridge-protocol.md) on a serial port.
#include <memory>
#include <string>

#include "bridge/bridge.h"

namespace bridge {

class Ulvaro : public Bridge {
public:
    explicit Ulvaro(const std::string& port);
    ~Ulvaro() override;

    bool isdetected() override;
    int read_product_id() override;
    int read_hw_version() override;
    int read_fw_version() override;
    void enter_vorlix_programming_mode() override;
    void exit_vorlix_programming_mode(bool reset) override;
    void reset_vorlix_module() override;
    void close() override;

private:
    std::string port_name_;
};

}  // namespace bridge
