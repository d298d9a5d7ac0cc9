// sorvane-virtual-printer: a ZPL label printer on 127.0.0.1:9100 that writes what it prints as PNGs.

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "sorvane/files.hpp"
#include "sorvane/program.hpp"
#include "sorvane/version.hpp"
#include "virtual_printer.hpp"

int main(int argc, char** argv) {
    // A client that goes away before its status reply must not end the printer (SIGPIPE is
    // ignored); a hostile job must fail on its own allocation, not take the machine down.
    (void)sorvane_core::guard_program({.remove_temp_files_on_signals = false,
                                       .memory_mib = sorvane_core::default_memory_limit_mib});
    const auto options = sorvane_virtual_printer::parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        (void)sorvane_core::write_all(STDERR_FILENO, "ERROR: " + options.error() + "\n");
        return 2;
    }
    if (options->help) {
        std::fputs(sorvane_virtual_printer::help_text, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (options->version) {
        std::fputs(("sorvane-virtual-printer " + std::string(sorvane_core::version) + "\n").c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const auto served = sorvane_virtual_printer::serve(*options, STDOUT_FILENO, STDERR_FILENO);
    if (!served) {
        (void)sorvane_core::write_all(STDERR_FILENO, "ERROR: " + served.error() + "\n");
        return 1;
    }
    return 0;
}
