// Windows: the UTF-16 command line converted to UTF-8, standard streams in binary mode (the same
// bytes as on Linux: "\n" line ends, nothing stops at 0x1A), the console's output code page set to
// UTF-8 and its terminal sequences switched on for the time the process runs.
// windows.h comes first: shellapi.h builds on its declarations.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "common/process_setup.h"

namespace updater {
namespace {

std::string to_utf8(const wchar_t* text) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return {};
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    out.pop_back();  // the terminating NUL
    return out;
}

// What prepare_console() changed, to put back at exit: the console belongs to the shell that
// started the program.
UINT original_output_code_page = 0;
struct SavedMode {
    HANDLE handle = nullptr;
    DWORD mode = 0;
};
SavedMode saved_modes[2];

void restore_console() {
    if (original_output_code_page != 0) {
        ::SetConsoleOutputCP(original_output_code_page);
    }
    for (const SavedMode& saved : saved_modes) {
        if (saved.handle != nullptr) {
            ::SetConsoleMode(saved.handle, saved.mode);
        }
    }
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    }
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        args.push_back(to_utf8(wide[i]));
    }
    ::LocalFree(wide);
    return args;
}

void prepare_console() {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    bool changed = false;
    if (const UINT current = ::GetConsoleOutputCP(); current != 0 && current != CP_UTF8) {
        if (::SetConsoleOutputCP(CP_UTF8)) {
            original_output_code_page = current;
            changed = true;
        }
    }
    const DWORD which[] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 2; ++i) {
        const HANDLE handle = ::GetStdHandle(which[i]);
        DWORD mode = 0;
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
            !::GetConsoleMode(handle, &mode)) {
            continue;  // not a console: a file or a pipe takes the bytes as they are
        }
        const DWORD wanted = mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
        if (wanted != mode && ::SetConsoleMode(handle, wanted)) {
            saved_modes[i] = {handle, mode};
            changed = true;
        }
    }
    if (changed) {
        std::atexit(restore_console);
    }
}

bool output_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 &&
           ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::size_t terminal_width() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info) != 0) {
        const SHORT width = static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1);
        if (width > 0) {
            return static_cast<std::size_t>(width);
        }
    }
    return 80;
}

}  // namespace updater
