// updater_man_page FILE: writes the manual page updater(1) to FILE at build time.
#include <fstream>
#include <iostream>

#include "cli/arguments.h"
#include "cli/man_page.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: updater_man_page FILE\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << updater::man_page(updater::describe_command_line(), UPDATER_VERSION);
    out.close();
    if (!out) {
        std::cerr << "updater_man_page: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
