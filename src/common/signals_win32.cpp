// Ctrl-C, Ctrl-Break and the console window closing (or the session ending) stop a run as SIGINT
// does on Linux. Windows calls the handler on a thread of its own for every event, so the handler
// may wait (its sleep is the grace period) and compose the run's last words.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string_view>

#include "common/interrupt.h"
#include "common/interrupt_end.h"
#include "common/signals.h"

namespace updater {
namespace {

std::atomic<LastWordsWriter> last_words_writer{nullptr};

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

void write_out(std::string_view text) {
    write_all(STD_OUTPUT_HANDLE, text.data(), text.size());
}
void write_err(std::string_view text) {
    write_all(STD_ERROR_HANDLE, text.data(), text.size());
}

// The "end" event prepared for a run on one port under --json, when it is armed.
void write_prepared_end() {
    interrupt_end::Prepared& state = prepared();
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
}

// The run's last words replace the prepared end event when a run registered them.
void before_last_words(bool registered) {
    if (registered) {
        prepared().armed = 0;  // the run's own end event is among the last words
    } else {
        write_prepared_end();
    }
}

// How long the last words may take before a further event ends the process without them.
constexpr DWORD LAST_WORDS_MS = 2000;

// The handler runs on a thread of its own, so it writes the run's last words itself: every
// module's end, the summary, the record lines (through the writer the engine set), which take no
// lock a stuck module may hold.
[[noreturn]] void end_interrupted() {
    // Only one thread writes the last words, however many events arrive at once; the others
    // give it the time they may take.
    static std::atomic<int> ending{0};
    if (ending.exchange(1) != 0) {
        ::Sleep(LAST_WORDS_MS);
        ::TerminateProcess(::GetCurrentProcess(), 130);
        ::ExitProcess(130);
    }
    write_all(STD_ERROR_HANDLE, interrupt_end::kMessage, sizeof interrupt_end::kMessage - 1);
    interrupt_end::Prepared& state = prepared();
    write_all(STD_ERROR_HANDLE, state.follow_up.data(), state.follow_up_length.load());
    if (const LastWordsWriter writer = last_words_writer.load()) {
        writer(write_out, write_err, before_last_words);
    } else {
        write_prepared_end();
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

void set_last_words_writer(LastWordsWriter writer) {
    last_words_writer.store(writer);
}

}  // namespace updater
