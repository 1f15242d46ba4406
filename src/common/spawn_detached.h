#pragma once
// Starts a program that nobody waits for (a browser opener): its standard streams go to
// /dev/null, and a thread of its own reaps it, so the caller neither waits nor leaves a zombie.
#include <string>

namespace updater {

// Runs `program` with the one argument; a program without a slash is looked up on PATH. Returns
// false when it could not be started.
bool spawn_detached(const char* program, const std::string& argument);

}  // namespace updater
