// The window's entry point as the program loads it (see desktop/CMakeLists.txt for why it is
// a module): the shell's one error line on standard error and status 101, or 0 once the
// window has closed.

#include <cstdio>
#include <string>

#include "shell.hpp"

extern "C" __attribute__((visibility("default"))) int sorvane_desk_run_window() {
    const auto ran = sorvane_desk_shell::run();
    if (ran) return 0;
    const std::string line = ran.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 101;
}
