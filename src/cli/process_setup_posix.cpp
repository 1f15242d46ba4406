// POSIX: arguments are bytes (UTF-8 in any sensible locale) and the terminal takes them as they
// are.
#include "cli/process_setup.h"

namespace updater {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void prepare_console() {}

}  // namespace updater
