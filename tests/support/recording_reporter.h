#pragma once
// A reporter that keeps what it is told, for tests of what an operation reports.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/reporter.h"

namespace testing_support {

class RecordingReporter : public updater::Reporter {
  public:
    // "begin write ota_0 4096", "advance 4096 Writing at 0x...", "finish write",
    // "note skipped Skipped 0x...".
    std::vector<std::string> events;
    // The messages of the Result notes that have one, in order.
    std::vector<std::string> results;
    std::vector<updater::Note> notes;
    // Called with every progress text that is not empty.
    std::function<void(std::string_view)> on_text;

    void begin(updater::Phase phase, std::string_view target, std::uint64_t total) override {
        open_.push_back(phase);
        events.push_back(fmt::format("begin {} {} {}", updater::phase_name(phase), target, total));
    }
    void advance(std::uint64_t done, std::string_view text) override {
        events.push_back(fmt::format("advance {} {}", done, text));
        if (on_text && !text.empty()) {
            on_text(text);
        }
    }
    void finish() override {
        const auto phase =
            open_.empty() ? std::string_view("none") : updater::phase_name(open_.back());
        if (!open_.empty()) {
            open_.pop_back();
        }
        events.push_back(fmt::format("finish {}", phase));
    }
    void note(const updater::Note& note) override {
        notes.push_back(note);
        if (note.kind == updater::NoteKind::Result && !note.message.empty()) {
            results.push_back(note.message);
        }
        events.push_back(fmt::format("note {}", note.message));
    }

    // Forgets everything it was told, for a fixture that serves one input after another.
    void clear() {
        events.clear();
        results.clear();
        notes.clear();
        open_.clear();
    }

    // The events that start with `prefix`.
    std::vector<std::string> starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.starts_with(prefix)) {
                out.push_back(e);
            }
        }
        return out;
    }

  private:
    std::vector<updater::Phase> open_;
};

}  // namespace testing_support
