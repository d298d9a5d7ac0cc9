// sorvane-filter: CUPS starts it once per job on the Sorvane queue; ZPL goes to stdout.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "filter.hpp"
#include "sorvane/files.hpp"

namespace {

// CUPS shows the job's last "ERROR:" line to the user, so exactly one goes out.
int fail(int err_fd, const std::string& message) {
    (void)sorvane_core::write_all(err_fd, "ERROR: " + message + "\n");
    return 1;
}

sorvane_filter::JobEnvironment job_environment() {
    sorvane_filter::JobEnvironment environment;
    if (const char* ppd = std::getenv("PPD")) environment.ppd = ppd;
    return environment;
}

}  // namespace

int main(int argc, char** argv) {
    sorvane_core::open_standard_descriptors();
    // A closed output pipe must become an error we report, not a silent death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    // CUPS cancels a job with SIGTERM: the copy of the job's PDF goes first, then the process
    // ends by that signal, as CUPS expects.
    sorvane_core::remove_temp_files_on_termination_signals();
    try {
        const std::vector<std::string> args(argv, argv + argc);
        if (sorvane_filter::wants_help(args)) {
            std::fputs(sorvane_filter::help_text, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        // CUPS logs every other stderr line of a filter as the job's own words; the PDF and
        // image libraries' warnings are not, and stay out of it.
        const int err_fd = sorvane_core::quiet_library_diagnostics();
        // A hostile document must fail on its own allocation, not take the print server down.
        sorvane_core::limit_memory();
        sorvane_core::exit_cleanly_on_abort(err_fd, "ERROR: Out of memory.\n");
        // Two minutes: a real label renders in well under a second, even at 600 dpi on a slow
        // print server; CUPS itself waits much longer before it gives up on a job.
        sorvane_core::limit_page_time(err_fd, sorvane_core::PageTimeAnswer::ErrorLine, 120);
        try {
            const auto done = sorvane_filter::run_filter(args, STDIN_FILENO, STDOUT_FILENO, job_environment());
            if (!done) return fail(err_fd, done.error());
            return 0;
        } catch (const std::bad_alloc&) {
            // Unwinding has removed the job copy by now.
            return fail(err_fd, "Out of memory.");
        } catch (const std::length_error&) {
            return fail(err_fd, "Out of memory.");
        }
    } catch (const std::bad_alloc&) {
        return fail(STDERR_FILENO, "Out of memory.");
    }
}
