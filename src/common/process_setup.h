#pragma once
// The process's side of the console: arguments and output in UTF-8 on every platform.
#include <cstddef>
#include <string>
#include <vector>

namespace updater {

// The command line without the program name, in UTF-8. On Windows the arguments are read again
// as UTF-16 from the system (argv holds them in the ANSI code page, which loses any character
// outside it, such as a non-ASCII SSID or file name).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes the console show UTF-8 output, passes "\n" through unchanged and, where the console
// needs it switched on, lets it understand the terminal control sequences that redraw progress.
// Whatever it changes in the console is put back when the process ends.
void prepare_console();

// True when standard output and standard error both go to a terminal (a console window), where
// progress can be redrawn in place.
bool output_is_terminal();
// The terminal's width in characters; 80 when it cannot be told.
std::size_t terminal_width();

}  // namespace updater
