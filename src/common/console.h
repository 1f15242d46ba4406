#pragma once
// Console owns the process's standard output and standard error.
//
// While standard output is swallowed, text written to it is discarded, so that what the
// programmer and the flasher library print while the module is worked on stays hidden;
// a command handler calls restore() when it is about to print its results. Standard error is
// never swallowed and is flushed after every write.
#include <iosfwd>
#include <ostream>
#include <streambuf>
#include <string_view>

namespace updater {

class Console {
  public:
    Console(std::ostream& out, std::ostream& err);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // The process console over std::cout and std::cerr.
    static Console& standard();

    // From now on, text for standard output goes to standard error; returns the real standard
    // output, for a caller that then writes it alone (the --json event stream).
    std::ostream& divert_output_to_error();

    // From now on every text meant for standard output goes to standard error, except what
    // print_data writes: the command's data (a backup written to standard output) stays alone
    // on standard output.
    void keep_output_for_data();
    // Writes the command's data to standard output, also while it is swallowed: to the stream
    // kept by keep_output_for_data, otherwise to standard output as it stands (standard error
    // under --json).
    void print_data(std::string_view text);

    void swallow();
    void restore();
    bool swallowed() const { return swallowed_; }

    // -q: commands leave out their success lines; progress is the console reporter's to hide.
    void set_quiet(bool quiet) { quiet_ = quiet; }
    bool quiet() const { return quiet_; }

    // The streams themselves, swallowing aside: standard output as it stands (standard error
    // once diverted) and standard error. For a caller that writes its own whole lines there.
    std::ostream& output_stream() { return *out_; }
    std::ostream& error_stream() { return err_; }

    // Standard output as it stands now: the real stream, or a sink that discards.
    std::ostream& out();
    // Writes the text and a line end to standard output (or the sink), then flushes.
    void println(std::string_view line);
    // Writes the text as is to standard output (or the sink), then flushes.
    void print(std::string_view text);

    // `eprint`: the text and a line end on standard error, flushed at once.
    void eprint(std::string_view line);
    // `print_debug`: the -d diagnostic channel.
    void print_debug(std::string_view line, bool show);
    // Raw text on standard error in one write, flushed (progress texts with backspaces).
    void write_err(std::string_view text);

  private:
    void check_output(std::ostream& os);

    class NullBuffer : public std::streambuf {
      protected:
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };

    std::ostream* out_;
    std::ostream& err_;
    std::ostream* data_out_ = nullptr;
    NullBuffer null_buffer_;
    std::ostream null_stream_;
    bool swallowed_ = false;
    bool quiet_ = false;
};

}  // namespace updater
