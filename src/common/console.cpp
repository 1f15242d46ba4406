/*
 * Holds two output targets: out_ is a pointer, so standard output can be redirected to standard
 * error, while err_ stays fixed. Ordinary text goes through out(), which picks the discarding
 * stream while swallowed, and then check_output looks for a broken pipe. print_data bypasses the
 * swallowing and uses the stream saved before a diversion, if there is one.
 */
#include "common/console.h"

#include <cerrno>
#include <iostream>

#include "common/interrupt.h"

namespace updater {

Console::Console(std::ostream& out, std::ostream& err)
    : out_(&out), err_(err), null_stream_(&null_buffer_) {}

Console& Console::standard() {
    static Console console(std::cout, std::cerr);
    return console;
}

std::ostream& Console::divert_output_to_error() {
    std::ostream& real = *out_;
    real.flush();
    out_ = &err_;
    return real;
}

void Console::keep_output_for_data() {
    // A second diversion would return standard error as the data stream, because out_ already
    // points there, so only the first call diverts.
    if (data_out_ == nullptr) {
        data_out_ = &divert_output_to_error();
    }
}

void Console::print_data(std::string_view text) {
    std::ostream& os = data_out_ != nullptr ? *data_out_ : *out_;
    os << text;
    os.flush();
    check_output(os);
}

void Console::swallow() {
    out_->flush();
    swallowed_ = true;
}

void Console::restore() {
    swallowed_ = false;
}

std::ostream& Console::out() {
    return swallowed_ ? null_stream_ : *out_;
}

void Console::println(std::string_view line) {
    std::ostream& os = out();
    os << line << '\n';
    os.flush();
    check_output(os);
}

void Console::print(std::string_view text) {
    std::ostream& os = out();
    os << text;
    os.flush();
    check_output(os);
}

void Console::check_output(std::ostream& os) {
    if (os.good()) {
        return;
    }
    // Nobody reads standard output any more (EPIPE, also where SIGPIPE is not delivered): stop
    // the run as an interrupt does, and write nothing more there.
    if (errno == EPIPE) {
        request_interrupt();
        swallowed_ = true;
    }
    // A stream left in a failed state ignores further writes, so the error bits are cleared after
    // any failure.
    os.clear();
}

void Console::eprint(std::string_view line) {
    err_ << line << '\n';
    err_.flush();
}

void Console::print_debug(std::string_view line, bool show) {
    if (show) {
        eprint(line);
    }
}

void Console::write_err(std::string_view text) {
    err_.write(text.data(), static_cast<std::streamsize>(text.size()));
    err_.flush();
}

}  // namespace updater
