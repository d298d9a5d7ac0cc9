#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include "cups_internal.hpp"
#include "sorvane/cups.hpp"
#include "sorvane/files.hpp"

extern char** environ;

namespace sorvane_cups {
namespace detail {

std::string system_error_text(int error_number) {
    return std::generic_category().message(error_number);
}

}  // namespace detail

std::chrono::milliseconds ToolDeadlines::for_program(std::string_view program) const {
    const auto slash = program.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
    if (name == "lpstat" || name == "lpoptions") return query;
    if (name == "pkexec") return prompt;
    return change;
}

std::string duration_text(std::chrono::milliseconds duration) {
    const auto count = duration.count();
    const auto plural = [](long long n, const char* unit) {
        return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    };
    if (count >= 60000 && count % 60000 == 0) return plural(count / 60000, "minute");
    if (count >= 1000 && count % 1000 == 0) return plural(count / 1000, "second");
    return plural(count, "millisecond");
}

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    sorvane_core::UniqueFd read, write;
};

// Close-on-exec on both ends, so a child started by another thread at the same moment never
// inherits our pipes (it would keep them open and we would wait for its end too).
std::expected<void, int> make_pipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    return {};
}

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attributes_);
    }
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

using sorvane_core::poll_timeout;

enum class Drained { Done, TimedOut };

// Reads both pipes until each reports end of file. Reading them together matters: a child
// that fills one pipe while we block on the other would otherwise never finish.
std::expected<Drained, int> drain(int out_fd, int err_fd, std::string& out, std::string& err,
                                  Clock::time_point deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buffer[65536];
    int open_count = 2;
    while (open_count > 0) {
        if (Clock::now() >= deadline) return Drained::TimedOut;
        const int ready = ::poll(fds, 2, poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file (or a broken pipe): poll() ignores negative descriptors.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    return Drained::Done;
}

// Waits for the child to end. A child may close its output and go on running, so the wait
// keeps to the deadline too: short naps, since the end usually follows the closing at once.
std::expected<Drained, int> wait_for(pid_t pid, int& status, Clock::time_point deadline) {
    auto nap = std::chrono::milliseconds(1);
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return Drained::Done;
        if (done < 0 && errno != EINTR) return std::unexpected(errno);
        const auto now = Clock::now();
        if (now >= deadline) return Drained::TimedOut;
        std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - now));
        nap = std::min(nap * 2, std::chrono::milliseconds(50));
    }
}

// Kills the child's whole process group (a script's children too, which may hold our pipes)
// and reaps the child, so no zombie is left.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string program_name(const std::string& program) {
    const auto slash = program.rfind('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

}  // namespace

std::expected<ProcessResult, std::string> SystemRunner::run(
    const std::string& program, const std::vector<std::string>& args) const {
    Pipe out_pipe, err_pipe;
    if (auto r = make_pipe(out_pipe); !r) return std::unexpected(detail::system_error_text(r.error()));
    if (auto r = make_pipe(err_pipe); !r) return std::unexpected(detail::system_error_text(r.error()));

    FileActions actions;
    if (!actions.ok()) return std::unexpected(detail::system_error_text(ENOMEM));
    // stdin is /dev/null rather than a closed descriptor: a tool that opens a file first would
    // otherwise receive descriptor 0 and might mistake it for its input.
    int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write.get(), STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write.get(), STDERR_FILENO);
    if (rc != 0) return std::unexpected(detail::system_error_text(rc));

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // A group of its own, so that the deadline ends whatever the program started as well.
    SpawnAttributes attributes;
    if (!attributes.ok()) return std::unexpected(detail::system_error_text(ENOMEM));
    rc = ::posix_spawnattr_setpgroup(attributes.get(), 0);
    if (rc == 0) rc = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    if (rc != 0) return std::unexpected(detail::system_error_text(rc));

    const auto limit = deadlines_.for_program(program);
    const auto deadline = Clock::now() + limit;
    pid_t pid = -1;
    // glibc's posix_spawnp reports a failed exec (missing program, no permission) as its own
    // return value, so "cannot be started" is known here and never looks like an exit code.
    rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (rc != 0) return std::unexpected(detail::system_error_text(rc));
    const auto timed_out = [&] {
        kill_group(pid);
        return std::unexpected(program_name(program) + " did not answer within " + duration_text(limit) + ".");
    };

    // Only the child may hold the write ends now, so end of file means the child (and anything
    // it left running with our pipes) is done writing.
    out_pipe.write.reset();
    err_pipe.write.reset();

    ProcessResult result;
    const auto drained = drain(out_pipe.read.get(), err_pipe.read.get(), result.out, result.err, deadline);
    if (drained && *drained == Drained::TimedOut) return timed_out();
    if (!drained) {
        kill_group(pid);
        return std::unexpected(detail::system_error_text(drained.error()));
    }

    int status = 0;
    const auto waited = wait_for(pid, status, deadline);
    if (!waited) return std::unexpected(detail::system_error_text(waited.error()));
    if (*waited == Drained::TimedOut) return timed_out();
    if (WIFSIGNALED(status)) {
        result.signalled = true;
        result.exit_code = WTERMSIG(status);
    } else {
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace sorvane_cups
