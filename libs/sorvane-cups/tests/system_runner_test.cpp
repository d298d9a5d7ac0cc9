#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "fake_tools.hpp"
#include "sorvane/cups.hpp"

namespace sorvane_cups {
namespace {

using testing::FakeToolsOnPath;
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
    EXPECT_EQ(result->out, "/dev/null\n");
    EXPECT_EQ(result->exit_code, 0);
}

TEST_F(SystemRunnerTest, InheritsTheEnvironmentAndLocale) {
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    add_tool("tool", "printf '%s|%s' \"$LANG\" \"$TMPDIR\"");
    const auto result = SystemRunner{}.run("tool", {});
    ::unsetenv("LANG");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, "zh_CN.UTF-8|" + tmp_.string());
}

TEST_F(SystemRunnerTest, ReportsTheSignalThatEndedTheProgram) {
    add_tool("tool", "printf 'partial'; kill -KILL $$");
    const auto result = SystemRunner{}.run("tool", {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->signalled);
    EXPECT_EQ(result->exit_code, SIGKILL);
    EXPECT_EQ(result->out, "partial");
}

TEST_F(SystemRunnerTest, ReportsTheSystemTextWhenAProgramCannotStart) {
    std::ofstream(bin_ / "not-executable") << "#!/bin/sh\nexit 0\n";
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
    EXPECT_EQ(result->out, std::string(2000000, 'o'));
    EXPECT_EQ(result->err, std::string(3000000, 'e'));
}

TEST_F(SystemRunnerTest, KeepsBinaryOutputByteForByte) {
    add_tool("tool", "printf 'a\\000b\\377\\r\\n'");
    const auto result = SystemRunner{}.run("tool", {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, std::string("a\0b\xFF\r\n", 6));
}

TEST_F(SystemRunnerTest, ConcurrentRunsKeepTheirOwnOutput) {
    add_tool("tool", "printf '%s' \"$1\"");
    std::vector<std::string> outputs(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        threads.emplace_back([&outputs, i] {
            for (int round = 0; round < 10; ++round) {
                const auto r = SystemRunner{}.run("tool", {std::to_string(i)});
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

}  // namespace
}  // namespace sorvane_cups
