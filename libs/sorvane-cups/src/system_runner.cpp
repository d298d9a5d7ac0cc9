#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

namespace {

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

// Reads both pipes until each reports end of file. Reading them together matters: a child
// that fills one pipe while we block on the other would otherwise never finish.
int drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    char buffer[65536];
    int open_count = 2;
    while (open_count > 0) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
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
    return 0;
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

    pid_t pid = -1;
    // glibc's posix_spawnp reports a failed exec (missing program, no permission) as its own
    // return value, so "cannot be started" is known here and never looks like an exit code.
    rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(detail::system_error_text(rc));

    // Only the child may hold the write ends now, so end of file means the child (and anything
    // it left running with our pipes) is done writing.
    out_pipe.write.reset();
    err_pipe.write.reset();

    ProcessResult result;
    const int read_error = drain(out_pipe.read.get(), err_pipe.read.get(), result.out, result.err);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(detail::system_error_text(errno));
    }
    if (read_error != 0) return std::unexpected(detail::system_error_text(read_error));
    if (WIFSIGNALED(status)) {
        result.signalled = true;
        result.exit_code = WTERMSIG(status);
    } else {
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace sorvane_cups
