#pragma once
// What a front end shows of a run on several modules. The engine adds each module before the run,
// hands it every whole line the module writes, reports its progress through it and tells it the
// module's MAC, activity and result; the front end decides how that looks.
#include <cstddef>
#include <optional>
#include <string>

#include "common/reporter.h"
#include "engine/module_lines.h"

namespace updater {

class ModuleView {
  public:
    virtual ~ModuleView() = default;

    // Adds a module before the run starts; returns its index.
    virtual std::size_t add(const std::string& port, std::optional<std::string> location) = 0;
    // The modules start; called once, after every add.
    virtual void start() = 0;
    // Every module's run is over.
    virtual void stop() = 0;

    // The sinks of one module's standard output and standard error; called from its thread.
    virtual LineSink& out(std::size_t module) = 0;
    virtual LineSink& err(std::size_t module) = 0;
    // The reporter of the module's progress.
    virtual Reporter& reporter(std::size_t module) = 0;

    virtual void set_mac(std::size_t module, const std::string& mac) = 0;
    // What the module is doing outside a flash operation ("connecting", "connected").
    virtual void set_activity(std::size_t module, const std::string& text) = 0;
    // The module's run is over: ok, or the error (its first line).
    virtual void set_result(std::size_t module, bool ok, const std::string& text) = 0;
};

}  // namespace updater
