#include "engine/module_lines.h"

namespace updater {

void PrefixedLines::line(std::string_view text) {
    std::string whole = prefix_;
    whole += text;
    whole += '\n';
    const std::lock_guard lock(mutex_);
    out_.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    out_.flush();
}

LineBuffer::~LineBuffer() {
    if (!pending_.empty()) {
        sink_.line(pending_);
    }
}

void LineBuffer::put(char c) {
    switch (c) {
        case '\n':
            sink_.line(pending_);
            pending_.clear();
            return;
        case '\r':
            pending_.clear();
            return;
        case '\b':
            // Takes back one character: a UTF-8 sequence whole.
            while (!pending_.empty() &&
                   (static_cast<unsigned char>(pending_.back()) & 0xC0) == 0x80) {
                pending_.pop_back();
            }
            if (!pending_.empty()) {
                pending_.pop_back();
            }
            return;
        default:
            pending_ += c;
    }
}

int LineBuffer::overflow(int c) {
    if (c != traits_type::eof()) {
        put(static_cast<char>(c));
    }
    return traits_type::not_eof(c);
}

std::streamsize LineBuffer::xsputn(const char* text, std::streamsize count) {
    for (std::streamsize i = 0; i < count; ++i) {
        put(text[i]);
    }
    return count;
}

}  // namespace updater
