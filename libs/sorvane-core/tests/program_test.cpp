// Each guard on and off, in a child process of its own (the guards are process-wide and end
// the process): what the child leaves behind, how it ends, and what it says.

#include "sorvane/program.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "sorvane/files.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace sorvane_core {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool under_sanitizer = true;
#else
constexpr bool under_sanitizer = false;
#endif

struct Ended {
    bool exited = false;
    int code = -1;    // exit status, when exited
    int signal = 0;   // the ending signal, when not
    std::string out;  // stdout
    std::string err;  // stderr
};

std::string drain(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Runs `body` in a child with `env` set, its stdout and stderr collected; the child exits with
// what `body` returns, unless a guard ends it first.
Ended in_child(const std::map<std::string, std::string>& env, const std::function<int()>& body) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        // An abort left to its default action dumps no core into the test's folder.
        const struct rlimit no_core {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        for (const int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::_exit(body());
    }
    ::close(out[1]);
    ::close(err[1]);
    Ended ended;
    // Small outputs: one pipe is read to its end after the other without blocking the child.
    ended.err = drain(err[0]);
    ended.out = drain(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ended.exited = WIFEXITED(status);
    if (ended.exited) ended.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
    return ended;
}

std::string framed(const std::string& body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string out(4, '\0');
    std::memcpy(out.data(), &length, 4);
    return out + body;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    // Makes a temporary file in the test's folder and keeps it open, as a job copy is.
    int hold_temp_file() {
        static std::optional<TempFile> held;
        held.emplace(std::move(*TempFile::create_in(dir_.path(), "held-", ".pdf")));
        return 0;
    }
    bool folder_empty() const { return fs::is_empty(dir_.path()); }

    sorvane_test::TempDir dir_{"sorvane-program"};
};

TEST_F(Program, TemporaryFilesGoOnEachTerminationSignal) {
    struct Case {
        const char* name;
        int signal;
        bool remove;
    };
    const Case cases[] = {
        {"SIGTERM, guarded", SIGTERM, true}, {"SIGINT, guarded", SIGINT, true}, {"SIGHUP, guarded", SIGHUP, true},
        {"SIGTERM, not guarded", SIGTERM, false}, {"SIGINT, not guarded", SIGINT, false},
        {"SIGHUP, not guarded", SIGHUP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ended = in_child({}, [&] {
            (void)guard_program({.remove_temp_files_on_signals = c.remove});
            hold_temp_file();
            ::raise(c.signal);
            return 0;
        });
        // Ended by the signal itself, as the sender expects, either way.
        EXPECT_FALSE(ended.exited);
        EXPECT_EQ(ended.signal, c.signal);
        EXPECT_EQ(folder_empty(), c.remove);
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    }
}

TEST_F(Program, MemoryCap) {
    if (under_sanitizer) GTEST_SKIP() << "no address-space cap under a sanitizer";
    struct Case {
        const char* name;
        std::optional<std::uint64_t> mib;
        std::map<std::string, std::string> env;
        bool refused;  // 256 MiB asked for
    };
    const Case cases[] = {
        {"no cap", std::nullopt, {}, false},
        {"capped at 64 MiB", 64, {}, true},
        {"capped at 4 GiB", 4096, {}, false},
        {"4 GiB, lowered by the environment", 4096, {{"SORVANE_MEMORY_LIMIT_MB", "64"}}, true},
        {"64 MiB, lifted by the environment", 64, {{"SORVANE_MEMORY_LIMIT_MB", "0"}}, false},
        {"not asked for: the environment alone sets nothing", std::nullopt, {{"SORVANE_MEMORY_LIMIT_MB", "64"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ended = in_child(c.env, [&] {
            (void)guard_program({.memory_mib = c.mib});
            void* block = std::malloc(std::size_t(256) << 20);
            const bool refused = block == nullptr;
            std::free(block);
            return refused ? 3 : 0;
        });
        EXPECT_TRUE(ended.exited);
        EXPECT_EQ(ended.code, c.refused ? 3 : 0);
    }
}

TEST_F(Program, OutOfMemoryAnswerOnAbort) {
    if (under_sanitizer) GTEST_SKIP() << "sanitizer reports end in abort() and must stay as they are";
    const std::string reply = framed(R"({"error":"Out of memory.","helperOk":true,"ok":false})");
    struct Case {
        const char* name;
        bool answer;
        GuardAnswer form;
        bool quiet;
        std::string out, err;
    };
    const Case cases[] = {
        {"error line", true, GuardAnswer::ErrorLine, false, "", "ERROR: Out of memory.\n"},
        {"error line, library stderr quieted", true, GuardAnswer::ErrorLine, true, "", "ERROR: Out of memory.\n"},
        {"host reply", true, GuardAnswer::HostReply, true, reply, ""},
        {"not guarded", false, GuardAnswer::ErrorLine, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ended = in_child({}, [&] {
            (void)guard_program({.quiet_library_stderr = c.quiet, .answer_out_of_memory_on_abort = c.answer,
                                 .answer = c.form});
            hold_temp_file();
            std::abort();
            return 0;
        });
        if (c.answer) {
            EXPECT_TRUE(ended.exited);
            EXPECT_EQ(ended.code, 1);
            EXPECT_TRUE(folder_empty());
        } else {
            EXPECT_EQ(ended.signal, SIGABRT);
            EXPECT_FALSE(folder_empty());
        }
        EXPECT_EQ(ended.out, c.out);
        EXPECT_EQ(ended.err, c.err);
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    }
}

// A page marked as being drawn, and never finished: the program's bound ends it with an answer
// naming the page. Without a bound no clock runs at all.
TEST_F(Program, PageTime) {
    const std::string reply = framed(R"({"error":"Page 3 took longer than 1 seconds to render.","helperOk":true,"ok":false})");
    struct Case {
        const char* name;
        std::optional<unsigned> seconds;
        GuardAnswer form;
        std::map<std::string, std::string> env;
        std::string out, err;  // empty both: no bound, the page is never stopped
    };
    const Case cases[] = {
        {"error line", 1, GuardAnswer::ErrorLine, {}, "", "ERROR: Page 3 took longer than 1 seconds to render.\n"},
        {"host reply", 1, GuardAnswer::HostReply, {}, reply, ""},
        {"two minutes, lowered by the environment", 120, GuardAnswer::ErrorLine, {{"SORVANE_PAGE_SECONDS", "1"}}, "",
         "ERROR: Page 3 took longer than 1 seconds to render.\n"},
        {"no bound", std::nullopt, GuardAnswer::ErrorLine, {}, "", ""},
        {"bound lifted by the environment", 1, GuardAnswer::ErrorLine, {{"SORVANE_PAGE_SECONDS", "0"}}, "", ""},
        {"not asked for: the environment alone sets nothing", std::nullopt, GuardAnswer::ErrorLine,
         {{"SORVANE_PAGE_SECONDS", "1"}}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool bounded = !c.out.empty() || !c.err.empty();
        const auto ended = in_child(c.env, [&] {
            (void)guard_program({.page_seconds = c.seconds, .answer = c.form});
            hold_temp_file();
            const PageBeingDrawn drawing(3);
            // Without a bound, no alarm is pending: the page would draw on undisturbed.
            const unsigned left = ::alarm(0);
            if (left == 0) return 4;
            ::alarm(left);
            for (;;) ::pause();
        });
        if (bounded) {
            EXPECT_TRUE(ended.exited);
            EXPECT_EQ(ended.code, 1);
            EXPECT_TRUE(folder_empty());
        } else {
            EXPECT_EQ(ended.code, 4);
        }
        EXPECT_EQ(ended.out, c.out);
        EXPECT_EQ(ended.err, c.err);
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    }
}

// The standard descriptors are made open before anything else, and a reader that hangs up is
// a write error, not a death by SIGPIPE.
TEST_F(Program, StandardDescriptorsAndBrokenPipes) {
    const auto ended = in_child({}, [] {
        ::close(STDIN_FILENO);
        (void)guard_program({});
        if (::fcntl(STDIN_FILENO, F_GETFD) == -1) return 5;
        int broken[2];
        if (::pipe(broken) != 0) return 6;
        ::close(broken[0]);
        const auto written = write_all(broken[1], "label");
        return !written && written.error() == EPIPE ? 0 : 7;
    });
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.code, 0);
}

}  // namespace
}  // namespace sorvane_core
