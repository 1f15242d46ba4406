#pragma once
// Arbitrary line speeds on Linux through termios2 (BOTHER). Kept apart from <termios.h>, whose
// definitions clash with the kernel's <asm/termbits.h>.
#include <cstdint>
#include <optional>

namespace serial::detail {

// Sets input and output speed to `baud` exactly; false when the driver refuses.
bool set_custom_speed(int fd, std::uint32_t baud);
// The output speed as the driver reports it, in baud.
std::optional<std::uint32_t> read_custom_speed(int fd);

}  // namespace serial::detail
