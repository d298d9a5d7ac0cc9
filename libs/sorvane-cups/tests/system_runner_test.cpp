/*
 * Exercises SystemRunner against real child processes, then the deadline rules it relies on. Most
 * tests write a small shell script into the fixture's folder, run it by name and compare the
 * captured output, exit status or error text. A program that ran gives a result even when it
 * failed or was killed by a signal; one that could not start or overran its deadline gives an
 * error string instead. The closing tests check, without starting any process, how a deadline is
 * chosen from a program's name and how it is worded in messages.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "sorvane_test/fake_tools.hpp"
#include "sorvane/cups.hpp"

namespace sorvane_cups {
namespace {

using sorvane_test::FakeToolsOnPath;
using sorvane_test::read_file;
namespace fs = std::filesystem;

using SystemRunnerTest = FakeToolsOnPath;

TEST_F(SystemRunnerTest, CapturesBothStreamsAndTheExitCode) {
    add_tool("tool", "printf 'out line\\n'; printf 'err line\\n' >&2; exit 3");
    const auto result = SystemRunner{}.run("tool", {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, "out line\n");
    EXPECT_EQ(result->err, "err line\n");
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_FALSE(result->signalled);
}

TEST_F(SystemRunnerTest, PassesEachArgumentUnchangedWithoutAShell) {
    // The brackets make argument boundaries visible: an empty argument prints as [] and a split
    // one would show as two pairs. A shell in between would have run $(exit 7), cut at the
    // semicolon and expanded the star.
    add_tool("tool", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
    const std::vector<std::string> args = {"-d", "Zebra ZP 500", "$(exit 7)", "a;b|c", "'q\"",
                                           "", "*", "用于"};
    const auto result = SystemRunner{}.run("tool", args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, "[-d][Zebra ZP 500][$(exit 7)][a;b|c]['q\"][][*][用于]");
}

TEST_F(SystemRunnerTest, ReadsNothingFromStandardInput) {
    // /bin/cat would wait forever on an inherited terminal or pipe; /dev/null ends it at once.
    add_tool("tool", "/bin/cat; /usr/bin/readlink /proc/self/fd/0");
    const auto result = SystemRunner{}.run("tool", {});
    ASSERT_TRUE(result) << result.error();
    // The single line comes from readlink, which prints where descriptor 0 points; cat must have
    // added nothing before it.
    EXPECT_EQ(result->out, "/dev/null\n");
    EXPECT_EQ(result->exit_code, 0);
}

TEST_F(SystemRunnerTest, InheritsTheEnvironmentAndLocale) {
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    add_tool("tool", "printf '%s|%s' \"$LANG\" \"$TMPDIR\"");
    const auto result = SystemRunner{}.run("tool", {});
    ::unsetenv("LANG");
    ASSERT_TRUE(result) << result.error();
    // The TMPDIR half comes from the fixture, so a variable set by the test's own process is seen
    // by the child as well.
    EXPECT_EQ(result->out, "zh_CN.UTF-8|" + tmp_.string());
}

TEST_F(SystemRunnerTest, ReportsTheSignalThatEndedTheProgram) {
    add_tool("tool", "printf 'partial'; kill -KILL $$");
    const auto result = SystemRunner{}.run("tool", {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->signalled);
    // When signalled is true, exit_code holds the signal number instead of a status, so callers
    // must look at signalled first. Output written before the kill is still returned.
    EXPECT_EQ(result->exit_code, SIGKILL);
    EXPECT_EQ(result->out, "partial");
}

TEST_F(SystemRunnerTest, ReportsTheSystemTextWhenAProgramCannotStart) {
    std::ofstream(bin_ / "not-executable") << "#!/bin/sh\nexit 0\n";
    // Read and write without any execute bit makes the lookup find the file but the start fail,
    // which gives a different system text from a name that is not found.
    fs::permissions(bin_ / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        const char* name;
        const char* program;
        const char* expected;
    };
    const Case cases[] = {
        {"not on PATH", "lpstat", "No such file or directory"},
        {"found but not executable", "not-executable", "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = SystemRunner{}.run(c.program, {"-v"});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
    }
}

TEST_F(SystemRunnerTest, DrainsLargeOutputOnBothStreamsWithoutBlocking) {
    // Far beyond a pipe's 64 KiB on both streams at once: reading one stream to its end before
    // the other would leave the child blocked on a full pipe forever.
    add_tool("tool",
             "/usr/bin/head -c 3000000 /dev/zero | /usr/bin/tr '\\0' e >&2 &\n"
             "/usr/bin/head -c 2000000 /dev/zero | /usr/bin/tr '\\0' o\n"
             "wait");
    const auto result = SystemRunner{}.run("tool", {});
    ASSERT_TRUE(result) << result.error();
    // Comparing whole strings catches lost bytes as well as bytes that landed in the wrong stream.
    // The script's final wait keeps it alive until the background writer is done.
    EXPECT_EQ(result->out, std::string(2000000, 'o'));
    EXPECT_EQ(result->err, std::string(3000000, 'e'));
}

TEST_F(SystemRunnerTest, KeepsBinaryOutputByteForByte) {
    add_tool("tool", "printf 'a\\000b\\377\\r\\n'");
    const auto result = SystemRunner{}.run("tool", {});
    ASSERT_TRUE(result) << result.error();
    // The length 6 counts a, NUL, b, 0xFF, CR and LF; without it the expected string would end at
    // the NUL.
    EXPECT_EQ(result->out, std::string("a\0b\xFF\r\n", 6));
}

TEST_F(SystemRunnerTest, ConcurrentRunsKeepTheirOwnOutput) {
    add_tool("tool", "printf '%s' \"$1\"");
    // Sized before the threads start, so each thread appends only to its own element and the
    // vector never reallocates; that is why no lock is needed.
    std::vector<std::string> outputs(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        threads.emplace_back([&outputs, i] {
            for (int round = 0; round < 10; ++round) {
                const auto r = SystemRunner{}.run("tool", {std::to_string(i)});
                // A failed run leaves a "!" in the text, so it shows up in the comparison on the
                // main thread. Thread 3, for example, must end with ten 3s.
                outputs[i] += r ? r->out : "!";
            }
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        std::string expected;
        for (int round = 0; round < 10; ++round) expected += std::to_string(i);
        EXPECT_EQ(outputs[i], expected);
    }
}

// True once process `pid` has gone (or is a zombie waiting for its new parent): polled, since
// the kernel delivers a group's SIGKILL to each member on its own time.
bool ends_soon(const std::string& pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string stat = read_file(fs::path("/proc") / pid / "stat");
        // The state letter follows the program name, which stands in parentheses and may itself
        // contain one, hence the search from the right. In "4321 (sleep) Z 1" the last parenthesis
        // is at index 11, and the letter two places on, at 13. An empty read is taken to mean the
        // process has gone.
        const auto close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The three values are for queries, changes and prompts, in that order. They differ so that the
// number in an error message tells which one was applied.
constexpr ToolDeadlines short_deadlines{std::chrono::milliseconds(300), std::chrono::milliseconds(400),
                                        std::chrono::milliseconds(500)};

TEST_F(SystemRunnerTest, KillsAProgramAndWhatItStartedAtItsDeadline) {
    // The background sleep is what the program started: it holds our pipes too, and must die
    // with its parent's group, not outlive the call.
    const fs::path pid_file = work_ / "child.pid";
    const std::string start_child = "/bin/sleep 60 & echo $! > '" + pid_file.string() + "'\n";
    struct Case {
        const char* name;
        const char* program;
        std::string body;
        const char* expected;
    };
    // Partial output does not rescue a late program: the first case prints half an answer and
    // still yields only the error. In the last case the shell has pointed its own streams away
    // from the pipes, yet its deadline must still hold.
    const Case cases[] = {
        {"a query that never answers", "lpstat", start_child + "printf 'half an answer'; wait",
         "lpstat did not answer within 300 milliseconds."},
        {"a change that never ends", "lp", start_child + "wait", "lp did not answer within 400 milliseconds."},
        {"a prompt nobody answers", "pkexec", start_child + "wait", "pkexec did not answer within 500 milliseconds."},
        {"output closed, still running", "lpoptions", start_child + "exec >/dev/null 2>&1; wait",
         "lpoptions did not answer within 300 milliseconds."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the pid left by the previous case could be read as if this program had
        // started its child.
        fs::remove(pid_file);
        add_tool(c.program, c.body);
        // The program is given by its full path, while the expected messages and the chosen
        // deadlines depend on the file name alone.
        const auto result = SystemRunner{short_deadlines}.run((bin_ / c.program).string(), {"-v"});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        const std::string child = read_file(pid_file);
        ASSERT_FALSE(child.empty());
        // The cut removes the newline written by echo. The child sleeps for 60 seconds and the
        // polling gives up after 10, so it cannot pass by simply finishing its sleep.
        EXPECT_TRUE(ends_soon(child.substr(0, child.find('\n')))) << child;
    }
}

TEST_F(SystemRunnerTest, AProgramThatEndsInTimeIsNotDisturbedByItsDeadline) {
    add_tool("lpstat", "/bin/sleep 0.1; printf 'device for Zebra: usb://Zebra\n'");
    // The script takes about a tenth of a second, so 20 seconds leaves room for a slow machine.
    const ToolDeadlines roomy{std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(20)};
    const auto result = SystemRunner{roomy}.run("lpstat", {"-v"});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, "device for Zebra: usb://Zebra\n");
    EXPECT_EQ(result->exit_code, 0);
}

TEST(ToolDeadlines, ChoosesByTheProgramsFileName) {
    const ToolDeadlines deadlines{std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(3)};
    struct Case {
        const char* program;
        std::chrono::milliseconds expected;
    };
    // Folders are ignored and the remaining name must match in full: lpstat-helper is not treated
    // as lpstat. Names without a rule of their own, such as xdg-open, get the change deadline.
    const Case cases[] = {
        {"lpstat", std::chrono::seconds(1)},       {"/usr/bin/lpstat", std::chrono::seconds(1)},
        {"lpoptions", std::chrono::seconds(1)},    {"lp", std::chrono::seconds(2)},
        {"/usr/sbin/lpadmin", std::chrono::seconds(2)}, {"/bin/bash", std::chrono::seconds(2)},
        {"xdg-open", std::chrono::seconds(2)},     {"pkexec", std::chrono::seconds(3)},
        {"/usr/bin/pkexec", std::chrono::seconds(3)}, {"lpstat-helper", std::chrono::seconds(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(deadlines.for_program(c.program), c.expected);
    }
}

TEST(ToolDeadlines, DurationsReadWhole) {
    struct Case {
        std::chrono::milliseconds duration;
        const char* expected;
    };
    // The largest unit that divides the duration evenly is used, so nothing is rounded: 90 seconds
    // is not a whole number of minutes and stays in seconds, and 1500 milliseconds is not a whole
    // number of seconds. A count of 1 takes the singular.
    const Case cases[] = {
        {std::chrono::seconds(10), "10 seconds"},       {std::chrono::seconds(1), "1 second"},
        {std::chrono::minutes(10), "10 minutes"},       {std::chrono::minutes(1), "1 minute"},
        {std::chrono::seconds(90), "90 seconds"},       {std::chrono::milliseconds(1500), "1500 milliseconds"},
        {std::chrono::milliseconds(200), "200 milliseconds"}, {std::chrono::milliseconds(1), "1 millisecond"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(duration_text(c.duration), c.expected);
    }
}

}  // namespace
}  // namespace sorvane_cups
