#pragma once
// The one way a run tells the outside what it is doing. An operation says it starts (begin), how
// far it got (advance) and that it is over (finish); facts worth telling on the way (a region left
// out, a warning, a result) are notes. The console draws these for a person; a machine-readable
// stream writes them as events. NullReporter drops everything, for callers that report nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace updater {

enum class Phase { Erase, Write, Read, Verify };

// "erase", "write", "read", "verify".
constexpr std::string_view phase_name(Phase phase) {
    switch (phase) {
        case Phase::Erase:
            return "erase";
        case Phase::Write:
            return "write";
        case Phase::Read:
            return "read";
        case Phase::Verify:
            return "verify";
    }
    return "write";
}

enum class NoteKind {
    Connected,  // the module answered: what it is (chip, MAC, flash size, loader)
    Skipped,    // a region left out: the module holds it already, or a later write covers an erase
    Warning,    // something the user must know although the run goes on
    Result,     // what the command found or did, as named fields
};

// One named value of a note; numbers stay numbers for machine readers.
struct NoteField {
    std::string name;
    std::variant<std::string, std::int64_t, bool> value;
};

struct Note {
    NoteKind kind = NoteKind::Result;
    // The text a person reads (for Skipped and Warning); may be empty for results.
    std::string message;
    std::vector<NoteField> fields;
};

class Reporter {
  public:
    virtual ~Reporter() = default;

    // An operation of `total` bytes starts on `target`: a partition name, or an address written
    // as 0x%08x when no partition holds it.
    virtual void begin(Phase phase, std::string_view target, std::uint64_t total) = 0;
    // `done` of the operation's total bytes; `text` is the progress line a person sees for this
    // step ("Writing at 0x00010000... (12 %)"), empty where the operation has none.
    virtual void advance(std::uint64_t done, std::string_view text) = 0;
    // The operation begun last is over.
    virtual void finish() = 0;
    virtual void note(const Note& note) = 0;
};

class NullReporter final : public Reporter {
  public:
    void begin(Phase, std::string_view, std::uint64_t) override {}
    void advance(std::uint64_t, std::string_view) override {}
    void finish() override {}
    void note(const Note&) override {}
};

// A reporter shared by every caller that reports nothing.
inline Reporter& null_reporter() {
    static NullReporter reporter;
    return reporter;
}

}  // namespace updater
