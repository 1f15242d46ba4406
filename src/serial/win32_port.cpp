#include "serial/win32_port.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "serial/port_diagnosis.h"
#include "serial/speed_tolerance.h"
#include "serial/win32_error.h"

namespace serial {
namespace {

constexpr std::chrono::milliseconds WRITE_TIMEOUT{10000};
// Reading bytes the driver already holds completes at once; this only bounds a driver that
// misbehaves.
constexpr std::chrono::milliseconds QUEUED_READ_TIMEOUT{1000};
constexpr DWORD DRIVER_QUEUE_SIZE = 4096;

std::string open_failure(const std::string& name, DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH: {
            // A known adapter without its driver is present but has no COM port.
            std::string cause = missing_port_cause(name);
            if (cause.empty()) {
                cause =
                    "check the port name and the cable; `updater list` shows the ports present.";
            }
            return fmt::format("Could not open serial port {}: no such device. Hint: {}", name,
                               cause);
        }
        case ERROR_ACCESS_DENIED:
            // Windows opens a COM port for one program at a time: "access denied" means another
            // program has it, not that this user lacks a right.
            return fmt::format(
                "Could not open serial port {}: the port is busy. Hint: Windows answered \"Access "
                "is denied\", which for a COM port means that another program has it open; "
                "usually that is a serial monitor (PuTTY, Tera Term, an IDE's monitor), another "
                "flasher or a second updater: close it and try again.",
                name);
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return fmt::format(
                "Could not open serial port {}: the port is busy. Hint: another program has it "
                "open; usually that is a serial monitor (PuTTY, Tera Term, an IDE's monitor), "
                "another flasher or a second updater: close it and try again.",
                name);
        default:
            return fmt::format("Could not open serial port {}: {}", name,
                               detail::win32_error_text(err));
    }
}

// Errors with which the drivers answer once the device has been unplugged or, for a port
// mapped onto a pseudo-terminal, once its other end has closed.
bool port_gone(DWORD err) {
    switch (err) {
        case ERROR_NOT_READY:
        case ERROR_BROKEN_PIPE:
        case ERROR_BAD_COMMAND:
        case ERROR_GEN_FAILURE:
        case ERROR_ACCESS_DENIED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
            return true;
        default:
            return false;
    }
}

DWORD wait_milliseconds(std::chrono::milliseconds wait) {
    if (wait.count() <= 0) {
        return 0;
    }
    return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(wait.count(), 0x7FFFFFFF));
}

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    if (length > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                              length);
    }
    return wide;
}

}  // namespace

const Win32SerialApi& system_serial_api() {
    static const Win32SerialApi api{};
    return api;
}

std::wstring win32_device_path(const std::string& name) {
    if (name.starts_with("\\\\.\\") || name.starts_with("\\\\?\\")) {
        return widen(name);
    }
    return widen("\\\\.\\" + name);
}

Win32Port::Win32Port(const std::string& name, std::uint32_t baud, const Win32SerialApi& api)
    : api_(api), name_(name) {
    const std::wstring path = win32_device_path(name);
    handle_ = api_.create_file(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        throw PortError(open_failure(name, ::GetLastError()));
    }
    try {
        read_event_ = api_.create_event(nullptr, TRUE, FALSE, nullptr);
        write_event_ = api_.create_event(nullptr, TRUE, FALSE, nullptr);
        if (read_event_ == nullptr || write_event_ == nullptr) {
            throw PortError(fmt::format("Could not open serial port {}: {}", name,
                                        detail::win32_error_text(::GetLastError())));
        }
        configure(baud);
    } catch (...) {
        close();
        throw;
    }
}

Win32Port::~Win32Port() {
    close();
}

void Win32Port::require_open() const {
    if (handle_ == INVALID_HANDLE_VALUE) {
        throw PortError(fmt::format("Serial port {} is closed", name_));
    }
}

void Win32Port::fail(const char* doing, DWORD error) const {
    if (port_gone(error)) {
        throw PortError(fmt::format(
            "Serial port {} is gone: {}. Hint: the module was unplugged or lost power; check "
            "the cable, then run the command again.",
            name_,
            error == ERROR_NOT_READY || error == ERROR_BROKEN_PIPE
                ? std::string("hang-up")
                : detail::win32_error_text(error)));
    }
    throw PortError(
        fmt::format("{} serial port {} failed: {}", doing, name_, detail::win32_error_text(error)));
}

void Win32Port::configure(std::uint32_t baud) {
    // Larger driver queues where the driver lets us choose; the defaults suffice otherwise.
    api_.setup_comm(handle_, DRIVER_QUEUE_SIZE, DRIVER_QUEUE_SIZE);
    // No driver timeouts at all: every wait is ours (an event wait with a deadline). The
    // timeout fields behave differently across drivers and under wine; zero means the same
    // everywhere: a read completes when its count of bytes has arrived.
    COMMTIMEOUTS timeouts{};
    if (!api_.set_comm_timeouts(handle_, &timeouts)) {
        fail("Configuring", ::GetLastError());
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!api_.get_comm_state(handle_, &dcb)) {
        throw PortError(fmt::format("{} is not a serial port: {}", name_,
                                    detail::win32_error_text(::GetLastError())));
    }
    // 8N1, binary, no hardware or software flow control and no error aborts: RTS and DTR are
    // reset lines here, not handshakes, and both start released (the module runs).
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!api_.set_comm_state(handle_, &dcb)) {
        DWORD err = ::GetLastError();
        if (port_gone(err)) {
            fail("Configuring", err);
        }
        throw PortError(fmt::format("Could not configure serial port {}: {}", name_,
                                    detail::win32_error_text(err)));
    }
    set_baud(baud);
    // Released one at a time, RTS first: some drivers pass the line state on only when DTR
    // changes, and a port without modem lines is no failure.
    escape(CLRRTS);
    escape(CLRDTR);
    dtr_ = false;
    api_.purge_comm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

void Win32Port::set_baud(std::uint32_t baud) {
    require_open();
    // Whatever is still queued leaves at the old speed.
    api_.flush_file_buffers(handle_);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!api_.get_comm_state(handle_, &dcb)) {
        fail("Configuring", ::GetLastError());
    }
    dcb.BaudRate = baud;
    DWORD refused = 0;
    if (!api_.set_comm_state(handle_, &dcb)) {
        refused = ::GetLastError();
        if (port_gone(refused)) {
            fail("Configuring", refused);
        }
    }
    // Drivers (and wine) may report success and run at another speed: what counts is the speed
    // the driver reports afterwards.
    DCB actual{};
    actual.DCBlength = sizeof actual;
    if (!api_.get_comm_state(handle_, &actual)) {
        fail("Configuring", ::GetLastError());
    }
    if (refused != 0) {
        throw PortError(fmt::format(
            "Serial port {} does not support {} baud: {}. Hint: choose a lower speed (for "
            "example 460800 or 115200) or an adapter that manages this one.",
            name_, baud, detail::win32_error_text(refused)));
    }
    if (!speed_close_enough(baud, actual.BaudRate)) {
        throw PortError(fmt::format(
            "Serial port {} does not support {} baud: the driver set {} baud instead. Hint: "
            "choose a lower speed (for example 460800 or 115200) or an adapter that manages this "
            "one.",
            name_, baud, actual.BaudRate));
    }
    baud_ = baud;
}

void Win32Port::write(std::span<const std::uint8_t> data) {
    require_open();
    const auto deadline = std::chrono::steady_clock::now() + WRITE_TIMEOUT;
    std::size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(data.size() - done, std::size_t{1} << 20));
        OVERLAPPED ov{};
        ov.hEvent = write_event_;
        api_.reset_event(write_event_);
        DWORD written = 0;
        if (!api_.write_file(handle_, data.data() + done, chunk, &written, &ov)) {
            DWORD err = ::GetLastError();
            if (err != ERROR_IO_PENDING) {
                fail("Writing to", err);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            bool timed_out =
                api_.wait_for_single_object(write_event_, wait_milliseconds(left)) != WAIT_OBJECT_0;
            if (timed_out) {
                api_.cancel_io(handle_, &ov);
            }
            // Waits for the (possibly cancelled) write to end: `ov` must outlive it.
            if (!api_.get_overlapped_result(handle_, &ov, &written, TRUE)) {
                err = ::GetLastError();
                if (err != ERROR_OPERATION_ABORTED) {
                    fail("Writing to", err);
                }
            }
            if (timed_out && done + written < data.size()) {
                throw PortError(fmt::format("Timed out writing to serial port {} after {:.1f} s",
                                            name_, WRITE_TIMEOUT.count() / 1000.0));
            }
        }
        done += written;
        if (written == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw PortError(fmt::format("Timed out writing to serial port {} after {:.1f} s",
                                            name_, WRITE_TIMEOUT.count() / 1000.0));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

std::size_t Win32Port::queued_input() {
    DWORD errors = 0;
    COMSTAT status{};
    if (!api_.clear_comm_error(handle_, &errors, &status)) {
        fail("Reading from", ::GetLastError());
    }
    // Line errors (framing, overrun) are cleared here and left to the framing above to notice.
    return status.cbInQue;
}

std::size_t Win32Port::read_overlapped(std::uint8_t* into, std::size_t count,
                                       std::chrono::milliseconds wait) {
    OVERLAPPED ov{};
    ov.hEvent = read_event_;
    api_.reset_event(read_event_);
    DWORD got = 0;
    if (api_.read_file(handle_, into, static_cast<DWORD>(count), &got, &ov)) {
        return got;
    }
    DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) {
        fail("Reading from", err);
    }
    if (api_.wait_for_single_object(read_event_, wait_milliseconds(wait)) != WAIT_OBJECT_0) {
        api_.cancel_io(handle_, &ov);
    }
    // Waits for the read to end, cancelled or not; a byte that arrived just before the
    // cancellation is still counted.
    if (!api_.get_overlapped_result(handle_, &ov, &got, TRUE)) {
        err = ::GetLastError();
        if (err != ERROR_OPERATION_ABORTED) {
            fail("Reading from", err);
        }
    }
    return got;
}

std::size_t Win32Port::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
    require_open();
    if (buffer.empty()) {
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asking for exactly what the driver holds completes at once; asking for more would
        // wait for the rest, with no driver timeout to end the wait.
        if (std::size_t queued = queued_input(); queued > 0) {
            std::size_t got = read_overlapped(buffer.data(), std::min(queued, buffer.size()),
                                              QUEUED_READ_TIMEOUT);
            if (got > 0) {
                return got;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        // Nothing queued: wait for the first byte, then take what came with it.
        if (read_overlapped(buffer.data(), 1, left) == 1) {
            std::size_t got = 1;
            if (buffer.size() > 1) {
                if (std::size_t more = queued_input(); more > 0) {
                    got += read_overlapped(buffer.data() + 1, std::min(more, buffer.size() - 1),
                                           QUEUED_READ_TIMEOUT);
                }
            }
            return got;
        }
        // Completed empty (purged) or the deadline passed: the next round checks the line.
        if (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void Win32Port::discard_input() {
    require_open();
    if (!api_.purge_comm(handle_, PURGE_RXCLEAR)) {
        fail("Clearing the input of", ::GetLastError());
    }
}

bool Win32Port::escape(DWORD function) {
    require_open();
    if (api_.escape_comm_function(handle_, function)) {
        return true;
    }
    DWORD err = ::GetLastError();
    // A port without modem lines (a virtual port, a pseudo-terminal under wine).
    if (err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION) {
        return false;
    }
    fail("Setting the modem lines of", err);
}

bool Win32Port::set_dtr(bool asserted) {
    if (!escape(asserted ? SETDTR : CLRDTR)) {
        return false;
    }
    dtr_ = asserted;
    return true;
}

bool Win32Port::set_rts(bool asserted) {
    if (!escape(asserted ? SETRTS : CLRRTS)) {
        return false;
    }
    // usbser.sys sends the line state to the device only when DTR changes: write DTR again so
    // that the RTS change reaches the adapter.
    escape(dtr_ ? SETDTR : CLRDTR);
    return true;
}

bool Win32Port::set_dtr_rts(bool dtr, bool rts) {
    // Windows changes one line per call. RTS goes first and DTR last (which also passes the
    // RTS change on), except from both released to both asserted: RTS first would pass through
    // "RTS only", which holds the module in reset.
    if (!dtr_ && dtr && rts) {
        return set_dtr(true) && set_rts(true);
    }
    if (!escape(rts ? SETRTS : CLRRTS)) {
        return false;
    }
    return set_dtr(dtr);
}

void Win32Port::close() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        api_.close_handle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    for (HANDLE* event : {&read_event_, &write_event_}) {
        if (*event != nullptr) {
            api_.close_handle(*event);
            *event = nullptr;
        }
    }
}

}  // namespace serial
