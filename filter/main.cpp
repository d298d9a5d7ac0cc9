// sorvane-filter: CUPS starts it once per job on the Sorvane queue; ZPL goes to stdout.

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "filter.hpp"
#include "sorvane/files.hpp"

int main(int argc, char** argv) {
    // A closed output pipe must become an error we report, not a silent death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    // CUPS cancels a job with SIGTERM: the copy of the job's PDF goes first, then the process
    // ends by that signal, as CUPS expects.
    sorvane_core::remove_temp_files_on_termination_signals();
    const std::vector<std::string> args(argv, argv + argc);
    if (sorvane_filter::wants_help(args)) {
        std::fputs(sorvane_filter::help_text, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const auto done = sorvane_filter::run_filter(args, STDIN_FILENO, STDOUT_FILENO);
    if (!done) {
        const std::string line = "ERROR: " + done.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return 1;
    }
    return 0;
}
