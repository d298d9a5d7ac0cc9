// The one way tests start programs: what reaches the program, where its output goes, and
// that it always ends.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sorvane_test/child_process.hpp"
#include "sorvane_test/file_text.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using sorvane_test::ChildOptions;
using sorvane_test::ChildOutput;
using sorvane_test::ChildProcess;

// The script is passed as a single argument, so the shell alone interprets its quotes and
// redirections.
ChildOptions shell(const std::string& script) {
    ChildOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return options;
}

// The first variable is set in the test's own environment and the second is not, so the printed
// pair shows which source each value came from.
TEST(ChildProcess, TheEnvironmentIsInheritedAndSetOverOrReplacedWhole) {
    ::setenv("SORVANE_CHILD_INHERITED", "from the test", 1);
    struct Case {
        const char* name;
        bool inherit;
        std::map<std::string, std::string> env;
        std::string expected;
    };
    const Case cases[] = {
        {"inherited", true, {}, "from the test|unset\n"},
        {"set over the inherited", true, {{"SORVANE_CHILD_INHERITED", "over"}, {"SORVANE_CHILD_ADDED", "added"}},
         "over|added\n"},
        {"replaced whole", false, {{"SORVANE_CHILD_ADDED", "alone"}}, "unset|alone\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `:-unset` makes a missing variable visible in the output. echo is built into the shell,
        // so the case without an inherited PATH works too.
        auto options = shell("echo \"${SORVANE_CHILD_INHERITED:-unset}|${SORVANE_CHILD_ADDED:-unset}\"");
        options.inherit_env = c.inherit;
        options.env = c.env;
        ChildProcess child(std::move(options));
        ASSERT_TRUE(child.started()) << child.start_error();
        EXPECT_EQ(child.wait(), 0);
        // wait() reports only the exit; the pump may not have read the last bytes yet.
        ASSERT_TRUE(child.wait_for_output_end(30s));
        EXPECT_EQ(child.out(), c.expected);
    }
    ::unsetenv("SORVANE_CHILD_INHERITED");
}

// stderr is written between two stdout lines, so a shared destination must show one, two, three.
// Two separate openings of the same file would each start at offset 0 and overwrite one another.
TEST(ChildProcess, OutputGoesToPipesFilesOrOneFileInTheOrderWritten) {
    const sorvane_test::TempDir dir("sorvane-child");
    ASSERT_TRUE(dir.ok());
    const std::string script = "echo one; echo two >&2; echo three";
    struct Case {
        const char* name;
        ChildOutput out, err;
        std::string expected_out, expected_err;
        // Name of the file to read back directly, or empty when stdout goes to a pipe.
        std::string out_file;
    };
    const Case cases[] = {
        {"pipes", ChildOutput::lines(), ChildOutput::lines(), "one\nthree\n", "two\n", ""},
        {"files", ChildOutput::to_file(dir / "out"), ChildOutput::to_file(dir / "err"), "one\nthree\n", "two\n", "out"},
        {"one file", ChildOutput::to_file(dir / "both"), ChildOutput::same_as_stdout(), "one\ntwo\nthree\n",
         "one\ntwo\nthree\n", "both"},
        {"one pipe", ChildOutput::lines(), ChildOutput::same_as_stdout(), "one\ntwo\nthree\n", "one\ntwo\nthree\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = shell(script);
        options.out = c.out;
        options.err = c.err;
        ChildProcess child(std::move(options));
        ASSERT_TRUE(child.started()) << child.start_error();
        EXPECT_EQ(child.wait(), 0);
        ASSERT_TRUE(child.wait_for_output_end(30s));
        EXPECT_EQ(child.out(), c.expected_out);
        EXPECT_EQ(child.err(), c.expected_err);
        if (!c.out_file.empty()) {
            EXPECT_EQ(sorvane_test::read_file(dir / c.out_file), c.expected_out);
        }
    }
}

// More than any pipe holds, both ways at once: feeding stdin and reading stdout must not wait
// on each other.
TEST(ChildProcess, LargeInputAndOutputFlowTogether) {
    std::string input;
    // Stops at the first whole line that reaches 4194304 bytes (4 << 20), so the size passes that
    // by less than one line.
    for (int i = 0; input.size() < (4u << 20); ++i) input += "line " + std::to_string(i) + "\n";
    sorvane_test::RunOptions options;
    options.input = input;
    const auto run = sorvane_test::run_program({"/bin/cat"}, options);
    EXPECT_EQ(run.status, 0);
    // Compared as a bool so that a failure prints two sizes rather than megabytes of text.
    EXPECT_TRUE(run.out == input) << run.out.size() << " bytes of " << input.size();
    EXPECT_EQ(run.err, "");
}

TEST(ChildProcess, APassedDescriptorIsTheProgramsOwn) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto options = shell("echo through three >&3");
    // The shell sees the pipe's write end as descriptor 3, whatever number it has here. The
    // original is close-on-exec, so only the passed copy reaches the program.
    options.pass_fds.emplace_back(fds[1], 3);
    ChildProcess child(std::move(options));
    ::close(fds[1]);
    ASSERT_TRUE(child.started()) << child.start_error();
    std::string got;
    char buffer[64];
    // Ends when the last write end closes. The test closed its own after the start, which leaves
    // the shell's copy; with the test's still open, this loop would hang.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(got, "through three\n");
    EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcess, WaitsForALineWhileTheProgramRuns) {
    // exec puts sleep in the shell's place under the same PID, so the signal from stop() reaches
    // sleep itself and no child is left holding the pipes.
    ChildProcess child(shell("echo starting; echo ready >&2; exec sleep 600"));
    ASSERT_TRUE(child.started()) << child.start_error();
    EXPECT_TRUE(child.wait_for_lines(
        [](const auto& out, const auto& err) {
            // Stdout and stderr have separate pipes and may arrive in either order, so the
            // condition asks for both at once.
            return out == std::vector<std::string>{"starting"} && err == std::vector<std::string>{"ready"};
        },
        30s));
    // An empty result means still running; an exit status of 0 would count as true here, since the
    // optional would hold a value.
    EXPECT_FALSE(child.wait(0ms));
    EXPECT_EQ(child.stop(), -SIGTERM);
    // Once the program has ended, a wait for a line that never comes ends too.
    EXPECT_FALSE(child.wait_for_lines([](const auto& out, const auto&) { return out.size() > 1; }, 600s));
}

// An ignored signal stays ignored across exec, so in the second case sleep ignores SIGTERM as the
// shell did, and only SIGKILL after the 200 ms grace ends it.
TEST(ChildProcess, EveryProgramEnds) {
    struct Case {
        const char* name;
        std::string script;
        int expected;
    };
    const Case cases[] = {
        {"ends on SIGTERM", "echo ready; exec sleep 600", -SIGTERM},
        {"ignores SIGTERM, killed after the grace", "trap '' TERM; echo ready; exec sleep 600", -SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child(shell(c.script));
        ASSERT_TRUE(child.started()) << child.start_error();
        // Signalled only once the shell has set up what the case is about.
        ASSERT_TRUE(child.wait_for_lines([](const auto& out, const auto&) { return !out.empty(); }, 30s));
        EXPECT_EQ(child.stop(200ms), c.expected);
        EXPECT_FALSE(child.signal(SIGTERM)) << "a reaped program's PID is never signalled";
    }
    // A program that ended keeps its status through a stop.
    ChildProcess ended(shell("exit 3"));
    // This wait stores the status, so the stop below has nothing to signal and returns 3 rather
    // than a signal number.
    EXPECT_EQ(ended.wait(30s), 3);
    EXPECT_EQ(ended.stop(200ms), 3);
    EXPECT_FALSE(ended.signal(SIGTERM));
}

// A wait with a deadline ends with the program's status once it ends (here while the wait
// sleeps), and without one only at the deadline.
TEST(ChildProcess, AWaitEndsWhenTheProgramEndsOrAtItsDeadline) {
    ChildProcess ends(shell("sleep 0.2; exit 4"));
    ASSERT_TRUE(ends.started()) << ends.start_error();
    // The 60 s limit is far above the 0.2 s the script sleeps, so a slow machine does not fail the
    // test.
    EXPECT_EQ(ends.wait(60s), 4);
    ChildProcess runs(shell("exec sleep 600"));
    ASSERT_TRUE(runs.started()) << runs.start_error();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runs.wait(300ms));
    // Only the lower bound is checked, as a busy machine may wake the test late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(runs.stop(), -SIGTERM);
}

// The time-limit case ignores SIGTERM, so its expected -SIGKILL shows that the limit holds even
// against a program that refuses to end.
TEST(ChildProcess, RunProgramEndsAProgramByItsTimeLimitOrASignal) {
    struct Case {
        const char* name;
        std::string script;
        bool signal_when;
        int expected;
    };
    const Case cases[] = {
        {"time limit", "trap '' TERM; exec sleep 600", false, -SIGKILL},
        {"signal once asked", "echo go; exec sleep 600", true, -SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sorvane_test::RunOptions options;
        if (c.signal_when) {
            // True from the first time it is asked; SIGINT differs from the signals used for
            // stopping, so the status shows which one ended the program.
            options.signal_when = [] { return true; };
            options.signal = SIGINT;
        } else {
            options.time_limit = 300ms;
        }
        const auto run = sorvane_test::run_program({"/bin/sh", "-c", c.script}, options);
        EXPECT_EQ(run.status, c.expected);
    }
}

TEST(ChildProcess, AProgramThatCannotStartSaysWhy) {
    ChildOptions options;
    options.argv = {"/nonexistent/sorvane-program"};
    ChildProcess child(std::move(options));
    EXPECT_FALSE(child.started());
    EXPECT_EQ(child.start_error(), "/nonexistent/sorvane-program: No such file or directory");
    // No output can ever come, so this must return at once despite its limit of 600 s.
    EXPECT_FALSE(child.wait_for_lines([](const auto&, const auto&) { return false; }, 600s));
    // run_program has no separate start error: the reason arrives in `err`, with -1 as the status.
    const auto run = sorvane_test::run_program({"/nonexistent/sorvane-program"});
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.err, "/nonexistent/sorvane-program: No such file or directory");
}

// A server that must end with its test gets SIGTERM from the kernel when the thread that
// started it ends, even if nothing tears it down.
TEST(ChildProcess, AProgramStartedToEndWithTheTestEndsWithItsThread) {
    // Declared outside the thread so that the ChildProcess outlives it; otherwise its destructor
    // would stop the program and hide whether the kernel did.
    std::unique_ptr<ChildProcess> child;
    std::thread([&] {
        auto options = shell("echo up; exec sleep 600");
        options.end_with_test = true;
        child = std::make_unique<ChildProcess>(std::move(options));
        ASSERT_TRUE(child->started()) << child->start_error();
        // The line proves that the shell is running, and so that the death signal was set before
        // this thread ends.
        ASSERT_TRUE(child->wait_for_lines([](const auto& out, const auto&) { return !out.empty(); }, 30s));
    }).join();
    // A failed ASSERT inside the lambda leaves only the lambda, so the pointer is checked again
    // here.
    ASSERT_TRUE(child);
    // The test sends no signal itself, so -SIGTERM comes from the death signal.
    EXPECT_EQ(child->wait(60s), -SIGTERM);
}

}  // namespace
