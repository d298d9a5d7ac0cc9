// sorvane-desk: the browser starts it with "--native-host" for each request; otherwise it opens
// the desktop window.

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "shell.hpp"
#include "sorvane/files.hpp"
#include "sorvane/native_host.hpp"

namespace {

void print_line(const std::string& message) {
    const std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    for (const auto& arg : args) {
        if (arg != "--native-host") continue;
        // A browser that hangs up early must turn into a write error, not a silent signal death.
        std::signal(SIGPIPE, SIG_IGN);
        // The browser ends a host it no longer needs with SIGTERM: the decoded document and the
        // lp payload go with it.
        sorvane_core::remove_temp_files_on_termination_signals();
        const auto served = sorvane_native_host::run_native_host(args, STDIN_FILENO, STDOUT_FILENO,
                                                                 sorvane_cups::SystemRunner{});
        if (!served) {
            print_line(served.error());
            return 1;
        }
        return 0;
    }
    const auto ran = sorvane_desk::run();
    if (!ran) {
        print_line(ran.error());
        return 101;
    }
    return 0;
}
