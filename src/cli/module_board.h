#pragma once
// What a person sees of a run on several modules. Every module writes whole lines; the board puts
// them out so that lines of different modules never mix within a line.
// - Not on a terminal: every line is prefixed with its module's port ("[/dev/ttyUSB0] ..."), and
//   progress comes as an occasional whole line.
// - On a terminal: one live row per module (port, USB location, MAC, phase, percent, then "done"
//   or the error), redrawn in place at most ten times a second. A module's standard-output lines
//   (results, success lines) are printed above the rows as they come; its standard-error lines
//   (messages, warnings, diagnostics) are kept and printed in full after the rows.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/reporter.h"

namespace updater {

// Where whole lines go; called from any thread.
class LineSink {
  public:
    virtual ~LineSink() = default;
    // One line without its line end.
    virtual void line(std::string_view text) = 0;
};

// Whole lines onto a stream shared by several threads, each line in one write under `mutex`,
// prefixed with `prefix`.
class PrefixedLines final : public LineSink {
  public:
    PrefixedLines(std::ostream& out, std::mutex& mutex, std::string prefix)
        : out_(out), mutex_(mutex), prefix_(std::move(prefix)) {}
    void line(std::string_view text) override;

  private:
    std::ostream& out_;
    std::mutex& mutex_;
    std::string prefix_;
};

// A stream buffer that collects what is written to it and hands each complete line to a sink.
// A carriage return starts the line afresh and a backspace takes back the character before it,
// as a terminal shows them, so self-erasing progress texts leave nothing behind. What is left
// without a line end is handed on when the buffer goes.
class LineBuffer final : public std::streambuf {
  public:
    explicit LineBuffer(LineSink& sink) : sink_(sink) {}
    ~LineBuffer() override;

  protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;

  private:
    void put(char c);

    LineSink& sink_;
    std::string pending_;
};

// An output stream over a LineBuffer.
class LineStream final : public std::ostream {
  public:
    explicit LineStream(LineSink& sink) : std::ostream(nullptr), buffer_(sink) { rdbuf(&buffer_); }

  private:
    LineBuffer buffer_;
};

class ModuleBoard {
  public:
    struct Options {
        bool live = false;  // a terminal: rows redrawn in place
        // Progress is shown (not under -q, not under --json).
        bool progress = true;
        // The width rows are cut to on a terminal.
        std::size_t width = 80;
    };
    ModuleBoard(std::ostream& out, std::ostream& err, Options options);
    ~ModuleBoard();
    ModuleBoard(const ModuleBoard&) = delete;
    ModuleBoard& operator=(const ModuleBoard&) = delete;

    // Adds a module's row before the run starts; returns its index.
    std::size_t add(const std::string& port, std::optional<std::string> location);
    // Starts redrawing (live only).
    void start();
    // Stops redrawing and draws the rows one last time, then prints the kept lines.
    void stop();

    // The sinks of one module's standard output and standard error.
    LineSink& out(std::size_t module);
    LineSink& err(std::size_t module);
    // A reporter that shows the module's progress on its row, or as lines.
    Reporter& reporter(std::size_t module);

    void set_mac(std::size_t module, const std::string& mac);
    // What the module is doing outside a flash operation ("waiting", "connecting", "working").
    void set_activity(std::size_t module, const std::string& text);
    // The module's run is over: "done", or the error (its first line).
    void set_result(std::size_t module, bool ok, const std::string& text);

    // The row as drawn (without cutting to the width): for tests.
    std::string row_text(std::size_t module);

  private:
    class Row;

    void redraw_locked();
    void erase_rows_locked();
    void draw_rows_locked();
    void render_loop();
    void progress(std::size_t module, Phase phase, const std::string& target, std::uint64_t done,
                  std::uint64_t total);
    void module_line(std::size_t module, bool to_err, std::string_view text);

    std::ostream& out_;
    std::ostream& err_;
    Options options_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Row>> rows_;
    std::size_t drawn_rows_ = 0;
    bool dirty_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    std::condition_variable wake_;
    std::thread renderer_;
};

}  // namespace updater
