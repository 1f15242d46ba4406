/*
 * Shows the state of several modules that run at once, either as live rows redrawn in place or as
 * lines prefixed with the port. Each row owns two line sinks and a reporter, which pass what a
 * module says back to the board with the row's index; the board keeps it in the row under one
 * mutex. In live mode a thread redraws the rows when something has changed, while otherwise lines
 * are written at once. Rows are added first, then start() is called, and stop() draws the final
 * state.
 */
#include "cli/module_board.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/progress.h"

namespace updater {

// One module's state as its row shows it.
class ModuleBoard::Row {
  public:
    // The index has to be the position the row takes in rows_, since the sinks and the reporter
    // find their row by it. They refer to the board, which must outlive their users.
    Row(ModuleBoard& board, std::size_t index, std::string port,
        std::optional<std::string> location)
        : port(std::move(port)),
          location(std::move(location)),
          out_sink(board, index, false),
          err_sink(board, index, true),
          reporter(board, index) {}

    std::string port;
    std::optional<std::string> location;
    std::string mac;
    std::string activity = "waiting";
    // Chooses between the operation and the activity text: progress() sets it, set_activity()
    // clears it.
    bool in_operation = false;
    std::string operation;   // "write ota_0"
    int percent = -1;        // of the operation; -1 when it has no total
    int percent_shown = -1;  // the last percent written as a line (not on a terminal)
    std::optional<bool> ok;  // set when the module's run is over
    std::string result;
    std::vector<std::string> kept;  // standard-error lines, printed after the rows

    class Sink final : public LineSink {
      public:
        Sink(ModuleBoard& board, std::size_t index, bool to_err)
            : board_(board), index_(index), to_err_(to_err) {}
        void line(std::string_view text) override { board_.module_line(index_, to_err_, text); }

      private:
        ModuleBoard& board_;
        std::size_t index_;
        bool to_err_;
    };

    // Remembers the phase, target and total of begin(), because advance() brings only the amount
    // done.
    class Progress final : public Reporter {
      public:
        Progress(ModuleBoard& board, std::size_t index) : board_(board), index_(index) {}
        void begin(Phase phase, std::string_view target, std::uint64_t total) override {
            phase_ = phase;
            target_ = std::string(target);
            total_ = total;
            board_.progress(index_, phase_, target_, 0, total_);
        }
        void advance(std::uint64_t done, std::string_view) override {
            board_.progress(index_, phase_, target_, done, total_);
        }
        // Nothing to do: the last percent stays in the row until the next operation, activity or
        // result replaces it.
        void finish() override {}
        void note(const Note&) override {}

      private:
        ModuleBoard& board_;
        std::size_t index_;
        Phase phase_ = Phase::Write;
        std::string target_;
        std::uint64_t total_ = 0;
    };

    Sink out_sink;
    Sink err_sink;
    Progress reporter;
};

ModuleBoard::ModuleBoard(std::ostream& out, std::ostream& err, Options options)
    : out_(out), err_(err), options_(options) {}

// The thread uses the board's members, and destroying a std::thread that is still joinable ends
// the program.
ModuleBoard::~ModuleBoard() {
    stop();
}

std::size_t ModuleBoard::add(const std::string& port, std::optional<std::string> location) {
    const std::lock_guard lock(mutex_);
    // Rows are held by pointer, so references from out(), err() and reporter() survive later
    // growth of the vector.
    rows_.push_back(std::make_unique<Row>(*this, rows_.size(), port, std::move(location)));
    return rows_.size() - 1;
}

void ModuleBoard::start() {
    if (!options_.live) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        draw_rows_locked();
    }
    renderer_ = std::thread([this] { render_loop(); });
}

// May be called again, as the destructor does; later calls return at once.
void ModuleBoard::stop() {
    {
        const std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        stopping_ = true;
    }
    // The mutex is free here because render_loop needs it to leave its wait; joining while holding
    // it would deadlock.
    wake_.notify_all();
    if (renderer_.joinable()) {
        renderer_.join();
    }
    if (!options_.live) {
        return;
    }
    const std::lock_guard lock(mutex_);
    // Draws changes the thread had not shown yet. The held-back error lines then follow below the
    // rows, which are not erased again here.
    redraw_locked();
    for (const auto& row : rows_) {
        for (const std::string& line : row->kept) {
            err_ << "[" << row->port << "] " << line << '\n';
        }
    }
    err_.flush();
}

LineSink& ModuleBoard::out(std::size_t module) {
    // Looks the row up without the mutex, so no add() may run at the same time. An unknown index
    // throws std::out_of_range.
    return rows_.at(module)->out_sink;
}

LineSink& ModuleBoard::err(std::size_t module) {
    return rows_.at(module)->err_sink;
}

Reporter& ModuleBoard::reporter(std::size_t module) {
    return rows_.at(module)->reporter;
}

void ModuleBoard::set_mac(std::size_t module, const std::string& mac) {
    const std::lock_guard lock(mutex_);
    rows_.at(module)->mac = mac;
    dirty_ = true;
}

void ModuleBoard::set_activity(std::size_t module, const std::string& text) {
    const std::lock_guard lock(mutex_);
    Row& row = *rows_.at(module);
    row.activity = text;
    row.in_operation = false;
    dirty_ = true;
}

void ModuleBoard::set_result(std::size_t module, bool ok, const std::string& text) {
    const std::lock_guard lock(mutex_);
    Row& row = *rows_.at(module);
    row.ok = ok;
    // Only the first line is kept, since a row has to fill exactly one terminal line; without a
    // newline the whole text stays.
    row.result = text.substr(0, text.find('\n'));
    dirty_ = true;
}

void ModuleBoard::progress(std::size_t module, Phase phase, const std::string& target,
                           std::uint64_t done, std::uint64_t total) {
    if (!options_.progress) {
        return;
    }
    // The amount done is capped at the total, so the percent stays within 0 to 100: 150 of 200
    // gives 75. A total of 0 gives -1, not a division by zero.
    const int percent =
        total == 0 ? -1 : static_cast<int>(std::min<std::uint64_t>(done, total) * 100 / total);
    const std::string operation = fmt::format("{} {}", phase_name(phase), target);
    std::unique_lock lock(mutex_);
    Row& row = *rows_.at(module);
    const bool new_operation = !row.in_operation || row.operation != operation;
    row.in_operation = true;
    row.operation = operation;
    row.percent = percent;
    dirty_ = true;
    // The render thread picks the change up, so frequent calls cost no terminal output.
    if (options_.live) {
        return;
    }
    // Lines: one at the start of an operation, then every tenth of it, and at its end.
    if (new_operation) {
        row.percent_shown = -1;
    }
    // Steps count from the last line written, not from round tens: after 0, 7 is skipped, 12 is
    // written, 21 is skipped and 22 is written. 100 is written even when closer, but only once.
    // Without a total only the start gets a line.
    if (percent < 0
            ? !new_operation
            : (row.percent_shown >= 0 && percent < 100 && percent < row.percent_shown + 10) ||
                  percent == row.percent_shown) {
        return;
    }
    row.percent_shown = percent;
    const std::string line = percent < 0
                                 ? fmt::format("[{}] {}\n", row.port, operation)
                                 : fmt::format("[{}] {} {} %\n", row.port, operation, percent);
    err_.write(line.data(), static_cast<std::streamsize>(line.size()));
    err_.flush();
}

void ModuleBoard::module_line(std::size_t module, bool to_err, std::string_view text) {
    std::unique_lock lock(mutex_);
    Row& row = *rows_.at(module);
    // Error lines wait for stop(), so that they end up together below the finished rows.
    if (options_.live && to_err) {
        row.kept.emplace_back(text);
        return;
    }
    const std::string line = fmt::format("[{}] {}\n", row.port, text);
    if (options_.live) {
        erase_rows_locked();
    }
    std::ostream& os = to_err ? err_ : out_;
    os.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushed before the rows are redrawn, because the two streams are buffered separately and the
    // line has to reach the terminal first.
    os.flush();
    if (options_.live) {
        draw_rows_locked();
    }
}

// The caller holds the mutex. Widths are taken over all rows so that the columns line up, and the
// location column is dropped when no row has one.
std::string ModuleBoard::row_text(std::size_t module) {
    std::size_t port_width = 0;
    std::size_t location_width = 0;
    for (const auto& row : rows_) {
        port_width = std::max(port_width, row->port.size());
        location_width = std::max(location_width, row->location.value_or("").size());
    }
    const Row& row = *rows_.at(module);
    std::string state;
    // A result outranks an operation, and an operation outranks the activity.
    if (row.ok) {
        state = *row.ok ? "done" : row.result;
    } else if (row.in_operation) {
        state =
            row.percent < 0 ? row.operation : fmt::format("{} {:>3} %", row.operation, row.percent);
    } else {
        state = row.activity;
    }
    std::string text = fmt::format("{:<{}}  ", row.port, port_width);
    if (location_width > 0) {
        text += fmt::format("{:<{}}  ", row.location.value_or(""), location_width);
    }
    text += fmt::format("{:<12}  {}", row.mac, state);
    return text;
}

void ModuleBoard::erase_rows_locked() {
    // Many terminals read a move by 0 rows as 1, which would erase a line above the rows.
    if (drawn_rows_ == 0) {
        return;
    }
    // Moves up to the first row and clears to the end of the screen. This relies on the cursor
    // standing just below the last row, where draw_rows_locked leaves it.
    err_ << "\x1b[" << drawn_rows_ << "A\r\x1b[J";
    err_.flush();
    drawn_rows_ = 0;
}

void ModuleBoard::draw_rows_locked() {
    std::string text;
    // One column stays free: a width of 80 leaves 79 characters, and anything below 20 is treated
    // as 20.
    const std::size_t width = std::max<std::size_t>(options_.width, 20) - 1;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        std::string row = row_text(i);
        // Cut to the terminal's width, so that a row never wraps and the rows stay countable.
        std::size_t characters = 0;
        std::size_t cut = row.size();
        for (std::size_t at = 0; at < row.size(); ++at) {
            // Counts UTF-8 characters by skipping continuation bytes, so the cut falls on the
            // start of a character and never inside one.
            if ((static_cast<unsigned char>(row[at]) & 0xC0) != 0x80 && characters++ == width) {
                cut = at;
                break;
            }
        }
        text += row.substr(0, cut);
        text += "\x1b[K\n";
    }
    err_ << text;
    err_.flush();
    drawn_rows_ = rows_.size();
    dirty_ = false;
}

void ModuleBoard::redraw_locked() {
    erase_rows_locked();
    draw_rows_locked();
}

void ModuleBoard::render_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The wait releases the mutex. Changes do not notify, so they show within about 100 ms;
        // only stop() wakes the thread early.
        wake_.wait_for(lock, std::chrono::milliseconds(100));
        if (dirty_ && !stopping_) {
            redraw_locked();
        }
    }
}

}  // namespace updater
