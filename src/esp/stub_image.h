#pragma once
// The ESP32 flasher stub that the client uploads and the virtual module accepts. Embedded at
// build time from the pinned esptool-js package (lib/targets/stub_flasher/esp32.json).
#include <cstdint>
#include <vector>

namespace esp {

struct StubImage {
    std::uint32_t entry = 0;
    std::uint32_t text_start = 0;
    std::vector<std::uint8_t> text;
    std::uint32_t data_start = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t bss_start = 0;
};

// Parsed once; the same object for every caller.
const StubImage& esp32_stub();

}  // namespace esp
