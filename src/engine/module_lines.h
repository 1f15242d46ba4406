#pragma once
// Whole lines from many threads: the sinks a run on several modules writes each module's output
// and events into, and the stream that turns what is written into whole lines.
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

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

}  // namespace updater
