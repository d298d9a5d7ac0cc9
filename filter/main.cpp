// sorvane-filter: CUPS starts it once per job on the Sorvane queue; ZPL goes to stdout.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "filter.hpp"
#include "printer_watch.hpp"
#include "sorvane/files.hpp"
#include "sorvane/program.hpp"
#include "sorvane/version.hpp"

namespace {

// CUPS shows the job's last "ERROR:" line to the user, so exactly one goes out.
int fail(int err_fd, const std::string& message) {
    (void)sorvane_core::write_all(err_fd, "ERROR: " + message + "\n");
    return 1;
}

sorvane_filter::JobEnvironment job_environment(int status_fd) {
    sorvane_filter::JobEnvironment environment;
    if (const char* ppd = std::getenv("PPD")) environment.ppd = ppd;
    // Decided after guard_program has set the memory cap that bounds it.
    environment.overlap_pages = sorvane_filter::room_to_overlap_pages();
    environment.back_channel = sorvane_filter::cups_back_channel();
    environment.status_fd = status_fd;
    return environment;
}

}  // namespace

int main(int argc, char** argv) {
    const int err_fd = sorvane_core::guard_program({
        // CUPS cancels a job with SIGTERM: the copy of the job's PDF goes first, then the
        // process ends by that signal, as CUPS expects.
        .remove_temp_files_on_signals = true,
        // CUPS logs every other stderr line of a filter as the job's own words; the PDF and
        // image libraries' warnings are not, and stay out of it.
        .quiet_library_stderr = true,
        // A hostile document must fail on its own allocation, not take the print server down.
        .memory_mib = sorvane_core::default_memory_limit_mib,
        // Two minutes: a real label renders in well under a second, even at 600 dpi on a slow
        // print server; CUPS itself waits much longer before it gives up on a job.
        .page_seconds = 120,
        .answer_out_of_memory_on_abort = true,
        .answer = sorvane_core::GuardAnswer::ErrorLine,
    });
    try {
        const std::vector<std::string> args(argv, argv + argc);
        if (sorvane_filter::wants_help(args)) {
            std::fputs(sorvane_filter::help_text, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (sorvane_filter::wants_version(args)) {
            std::fputs(("sorvane-filter " + std::string(sorvane_core::version) + "\n").c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        try {
            const auto done = sorvane_filter::run_filter(args, STDIN_FILENO, STDOUT_FILENO, job_environment(err_fd));
            if (!done) return fail(err_fd, done.error());
            return 0;
        } catch (const std::bad_alloc&) {
            // Unwinding has removed the job copy by now.
            return fail(err_fd, "Out of memory.");
        } catch (const std::length_error&) {
            return fail(err_fd, "Out of memory.");
        }
    } catch (const std::bad_alloc&) {
        return fail(err_fd, "Out of memory.");
    }
}
