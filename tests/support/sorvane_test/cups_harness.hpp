#pragma once
// A private CUPS spooler for end-to-end tests, and the printers behind its queues.
//
// `CupsServer` runs the system's cupsd as a child of the test (it needs root), with every file it
// writes under one fresh folder and a single listener: a local socket in that folder. While it
// lives, CUPS_SERVER points the client tools (lpstat, lp, lpadmin, ...) of this process and its
// children at it. `FakeSocketPrinter` is the far end of a socket:// queue: it listens on
// 127.0.0.1 and keeps the bytes of every connection. `LoopbackPort` gives the two unhappy
// network states. Nothing here connects anywhere but 127.0.0.1.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "sorvane_test/child_process.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace sorvane_test {

// True when the CI environment variable is set: there, a spooler that cannot run is a failure,
// never a reason to skip.
bool running_in_ci();

// Why this process cannot run a private cupsd (not root, cupsd or the client tools missing),
// or empty text when it can.
std::string cupsd_unavailable_reason();

// Whether a test that needs a private cupsd must fail without one: as root or in CI it could
// only be missing by a fault of the machine's set-up, which a skip would hide.
bool cups_tests_must_run();

// The first lines of a GoogleTest SetUp that needs a private cupsd: without one it skips, or
// fails where cups_tests_must_run says so.
#define SORVANE_REQUIRE_PRIVATE_CUPSD()                                                          \
    do {                                                                                         \
        if (const auto sorvane_reason = ::sorvane_test::cupsd_unavailable_reason();              \
            !sorvane_reason.empty()) {                                                           \
            if (!::sorvane_test::cups_tests_must_run()) {                                        \
                GTEST_SKIP() << "needs root for a private cupsd: " << sorvane_reason;            \
            }                                                                                    \
            FAIL() << "The real-CUPS tests cannot run: " << sorvane_reason;                      \
        }                                                                                        \
    } while (false)

class CupsServer {
public:
    // Writes the configuration, starts cupsd in the foreground and waits until it answers.
    static std::expected<std::unique_ptr<CupsServer>, std::string> start();
    ~CupsServer();  // stops the cupsd it started (by PID), restores CUPS_SERVER, removes the folder
    CupsServer(const CupsServer&) = delete;
    CupsServer& operator=(const CupsServer&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path socket_path() const { return dir_ / "cups.sock"; }
    pid_t pid() const { return cupsd_ ? cupsd_->pid() : -1; }

    // `lpadmin -p NAME -E -v URI`: an enabled raw queue (no PPD, so no filter) that accepts jobs.
    std::expected<void, std::string> add_queue(const std::string& name, const std::string& device_uri) const;
    // `cupsdisable NAME`.
    std::expected<void, std::string> disable_queue(const std::string& name) const;
    // Waits until the spooler has no unfinished job left.
    std::expected<void, std::string> wait_until_no_jobs(std::chrono::seconds timeout) const;
    // The scheduler's log, for failure messages.
    std::string error_log() const;

private:
    CupsServer() = default;
    std::expected<void, std::string> run_admin(const std::vector<std::string>& argv) const;

    std::filesystem::path dir_;
    std::unique_ptr<ChildProcess> cupsd_;
    std::string old_cups_server_;
    bool had_cups_server_ = false;
    bool cups_server_set_ = false;
};

class FakeSocketPrinter {
public:
    // Listens on 127.0.0.1 at a port the system picks.
    static std::expected<std::unique_ptr<FakeSocketPrinter>, std::string> start();
    ~FakeSocketPrinter();
    FakeSocketPrinter(const FakeSocketPrinter&) = delete;
    FakeSocketPrinter& operator=(const FakeSocketPrinter&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const;     // "127.0.0.1:PORT"
    std::string device_uri() const;  // "socket://127.0.0.1:PORT"

    // The bytes of each connection the peer has closed, in order of arrival (empty ones too,
    // such as a status probe's). Status queries (~HQES, ~HS) are answered as a ready printer
    // answers them (or one out of paper, see set_paper_out) and are not part of these bytes.
    std::vector<std::string> connections() const;
    // All bytes of the closed connections, joined.
    std::string received() const;
    // Waits until the closed connections hold at least `bytes` bytes; false on time-out.
    bool wait_for_bytes(std::size_t bytes, std::chrono::seconds timeout) const;
    // Waits until at least `count` closed connections carried bytes (a status probe's carries
    // none); false once `deadline` passes.
    bool wait_for_connections(std::size_t count, std::chrono::steady_clock::time_point deadline) const;
    void clear();
    // From now on the status replies say the paper is out (or, with false, that it is ready);
    // the fake still takes every job.
    void set_paper_out(bool out) { paper_out_ = out; }

private:
    FakeSocketPrinter() = default;
    void serve();
    void answer_status_queries(int conn, std::string& bytes) const;

    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> connections_;
    std::atomic<bool> paper_out_ = false;
};

// A TCP port on 127.0.0.1 in a state where connecting fails.
class LoopbackPort {
public:
    enum class State {
        Refusing,  // bound but not listening: connections are refused, and while this object
                   // lives no other program can take the port
        Stalled,   // listening, never accepting, backlog full: connection requests get no
                   // answer, so a connect ends only by its own time-out
    };
    static std::expected<std::unique_ptr<LoopbackPort>, std::string> open(State state);
    ~LoopbackPort();
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const;     // "127.0.0.1:PORT"
    std::string device_uri() const;  // "socket://127.0.0.1:PORT"

private:
    LoopbackPort() = default;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> held_;
};

}  // namespace sorvane_test
