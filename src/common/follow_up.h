#pragma once
// An error with a line that follows its message: what to do about it, or what the user may
// not know ("The port must be specified..." followed by where a port can come from). The
// runner prints the message, then the line; a machine reader gets the line as the hint.
#include <exception>
#include <string>
#include <utility>

namespace updater {

class FollowUpLine {
  public:
    explicit FollowUpLine(std::string line) : line_(std::move(line)) {}
    virtual ~FollowUpLine() = default;
    const std::string& follow_up() const { return line_; }

  private:
    std::string line_;
};

// An exception of type E (still caught as E) with a follow-up line; the arguments after the
// line are E's.
template <class E>
class WithFollowUp : public E, public FollowUpLine {
  public:
    template <class... Args>
    explicit WithFollowUp(std::string line, Args&&... args)
        : E(std::forward<Args>(args)...), FollowUpLine(std::move(line)) {}
};

// The follow-up line of an exception, or an empty text.
inline std::string follow_up_of(const std::exception& error) {
    const auto* line = dynamic_cast<const FollowUpLine*>(&error);
    return line != nullptr ? line->follow_up() : std::string();
}

}  // namespace updater
