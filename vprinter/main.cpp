// sorvane-virtual-printer: a ZPL label printer on 127.0.0.1:9100 that writes what it prints as PNGs.

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "sorvane/files.hpp"
#include "virtual_printer.hpp"

int main(int argc, char** argv) {
    sorvane_core::open_standard_descriptors();
    // A client that goes away before its status reply must not end the printer.
    std::signal(SIGPIPE, SIG_IGN);
    const auto options = sorvane_virtual_printer::parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        (void)sorvane_core::write_all(STDERR_FILENO, "ERROR: " + options.error() + "\n");
        return 2;
    }
    if (options->help) {
        std::fputs(sorvane_virtual_printer::help_text, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // A hostile job must fail on its own allocation, not take the machine down.
    sorvane_core::limit_memory();
    const auto served = sorvane_virtual_printer::serve(*options, STDOUT_FILENO, STDERR_FILENO);
    if (!served) {
        (void)sorvane_core::write_all(STDERR_FILENO, "ERROR: " + served.error() + "\n");
        return 1;
    }
    return 0;
}
