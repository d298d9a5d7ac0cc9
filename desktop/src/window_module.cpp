// The window's entry point as the program loads it (see desktop/CMakeLists.txt for why it is
// a module): the shell's one error line on standard error and status 101, or 0 once the
// window has closed. `file`, when not empty, is opened in the window as soon as its page asks.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "shell.hpp"

extern "C" __attribute__((visibility("default"))) int sorvane_desk_run_window(const char* file) {
    std::optional<std::filesystem::path> opening;
    if (file != nullptr && *file != '\0') opening = std::filesystem::path(file);
    const auto ran = sorvane_desk_shell::run({}, opening);
    if (ran) return 0;
    const std::string line = ran.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 101;
}
