#pragma once
// --log FILE: one line per command the module received (name and main arguments), plus resets,
// speed changes and fired faults. Every line is flushed at once so a test can read the file
// while the simulator runs.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace esp32sim {

class CommandLog {
  public:
    CommandLog() = default;  // discards everything
    explicit CommandLog(const std::filesystem::path& path);
    void line(const std::string& text);
    bool enabled() const { return file_ != nullptr; }

  private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace esp32sim
