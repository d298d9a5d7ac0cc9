/*
 * Runs real `/bin/sh` scripts through StreamingChild and checks what comes back: output, exit
 * status or signal, error text, open descriptors and the effect of a cancel. `shell` starts the
 * child and `read_to_end` drains its output; `wait`, or `stop` after a cancel, then gives the end
 * result. The callback passed to `read_some` asks whether to cancel.
 */
#include "sorvane/streaming_child.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using sorvane_core::StreamingChild;
using namespace std::chrono_literals;

StreamingChild shell(const std::string& script, int stdin_fd = -1) {
    auto child = StreamingChild::start("/bin/sh", {"sh", "-c", script}, stdin_fd);
    EXPECT_TRUE(child) << (child ? 0 : child.error());
    return std::move(*child);
}

// The callback never asks for a cancel, so an empty read means the end of output. A read error
// also ends the loop, and the text gathered so far is returned.
std::string read_to_end(StreamingChild& child) {
    std::string out;
    for (;;) {
        const auto bytes = child.read_some([] { return false; });
        if (!bytes || bytes->empty()) return out;
        out += *bytes;
    }
}

TEST(StreamingChild, GivesItsOutputItsStatusAndItsLastErrorLine) {
    const sorvane_core::UniqueFd input(::open("/etc/hostname", O_RDONLY | O_CLOEXEC));
    auto child = shell("cat; printf labels; echo 'ERROR: first' >&2; echo 'ERROR: Page 2 failed.' >&2; exit 3",
                       input.get());
    // A second open has its own file offset, so this read starts at byte 0 however much `cat` has
    // taken from `input`.
    const std::string host = [] {
        char name[256] = {};
        const int fd = ::open("/etc/hostname", O_RDONLY);
        const auto n = ::read(fd, name, sizeof name - 1);
        ::close(fd);
        return std::string(name, n > 0 ? std::size_t(n) : 0);
    }();
    EXPECT_EQ(read_to_end(child), host + "labels");
    const auto end = child.wait([] { return false; });
    EXPECT_EQ(end.exit_status, 3);
    EXPECT_FALSE(end.succeeded());
    EXPECT_EQ(StreamingChild::last_error_line(end.err), "Page 2 failed.");
}

// Only its three standard descriptors: a server's sockets and spool files stay its own.
TEST(StreamingChild, InheritsNoDescriptorButItsStandardOnes) {
    const int leaky = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as a library may
    ASSERT_GE(leaky, 0);
    auto child = shell("ls /proc/self/fd");
    const auto listed = read_to_end(child);
    ::close(leaky);
    // ls's own descriptor for the folder it reads is the fourth.
    EXPECT_EQ(listed, "0\n1\n2\n3\n");
    EXPECT_TRUE(child.wait([] { return false; }).succeeded());
}

// A cancel ends a program that would run on, even one that ignores SIGTERM.
TEST(StreamingChild, ACancelEndsItWithinItsGrace) {
    struct Case {
        const char* name;
        const char* script;
        int signal;
    };
    const Case cases[] = {
        {"ends on SIGTERM", "sleep 30", SIGTERM},
        {"ignores SIGTERM", "trap '' TERM; while :; do sleep 1; done", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = shell(c.script);
        const auto started = std::chrono::steady_clock::now();
        const auto bytes = child.read_some([&] { return std::chrono::steady_clock::now() - started > 200ms; });
        ASSERT_TRUE(bytes);
        // The scripts print nothing, so the cancel after 200 ms ends the read. Empty bytes alone
        // would look like the end of output; `was_cancelled` tells the two apart.
        EXPECT_TRUE(bytes->empty());
        EXPECT_TRUE(child.was_cancelled());
        // The shell that ignores SIGTERM outlives the 300 ms grace, so its end is reported as
        // SIGKILL.
        const auto end = child.stop(300ms);
        EXPECT_EQ(end.signal, c.signal);
    }
}

}  // namespace
