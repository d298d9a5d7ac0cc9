/*
 * Gives spooler tests a private cupsd and two kinds of loopback endpoint to print to.
 * CupsServer::start() lays out a folder under /tmp, writes the configuration, launches cupsd and
 * points CUPS_SERVER at its socket, so the command-line tools run afterwards talk to that
 * instance; the destructor undoes this in the opposite order. FakeSocketPrinter records what each
 * connection sent on a thread of its own, and a mutex and condition variable hand the records to
 * the waiting test. LoopbackPort instead holds a port that refuses connections or leaves them
 * unanswered. Failures come back as text in std::expected, and a half-built object cleans up after
 * itself when start() or open() returns early.
 */
#include "sorvane_test/cups_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sorvane/vprinter.hpp"
#include "sorvane_test/file_text.hpp"
#include "sorvane_test/run_program.hpp"

namespace sorvane_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

// The flush is what makes the result reliable: buffered text may reach the disk only then, so a
// full disk shows up here. A file that could not be opened also gives false, because the stream is
// already in a failed state.
bool write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

// Port 0 lets the kernel pick a free port, so parallel tests do not collide. getsockname then
// reads the choice back into the address; its port is in network byte order, so callers convert it
// with ntohs.
std::expected<sockaddr_in, std::string> bind_loopback(int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected("bind 127.0.0.1: " + errno_text(errno));
    }
    socklen_t length = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        return std::unexpected("getsockname: " + errno_text(errno));
    }
    return addr;
}

std::string loopback_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The client tools of cups-client; run by absolute path, since PATH may lack /usr/sbin.
constexpr const char* cupsd_path = "/usr/sbin/cupsd";
constexpr const char* lpadmin_path = "/usr/sbin/lpadmin";
constexpr const char* cupsdisable_path = "/usr/sbin/cupsdisable";
constexpr const char* lpstat_path = "/usr/bin/lpstat";

// Builds the message for a failed tool: the command, how it ended, then its stderr and stdout. A
// negative status is the signal that ended it, so -9 reads "signal 9" and 1 reads "status 1".
std::string describe(const std::vector<std::string>& argv, const ProgramRun& result) {
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    return command + ": " + (result.status < 0 ? "signal " + std::to_string(-result.status)
                                               : "status " + std::to_string(result.status)) +
           ": " + result.err + result.out;
}

// A question to the spooler that hangs fails the test rather than holding it up.
RunOptions ask_options() {
    RunOptions options;
    options.time_limit = 30s;
    return options;
}

}  // namespace

// CI counts as set unless it is missing, empty, "0" or "false". The comparison is exact, so "1",
// "true" and also "False" give true.
bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::string(ci) != "0" && std::string(ci) != "false";
}

// Root passes the first check of cupsd_unavailable_reason(), so for root only a missing tool can
// still be reported there.
bool cups_tests_must_run() { return ::geteuid() == 0 || running_in_ci(); }

// An empty string means a private cupsd can be started; otherwise the text names the first
// obstacle found. The uid comes first, so an ordinary user is told about root and not about
// packages.
std::string cupsd_unavailable_reason() {
    if (::geteuid() != 0) {
        return "a private cupsd needs root (this test runs as uid " + std::to_string(::geteuid()) + ")";
    }
    for (const char* tool : {cupsd_path, lpadmin_path, cupsdisable_path, lpstat_path, "/usr/bin/lp",
                             "/usr/lib/cups/backend/socket"}) {
        if (::access(tool, X_OK) != 0) {
            return std::string(tool) + " is missing (packages cups and cups-client; run scripts/install-deps.sh)";
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------

std::expected<std::unique_ptr<CupsServer>, std::string> CupsServer::start() {
    if (auto reason = cupsd_unavailable_reason(); !reason.empty()) return std::unexpected(reason);

    // From here on the object owns each resource as soon as it exists, so any early return below
    // runs the destructor and removes the folder, the process and the environment change made so
    // far.
    std::unique_ptr<CupsServer> server(new CupsServer());
    // Directly under /tmp rather than the test's own TMPDIR: the spooler's helpers run as the
    // unprivileged user lp and must reach the spool through every parent folder, and a
    // local socket's path must stay short.
    std::string pattern = "/tmp/sorvane-cupsd-XXXXXX";
    // mkdtemp replaces the X characters in the string itself, so the pattern holds the real folder
    // name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("mkdtemp: " + errno_text(errno));
    server->dir_ = pattern;
    const fs::path& dir = server->dir_;
    // mkdtemp creates the folder with mode 0700, which would keep the user lp out of the spool
    // below it.
    if (::chmod(dir.c_str(), 0755) != 0) return std::unexpected("chmod: " + errno_text(errno));
    // create_directory makes one level at a time, so "spool" has to come before "spool/tmp".
    for (const char* sub : {"spool", "spool/tmp", "cache", "state", "log", "ppd"}) {
        std::error_code ec;
        fs::create_directory(dir / sub, ec);
        if (ec) return std::unexpected("mkdir " + (dir / sub).string() + ": " + ec.message());
    }

    const std::string d = dir.string();
    const bool files_ok = write_text(dir / "cups-files.conf",
                                     "ServerRoot " + d + "\n"
                                     "RequestRoot " + d + "/spool\n"
                                     "CacheDir " + d + "/cache\n"
                                     "StateDir " + d + "/state\n"
                                     // Inside the spool, as in a system install, so that cupsd
                                     // makes it writable for its unprivileged user (lp): the
                                     // filters of a queue's PPD keep their temporary files there.
                                     "TempDir " + d + "/spool/tmp\n"
                                     "ErrorLog " + d + "/log/error_log\n"
                                     "AccessLog " + d + "/log/access_log\n"
                                     "PageLog " + d + "/log/page_log\n"
                                     "Printcap " + d + "/printcap\n"
                                     "ServerBin /usr/lib/cups\n"
                                     "DataDir /usr/share/cups\n"
                                     "DocumentRoot /usr/share/cups/doc-root\n"
                                     "SystemGroup root\n"
                                     "CreateSelfSignedCerts no\n");
    // One listener, the local socket; no browsing, no web pages, no authentication (the socket
    // is reachable only on this machine, and the folder only by root).
    const bool conf_ok = write_text(dir / "cupsd.conf",
                                    "LogLevel debug\n"
                                    // One log, never rotated: a failure shows the whole test.
                                    "MaxLogSize 0\n"
                                    "Listen " + d + "/cups.sock\n"
                                    "ServerName localhost\n"
                                    "Browsing No\n"
                                    "WebInterface No\n"
                                    "DefaultAuthType None\n"
                                    "ErrorPolicy abort-job\n"
                                    "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                    "<Policy default>\n  JobPrivateAccess all\n  JobPrivateValues none\n"
                                    "  SubscriptionPrivateAccess all\n  SubscriptionPrivateValues none\n"
                                    "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    if (!files_ok || !conf_ok) return std::unexpected("cannot write the cupsd configuration in " + d);

    const std::string conf = d + "/cupsd.conf";
    const std::string files = d + "/cups-files.conf";
    const std::string out = d + "/log/cupsd.out";
    // If the test dies without its tear-down, the kernel ends cupsd too, so no spooler
    // outlives its test.
    ChildOptions options;
    // With -f cupsd stays in the foreground, so the child started here is the scheduler itself.
    // Without it cupsd would detach, and the wait() and stop() of ChildProcess would act on a
    // process that had already ended.
    options.argv = {cupsd_path, "-f", "-c", conf, "-s", files};
    // Both streams go to one file, which out() reads back when cupsd exits at start. What cupsd
    // logs once it is configured goes to error_log instead, so the messages below include both.
    options.out = ChildOutput::to_file(out);
    options.err = ChildOutput::same_as_stdout();
    options.end_with_test = true;
    server->cupsd_ = std::make_unique<ChildProcess>(std::move(options));
    if (!server->cupsd_->started()) return std::unexpected("cannot start cupsd: " + server->cupsd_->start_error());

    // The old value is kept for the destructor, with a flag beside it because an unset variable
    // and an empty one must be restored differently. The variable belongs to the whole process:
    // with two servers alive the newer one receives the commands, and they must be destroyed in
    // reverse order for the first value to return.
    const char* old = std::getenv("CUPS_SERVER");
    server->had_cups_server_ = old != nullptr;
    server->old_cups_server_ = old != nullptr ? old : "";
    server->cups_server_set_ = true;
    ::setenv("CUPS_SERVER", server->socket_path().c_str(), 1);

    // Ready when the scheduler answers on its socket.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
        // A zero timeout only asks whether cupsd has ended. Checking this first reports a rejected
        // configuration at once, with its output, and not after the full 20 seconds.
        if (const auto status = server->cupsd_->wait(0ms)) {
            return std::unexpected("cupsd exited at start (status " + std::to_string(*status) + "): " +
                                   server->cupsd_->out() + server->error_log());
        }
        // The socket file can exist before the scheduler answers, so its presence only decides
        // whether asking is worthwhile.
        if (fs::exists(server->socket_path())) {
            const auto r = run_program({lpstat_path, "-r"}, ask_options());
            // The text is checked as well as the status: "scheduler is not running" does not
            // contain "is running", so it does not pass.
            if (r.status == 0 && r.out.find("is running") != std::string::npos) return server;
            last = describe({lpstat_path, "-r"}, r);
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::unexpected("cupsd did not answer within 20 s: " + last + "\n" + server->error_log());
}

// cupsd has to end first, since it still writes to its spool and logs while it shuts down.
// Removing the folder earlier would let it create files there again or lose the ones it needs.
CupsServer::~CupsServer() {
    cupsd_.reset();
    if (cups_server_set_ && had_cups_server_) {
        ::setenv("CUPS_SERVER", old_cups_server_.c_str(), 1);
    } else if (cups_server_set_) {
        ::unsetenv("CUPS_SERVER");
    }
    if (!dir_.empty()) {
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing out of a destructor; the
        // error itself is ignored.
        fs::remove_all(dir_, ec);
    }
}

// Runs one administration command and turns any status but 0, including a negative one for a
// signal, into a message. The tools find the private server through the CUPS_SERVER value set in
// start().
std::expected<void, std::string> CupsServer::run_admin(const std::vector<std::string>& argv) const {
    RunOptions options;
    options.time_limit = 60s;
    const auto r = run_program(argv, options);
    if (r.status == 0) return {};
    return std::unexpected(describe(argv, r));
}

std::expected<void, std::string> CupsServer::add_queue(const std::string& name,
                                                       const std::string& device_uri) const {
    // The place of -E matters to lpadmin: after -p it enables the queue and makes it accept jobs,
    // while before -p it asks for an encrypted connection.
    return run_admin({lpadmin_path, "-p", name, "-E", "-v", device_uri});
}

// A disabled queue still accepts jobs but does not print them, so they stay pending and
// wait_until_no_jobs() runs into its timeout.
std::expected<void, std::string> CupsServer::disable_queue(const std::string& name) const {
    return run_admin({cupsdisable_path, name});
}

// Polls lpstat -o, which prints a line per unfinished job, until it succeeds with no output. A
// failing lpstat is retried, so an empty answer with an error status is not taken for an empty
// queue. Jobs that fail leave the list too, because cupsd.conf sets ErrorPolicy to abort-job. The
// deadline is checked between calls, so a slow lpstat can stretch the wait beyond the timeout.
std::expected<void, std::string> CupsServer::wait_until_no_jobs(std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto r = run_program({lpstat_path, "-o"}, ask_options());
        if (r.status == 0 && r.out.empty()) return {};
        last = describe({lpstat_path, "-o"}, r);
        std::this_thread::sleep_for(50ms);
    }
    return std::unexpected("jobs still pending: " + last);
}

std::string CupsServer::error_log() const { return sorvane_test::read_file(dir_ / "log" / "error_log"); }

// ---------------------------------------------------------------------------------------------

std::expected<std::unique_ptr<FakeSocketPrinter>, std::string> FakeSocketPrinter::start() {
    std::unique_ptr<FakeSocketPrinter> printer(new FakeSocketPrinter());
    printer->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (printer->listen_fd_ < 0) return std::unexpected("socket: " + errno_text(errno));
    const auto addr = bind_loopback(printer->listen_fd_);
    if (!addr) return std::unexpected(addr.error());
    printer->port_ = ntohs(addr->sin_port);
    if (::listen(printer->listen_fd_, 16) != 0) return std::unexpected("listen: " + errno_text(errno));
    if (::pipe2(printer->stop_pipe_, O_CLOEXEC) != 0) return std::unexpected("pipe: " + errno_text(errno));
    // The thread starts last, when the descriptors it polls are set. It keeps a plain pointer,
    // which stays valid when the unique_ptr is moved to the caller because the object itself does
    // not move.
    printer->thread_ = std::thread([p = printer.get()] { p->serve(); });
    return printer;
}

FakeSocketPrinter::~FakeSocketPrinter() {
    // No thread exists when start() failed early. Otherwise the byte in the pipe wakes serve()
    // from either poll, and the join comes before the closing below so that the thread never polls
    // a closed or reused descriptor.
    if (thread_.joinable()) {
        const char stop = 's';
        (void)!::write(stop_pipe_[1], &stop, 1);
        thread_.join();
    }
    for (const int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

// One connection at a time, read to its end: a socket:// backend sends a job and then waits
// for the printer to close, just as it would with a real printer on port 9100.
void FakeSocketPrinter::serve() {
    for (;;) {
        pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop byte is looked at but never read, so it stays in the pipe and is seen by
        // whichever poll runs next.
        if (waits[1].revents != 0) return;
        const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::string bytes;
        bool stopping = false;
        for (;;) {
            pollfd io[2] = {{conn, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            if (::poll(io, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // A stop in the middle of a job drops that connection: the bytes read so far are not
            // recorded.
            if (io[1].revents != 0) {
                stopping = true;
                break;
            }
            char buffer[65536];
            const ssize_t n = ::read(conn, buffer, sizeof buffer);
            if (n > 0) {
                bytes.append(buffer, static_cast<std::size_t>(n));
                // Queries are answered while the connection is still open, since a client may wait
                // for the reply before it sends more or closes. The whole text so far is passed,
                // so a query split over two reads is found once its second half arrives.
                answer_status_queries(conn, bytes);
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(conn);
        if (stopping) return;
        {
            // The connection is recorded after it was closed, so a client that has seen the close
            // may still be ahead of this record. Tests should therefore use the wait methods
            // before reading connections(). An empty connection is recorded too.
            const std::lock_guard lock(mutex_);
            connections_.push_back(std::move(bytes));
        }
        changed_.notify_all();
    }
}

// A Zebra's answers to ~HQES and ~HS, ready or out of paper, in the virtual printer's words.
// Like a printer, the fake takes the queries out of what it prints: `bytes` keeps only the job.
void FakeSocketPrinter::answer_status_queries(int conn, std::string& bytes) const {
    static constexpr std::string_view error_status_query = "~HQES\r\n";
    static constexpr std::string_view host_status_query = "~HS\r\n";
    const auto reply_to = [](sorvane_vprinter::HostQuery query, bool paper_out) {
        return sorvane_vprinter::host_query_reply(
            query, paper_out ? sorvane_vprinter::PrinterState::PaperOut : sorvane_vprinter::PrinterState::Ready, 1218);
    };
    // Read once, so the replies sent by one call agree even if a test changes the setting
    // meanwhile.
    const bool paper_out = paper_out_;
    for (;;) {
        std::string reply;
        std::size_t at = bytes.find(error_status_query);
        std::size_t length = error_status_query.size();
        if (at != std::string::npos) {
            reply = reply_to(sorvane_vprinter::HostQuery::ErrorStatus, paper_out);
        } else if (at = bytes.find(host_status_query); at != std::string::npos) {
            reply = reply_to(sorvane_vprinter::HostQuery::HostStatus, paper_out);
            length = host_status_query.size();
        } else {
            return;
        }
        // Erasing the query is also what ends the loop, since the next search no longer finds it.
        // For "~HQES\r\n~HS\r\n" the first pass removes 7 bytes, the second the remaining 5, and
        // the third finds nothing and returns, leaving an empty job.
        bytes.erase(at, length);
        (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
}

std::string FakeSocketPrinter::address() const { return loopback_address(port_); }
std::string FakeSocketPrinter::device_uri() const { return "socket://" + address(); }

// Returns a copy taken under the lock, so the caller can go through it while serve() adds more.
std::vector<std::string> FakeSocketPrinter::connections() const {
    const std::lock_guard lock(mutex_);
    return connections_;
}

// Joins the finished connections in the order they ended, without a mark between them; one that is
// still open is not included.
std::string FakeSocketPrinter::received() const {
    std::string all;
    for (const auto& c : connections()) all += c;
    return all;
}

// Counts only connections that have ended, and without the status queries taken out of them. After
// one connection with "^XA^XZ" and one with only queries the total is 6, so waiting for 7 goes on
// until more arrives or the time is up.
bool FakeSocketPrinter::wait_for_bytes(std::size_t bytes, std::chrono::seconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        std::size_t total = 0;
        for (const auto& c : connections_) total += c.size();
        return total >= bytes;
    });
}

// Connections left empty, by a probe that sent nothing or only queries, are not counted. Taking a
// deadline lets a caller share one time limit among several waits.
bool FakeSocketPrinter::wait_for_connections(std::size_t count, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] {
        return static_cast<std::size_t>(std::ranges::count_if(connections_, [](const std::string& c) { return !c.empty(); })) >=
               count;
    });
}

// Later waits count from zero again. A connection open at this moment is still recorded when it
// ends, so finish the earlier job before clearing.
void FakeSocketPrinter::clear() {
    const std::lock_guard lock(mutex_);
    connections_.clear();
}

// ---------------------------------------------------------------------------------------------

std::expected<std::unique_ptr<LoopbackPort>, std::string> LoopbackPort::open(State state) {
    std::unique_ptr<LoopbackPort> port(new LoopbackPort());
    port->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (port->fd_ < 0) return std::unexpected("socket: " + errno_text(errno));
    const auto addr = bind_loopback(port->fd_);
    if (!addr) return std::unexpected(addr.error());
    port->port_ = ntohs(addr->sin_port);
    // A port that is bound but not listening refuses connections, and holding the descriptor keeps
    // another program from taking the port.
    if (state == State::Refusing) return port;

    // A backlog of 0 still queues one connection; the next request is dropped by the kernel
    // without an answer, and so is every one after it while nobody accepts.
    if (::listen(port->fd_, 0) != 0) return std::unexpected("listen: " + errno_text(errno));
    // Connects until one attempt gets no answer. Typically the first fills the queue and the
    // second is still waiting after 300 ms, which ends the loop; the limit of 64 turns a queue
    // that never fills into an error.
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected("socket: " + errno_text(errno));
        // Stored before connecting, so the destructor closes it on each way out. The sockets stay
        // open for the life of the object, which keeps the queue occupied.
        port->held_.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) continue;
        // On a non-blocking socket EINPROGRESS only means the handshake is under way; the poll
        // below finds out whether it is answered.
        if (errno != EINPROGRESS) return std::unexpected("connect 127.0.0.1: " + errno_text(errno));
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 300) == 0) return port;  // unanswered: the backlog is full
    }
    return std::unexpected("the listener's backlog never filled");
}

LoopbackPort::~LoopbackPort() {
    for (const int fd : held_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
}

std::string LoopbackPort::address() const { return loopback_address(port_); }
std::string LoopbackPort::device_uri() const { return "socket://" + address(); }

}  // namespace sorvane_test
