#pragma once
// Blocks for configuration tests.
#include <cstdint>
#include <string>
#include <vector>

#include "config/config_layout.h"

namespace config_testing {

using updater::Bytes;

// A full block whose field bytes follow a pattern that matches no value an editor writes, with
// every reserved range erased (0xFF), so that any byte an edit should not touch shows up.
inline Bytes patterned_block() {
    Bytes block(4096);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>((i * 37 + 11) % 251 + 2);
    }
    for (const auto& f : updater::CONFIG_LAYOUT) {
        if (f.kind == updater::FieldKind::reserved) {
            std::fill_n(block.begin() + f.offset, f.width, std::uint8_t{0xFF});
        }
    }
    return block;
}

inline Bytes text_bytes(const std::string& text, std::size_t width) {
    Bytes out(width, 0);
    std::copy(text.begin(), text.end(), out.begin());
    return out;
}

inline Bytes with(Bytes block, const updater::ConfigField& f, const Bytes& value) {
    std::copy(value.begin(), value.end(), block.begin() + f.offset);
    return block;
}

}  // namespace config_testing
