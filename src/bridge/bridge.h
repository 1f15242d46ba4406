#pragma once
// The PIC bridge on expansion boards: it answers on the module's serial port and can put the
// module into its ROM loader and take it out again. The wire protocol is in
// docs/bridge-protocol.md.
#include <memory>
#include <string>

namespace bridge {

class Bridge {
  public:
    virtual ~Bridge() = default;
    // True when a bridge answers on the port (short timeout; never hangs).
    virtual bool isdetected() = 0;
    virtual int read_product_id() = 0;
    virtual int read_hw_version() = 0;
    virtual int read_fw_version() = 0;
    // Holds the boot pin low and pulses reset: the module starts in its ROM loader.
    virtual void enter_vorlix_programming_mode() = 0;
    // Releases the boot pin; with `reset` the module is reset into its firmware.
    virtual void exit_vorlix_programming_mode(bool reset) = 0;
    virtual void reset_vorlix_module() = 0;
    // Frees the port.
    virtual void close() = 0;
};

}  // namespace bridge
