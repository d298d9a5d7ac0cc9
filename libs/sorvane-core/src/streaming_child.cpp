/*
 * Runs a program as a child process with its output and error streams on pipes, handing the output
 * to the caller in pieces while the run can still be cancelled. start spawns the child, read_some
 * is called until it returns an empty string, and wait or stop then reaps the child and reports
 * how it ended. Error text gathers in err_text_ along the way, so that a full error pipe does not
 * stall the child. The pid is signalled only while reaped_ is false, because the system may reuse
 * the number afterwards.
 */
#include "sorvane/streaming_child.hpp"

#include "sorvane/files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace sorvane_core {

namespace {

// Bytes of error text worth keeping; the newest are kept, since the message that explains a
// failure tends to come last.
constexpr std::size_t err_kept = std::size_t(64) << 10;
constexpr std::size_t piece = std::size_t(64) << 10;

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// The reading end comes first, the writing end second. Close-on-exec keeps both out of other
// programs started meanwhile by another thread; the dup2 actions in start give the child copies
// without that flag.
std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
    return std::pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace

// argv is passed on as it is, so its first element must be the program's own name. program is used
// as a path and not searched for in PATH. Errors come back as errno values.
std::expected<StreamingChild, int> StreamingChild::start(const std::filesystem::path& program,
                                                         const std::vector<std::string>& argv, int stdin_fd) {
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());

    SpawnActions actions;
    if (stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions.actions, stdin_fd, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // File actions run in the order they were added: the pipe ends must be duplicated onto 1 and 2
    // before the closefrom action closes the originals.
    posix_spawn_file_actions_adddup2(&actions.actions, out->second.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, err->second.get(), STDERR_FILENO);
    // A server's sockets and files made without close-on-exec (a library's) stay behind too.
    posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);

    // The program starts with every signal at its default and none blocked, whatever the
    // parent's threads have chosen for themselves (a server ignores SIGPIPE, blocks others).
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes.attributes, &none);
    posix_spawnattr_setsigdefault(&attributes.attributes, &all);
    // Without these flags posix_spawn ignores the mask and the default set stored above.
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers borrow argv's strings, which outlive the call; the null pointer marks the end
    // of the list.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions.actions, &attributes.attributes, args.data(), environ);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) return std::unexpected(spawned);
    // The parent holds only the reading ends: the output ends when the program closes it.
    return StreamingChild(pid, std::move(out->first), std::move(err->first));
}

// The pidfd becomes readable when the child exits, which lets await_exit poll for it. If it cannot
// be opened, exited_ holds -1 and await_exit naps instead.
StreamingChild::StreamingChild(pid_t pid, UniqueFd out, UniqueFd err)
    : pid_(pid),
      out_(std::move(out)),
      err_(std::move(err)),
      exited_(int(::syscall(SYS_pidfd_open, pid, 0))) {}

StreamingChild::StreamingChild(StreamingChild&& other) noexcept
    : pid_(other.pid_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      exited_(std::move(other.exited_)),
      err_text_(std::move(other.err_text_)),
      status_(other.status_),
      reaped_(other.reaped_),
      cancelled_(other.cancelled_) {
    // Leaves the moved-from object without a child, so its destructor does not stop the one now
    // owned here.
    other.pid_ = -1;
}

StreamingChild::~StreamingChild() {
    if (pid_ > 0 && !reaped_) (void)stop();
}

// Does one read of at most 4096 bytes and returns whether the pipe may still give more. End of
// file or a real error closes err_, which is how the callers' loops learn to stop polling it.
bool StreamingChild::drain_err() {
    if (!err_) return false;
    char buffer[4096];
    const ssize_t n = ::read(err_.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
        err_.reset();
        return false;
    }
    err_text_.append(buffer, std::size_t(n));
    // Trimming waits until the text is twice the limit, so the erase does not run on every read:
    // 132000 bytes pass 131072 and are cut to the last 65536.
    if (err_text_.size() > 2 * err_kept) err_text_.erase(0, err_text_.size() - err_kept);
    return true;
}

// Returns the next piece of output, at most 64 KiB. An empty string means either the end or a
// cancellation, and cancelled_ tells them apart. After a cancellation out_ stays open; after the
// end it is closed, so further calls return empty at once. cancelled is asked again at least about
// once per tick.
std::expected<std::string, int> StreamingChild::read_some(const std::function<bool()>& cancelled,
                                                          std::chrono::milliseconds tick) {
    cancelled_ = false;
    while (out_) {
        if (cancelled()) {
            cancelled_ = true;
            return std::string();
        }
        pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, err_ ? 2 : 1, int(tick.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::unexpected(errno);
        // Any event counts, not just POLLIN: a closed pipe reports POLLHUP, and the read that
        // follows finds the end.
        if (err_ && fds[1].revents != 0) drain_err();
        if (fds[0].revents == 0) continue;
        std::string bytes(piece, '\0');
        const ssize_t n = ::read(out_.get(), bytes.data(), bytes.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        bytes.resize(std::size_t(n));
        return bytes;
    }
    out_.reset();
    return std::string();
}

// Collects the exit status if there is one and returns whether the child is done with. With block
// false a running child gives false at once.
bool StreamingChild::reap(bool block) {
    if (reaped_ || pid_ <= 0) return true;
    for (;;) {
        const pid_t got = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return false;
        // Reaped, or not ours to reap any more (ECHILD): never signalled again either way.
        reaped_ = true;
        if (got < 0) status_ = 0;
        return true;
    }
}

// Waits up to the given time and returns whether the child is gone. It may return false early,
// after an interrupted poll or a nap of at most 10 ms, so callers loop.
bool StreamingChild::await_exit(int milliseconds) {
    if (reap(false)) return true;
    pollfd fd{exited_.get(), POLLIN, 0};
    // Without a pidfd, or should poll fail, the wait falls back to short naps.
    if (!exited_ || (::poll(&fd, 1, milliseconds) < 0 && errno != EINTR))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(milliseconds, 10)));
    return reap(false);
}

// Reads status_, so it is meaningful only once the child has been reaped. A child killed by a
// signal fills signal, any other fills exit_status.
StreamingChild::Ended StreamingChild::ended() {
    Ended end;
    if (WIFSIGNALED(status_)) {
        end.signal = WTERMSIG(status_);
    } else {
        end.exit_status = WEXITSTATUS(status_);
    }
    end.err = err_text_;
    return end;
}

// Call this once read_some has reached the end, as standard output is not read here. Cancelling
// ends the child through stop.
StreamingChild::Ended StreamingChild::wait(const std::function<bool()>& cancelled, std::chrono::milliseconds tick) {
    // Standard error first: a program ending with a long message must not block on its pipe.
    while (!reaped_) {
        if (cancelled()) {
            cancelled_ = true;
            return stop();
        }
        if (err_) {
            pollfd fd{err_.get(), POLLIN, 0};
            const int ready = ::poll(&fd, 1, int(tick.count()));
            if (ready > 0) drain_err();
            // Exit is awaited only after the error pipe closes; until then each pass polls the
            // pipe for one tick and asks cancelled again.
            if (err_) continue;
        }
        (void)await_exit(int(tick.count()));
    }
    while (drain_err()) {
    }
    return ended();
}

// Asks with SIGTERM, allows the grace period, then forces the end with SIGKILL, after which a
// blocking reap is sure to finish soon. A child already reaped is not signalled, and only its
// remaining error text is collected.
StreamingChild::Ended StreamingChild::stop(std::chrono::milliseconds grace) {
    // Closing the reading end first means a child blocked on a full output pipe gets SIGPIPE
    // rather than staying stuck.
    out_.reset();
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + grace;
        while (!await_exit(poll_timeout(until)) && std::chrono::steady_clock::now() < until) {
        }
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            reap(true);
        }
    }
    // What it said before it ended, without waiting for anything it started with the pipe.
    if (err_) {
        // A grandchild may still hold the writing end, so end of file might not come; with
        // O_NONBLOCK the read fails with EAGAIN once the pipe is empty, and the loop ends.
        const int flags = ::fcntl(err_.get(), F_GETFL);
        if (flags >= 0) ::fcntl(err_.get(), F_SETFL, flags | O_NONBLOCK);
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(err_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            err_text_.append(buffer, std::size_t(n));
        }
        if (err_text_.size() > err_kept) err_text_.erase(0, err_text_.size() - err_kept);
        err_.reset();
    }
    return ended();
}

// Returns the last line that starts with the prefix, without it, or an empty string if there is
// none: "ERROR: a", "note", "ERROR: b" gives "b".
std::string StreamingChild::last_error_line(std::string_view err) {
    constexpr std::string_view prefix = "ERROR: ";
    std::string_view found;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string_view::npos) end = err.size();
        const std::string_view line = err.substr(start, end - start);
        if (line.starts_with(prefix)) found = line.substr(prefix.size());
        start = end + 1;
    }
    return std::string(found);
}

}  // namespace sorvane_core
