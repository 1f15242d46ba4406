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
#include "engine/module_view.h"

namespace updater {

class ModuleBoard final : public ModuleView {
  public:
    struct Options {
        bool live = false;  // a terminal: rows redrawn in place
        // Progress is shown (not under -q, not under --json).
        bool progress = true;
        // The width rows are cut to on a terminal.
        std::size_t width = 80;
    };
    ModuleBoard(std::ostream& out, std::ostream& err, Options options);
    ~ModuleBoard() override;
    ModuleBoard(const ModuleBoard&) = delete;
    ModuleBoard& operator=(const ModuleBoard&) = delete;

    // Adds a module's row before the run starts; returns its index.
    std::size_t add(const std::string& port, std::optional<std::string> location) override;
    // Starts redrawing (live only).
    void start() override;
    // Stops redrawing and draws the rows one last time, then prints the kept lines.
    void stop() override;

    // The sinks of one module's standard output and standard error.
    LineSink& out(std::size_t module) override;
    LineSink& err(std::size_t module) override;
    // A reporter that shows the module's progress on its row, or as lines.
    Reporter& reporter(std::size_t module) override;

    void set_mac(std::size_t module, const std::string& mac) override;
    // What the module is doing outside a flash operation ("waiting", "connecting", "working").
    void set_activity(std::size_t module, const std::string& text) override;
    // The module's run is over: "done", or the error (its first line).
    void set_result(std::size_t module, bool ok, const std::string& text) override;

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
