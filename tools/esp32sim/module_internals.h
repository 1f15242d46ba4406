#pragma once
// Pieces of Module shared by its units (module.cpp, loader_commands.cpp, rom_loader.cpp,
// flasher_stub.cpp, flash_write.cpp, flash_read.cpp): the reply being built for a command, the
// state of a flash write and of a flash read, and small helpers. Not for use outside esp32sim.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "inflater.h"
#include "module.h"

namespace esp32sim {

// Payload word `index` (little-endian) of a command.
inline std::uint32_t word(const Bytes& payload, std::size_t index) {
    return esp::proto::get_u32(payload, index * 4);
}

inline std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

struct Module::WriteSession {
    bool compressed = false;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;     // bytes that will land on flash
    std::uint32_t written = 0;  // of `size`
    std::uint32_t erase_ptr = 0;
    std::uint32_t erase_end = 0;
    std::uint64_t compressed_budget = 0;
    std::uint64_t compressed_received = 0;
    Inflater inflater;
};

struct Module::ReadStream {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t packet = 0;
    std::uint32_t sent = 0;
    std::uint32_t acked = 0;
    bool corrupt_first = false;
    Bytes digest;
};

struct Module::Reply {
    bool send = true;
    std::optional<std::uint32_t> value;
    Bytes data;
    std::uint8_t error = 0;  // ROM: error code (status 1); stub: the status byte
    bool failed = false;
    int repeat = 1;
    std::optional<std::uint8_t> op_override;
    std::function<void()> after;

    static Reply ok() { return {}; }
    static Reply fail(std::uint8_t code) {
        Reply r;
        r.failed = true;
        r.error = code;
        return r;
    }
    static Reply none() {
        Reply r;
        r.send = false;
        return r;
    }
};

}  // namespace esp32sim
