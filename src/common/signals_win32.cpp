// Ctrl-C, Ctrl-Break and the console window closing (or the session ending) stop a run as SIGINT
// does on Linux. Windows calls the handler on a thread of its own for every event, so the handler
// may wait: its sleep is the grace period.
#include <windows.h>

#include <atomic>
#include <chrono>

#include "common/interrupt.h"
#include "common/interrupt_end.h"
#include "common/signals.h"

namespace updater {
namespace {

using interrupt_end::prepared;

void write_all(DWORD which, const char* text, std::size_t length) {
    const HANDLE handle = ::GetStdHandle(which);
    while (length > 0 && handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        if (!::WriteFile(handle, text, static_cast<DWORD>(length), &written, nullptr) ||
            written == 0) {
            return;
        }
        text += written;
        length -= written;
    }
}

[[noreturn]] void end_interrupted() {
    // Only one thread writes the last words, however many events arrive at once.
    static std::atomic<int> ending{0};
    if (ending.exchange(1) != 0) {
        for (;;) {
            ::Sleep(INFINITE);
        }
    }
    write_all(STD_ERROR_HANDLE, interrupt_end::kMessage, sizeof interrupt_end::kMessage - 1);
    interrupt_end::Prepared& state = prepared();
    write_all(STD_ERROR_HANDLE, state.follow_up.data(), state.follow_up_length.load());
    if (state.armed.exchange(0) != 0) {
        const long long now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        char seconds[32];
        write_all(STD_OUTPUT_HANDLE, interrupt_end::kEndHead, sizeof interrupt_end::kEndHead - 1);
        write_all(STD_OUTPUT_HANDLE, seconds,
                  interrupt_end::format_milliseconds(
                      interrupt_end::elapsed_ms(state.started_ns, now_ns), seconds));
        write_all(STD_OUTPUT_HANDLE, state.tail.data(), state.tail_length);
    }
    // At once, as _exit does on Linux: the main thread may hold locks of the C runtime.
    ::TerminateProcess(::GetCurrentProcess(), 130);
    ::ExitProcess(130);
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    if (interrupt_requested()) {
        end_interrupted();
    }
    request_interrupt();
    // The run stops by itself at its next safe point and the process ends before this sleep is
    // over; when it does not, the grace period ends it. (After a close event Windows ends the
    // process itself once the handler returns, so the handler must not return early.)
    ::Sleep(INTERRUPT_GRACE_SECONDS * 1000);
    end_interrupted();
}

}  // namespace

void install_interrupt_handlers() {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupt_end::handle_console_event(unsigned long event) {
    return on_console_event(event) != FALSE;
}

}  // namespace updater
