#pragma once
// Runs a built program the way CUPS or a browser would: argv, a stdin payload, extra
// environment, and both output streams collected.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sorvane_test/child_process.hpp"

namespace sorvane_test {

struct ProgramRun {
    int status = -1;  // exit status, or -signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;
    std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
    bool close_stdout_early = false;         // the reader goes away before anything is written
    // When set, asked every few milliseconds while the program runs; the first time it says
    // yes, the program is sent `signal` (as CUPS cancels a job, or a browser ends a host).
    std::function<bool()> signal_when;
    int signal = SIGTERM;
    // A program still running this long is killed (status -SIGKILL), and its output is not
    // waited for longer: a hung tool fails its test instead of holding it up.
    std::optional<std::chrono::milliseconds> time_limit;
};

// Runs the program to its end and to the end of its output. A program that cannot be
// started gives status -1 and the reason as its stderr.
inline ProgramRun run_program(const std::vector<std::string>& argv, const RunOptions& options = {}) {
    ChildOptions child;
    child.argv = argv;
    child.env = options.env;
    child.input = options.input;
    if (options.close_stdout_early) child.out = ChildOutput::reader_gone();
    ChildProcess program(std::move(child));
    ProgramRun result;
    if (!program.started()) {
        result.err = program.start_error();
        return result;
    }
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const auto give_up = options.time_limit ? Clock::now() + *options.time_limit : Clock::time_point::max();
    bool signalled = false;
    while ((options.signal_when && !signalled) || options.time_limit) {
        if (program.wait(options.signal_when && !signalled ? 5ms : 50ms)) break;
        if (options.signal_when && !signalled && options.signal_when()) {
            program.signal(options.signal);
            signalled = true;
        }
        if (Clock::now() >= give_up) {
            program.signal(SIGKILL);
            break;
        }
    }
    result.status = program.wait();
    // Whatever the program started with its pipes is waited for too, as its output.
    const auto left = options.time_limit ? std::max(give_up - Clock::now(), Clock::duration(0)) : Clock::duration(24h);
    (void)program.wait_for_output_end(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    result.out = program.out();
    result.err = program.err();
    return result;
}

}  // namespace sorvane_test
