#pragma once
// macOS names each serial port twice: /dev/tty.NAME (the dial-in device, whose open waits for the
// carrier signal) and /dev/cu.NAME (the call-out device, for talking to a device). Pure logic, so
// that it is tested on any platform.
#include <functional>
#include <string>

namespace serial::detail::macos {

// The call-out device for a dial-in name ("/dev/tty.usbserial-10" -> "/dev/cu.usbserial-10") when
// `exists` says it is there; any other name as it is.
std::string callout_device(const std::string& name,
                           const std::function<bool(const std::string&)>& exists);

}  // namespace serial::detail::macos
