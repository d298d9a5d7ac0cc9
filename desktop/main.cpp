// sorvane-desk: the browser starts it with "--native-host" for each request; otherwise it
// would open the desktop window, which this build does not have yet.

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "sorvane/files.hpp"
#include "sorvane/native_host.hpp"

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
            const std::string line = served.error() + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            return 1;
        }
        return 0;
    }
    std::fputs("The Sorvane desktop window is not part of this build yet; run with --native-host to serve the browser.\n",
               stderr);
    return 101;
}
