/*
 * Starts a program with its stdin, stdout and stderr wired as the options ask, collects what it
 * prints, and makes sure it ends. The constructor turns the options into an ordered list of
 * descriptor steps, starts the program, closes its own copies of the program's pipe ends, and
 * hands the remaining ends to a pump thread. That thread appends output to text_ and sets closed_
 * under mutex_, waking callers that wait for lines or for the end of output. The exit status takes
 * a separate path: waits and signals go through reap_mutex_, and status_, once set, is final. The
 * destructor stops the program before it joins the pump.
 */
#include "sorvane_test/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "sorvane_test/file_text.hpp"

extern char** environ;

namespace sorvane_test {
namespace {

using sorvane_core::UniqueFd;
using namespace std::chrono_literals;

struct Pipe {
    UniqueFd read, write;
};

// Close-on-exec keeps both ends out of programs started meanwhile, which could otherwise hold a
// write end open and delay end-of-file. The copy that dup2 makes for the program does not carry
// the flag.
std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// One step in giving the program its descriptors: `target` becomes `source` (a descriptor of
// this process) or the file at `path`, opened with `flags`.
struct FdStep {
    int target = -1;
    int source = -1;
    // A non-empty path decides the kind of step; `source` is then ignored.
    std::string path;
    int flags = 0;
};

// Options win over inherited values because they are assigned last. Only the first `=` splits an
// entry, so `A=b=c` gives the name `A` and the value `b=c`; inherited entries without `=` are
// dropped.
std::vector<std::string> environment(const ChildOptions& options) {
    std::map<std::string, std::string> vars;
    if (options.inherit_env) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        }
    }
    for (const auto& [name, value] : options.env) vars[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
    return entries;
}

// The result points into `strings`, so that vector must outlive it and stay unchanged. The closing
// null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// posix_spawn cannot ask for a death signal, so a program that must end with its test is
// started by fork and exec, with only async-signal-safe calls in between.
int fork_and_exec(pid_t& pid, const std::vector<FdStep>& steps, char* const argv[], char* const envp[]) {
    // Taken before the fork so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) return errno;
    // Success here means only that the fork worked. A failed open, dup2 or exec in the child shows
    // up later as exit status 127, not as a start error.
    if (pid > 0) return 0;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended before prctl took effect, and then no death signal would come.
    if (::getppid() != parent) ::_exit(127);
    for (const auto& step : steps) {
        if (!step.path.empty()) {
            const int fd = ::open(step.path.c_str(), step.flags, 0600);
            if (fd < 0) ::_exit(127);
            // open may return the target number itself when that number was free; closing it then
            // would take away the descriptor just set up.
            if (fd != step.target) {
                if (::dup2(fd, step.target) < 0) ::_exit(127);
                ::close(fd);
            }
        } else if (step.source == step.target) {
            ::fcntl(step.target, F_SETFD, 0);
        } else if (::dup2(step.source, step.target) < 0) {
            ::_exit(127);
        }
    }
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

// The steps run in the child in the order they were added. Unlike the fork path, the error number
// is the return value, so callers must not look at errno.
int spawn(pid_t& pid, const std::vector<FdStep>& steps, char* const argv[], char* const envp[]) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto& step : steps) {
        if (!step.path.empty()) {
            posix_spawn_file_actions_addopen(&actions, step.target, step.path.c_str(), step.flags, 0600);
        } else {
            // Onto itself, glibc clears close-on-exec, which is what passing it means.
            posix_spawn_file_actions_adddup2(&actions, step.source, step.target);
        }
    }
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// An exit code stays as it is and a signal turns negative: `exit 3` gives 3, while an end by
// SIGTERM (15) gives -15.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) : options_(std::move(options)) {
    // A program that stops reading its stdin early must not take the test down with SIGPIPE.
    static const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)sigpipe_ignored;
    // argv[0] is used below both as the path to execute, without a PATH search, and as the start
    // of the error text.
    if (options_.argv.empty()) {
        start_error_ = "no program to start";
        return;
    }

    // The destructor writes a byte here to wake the pump out of a poll that has no timeout.
    auto stop = make_pipe();
    if (!stop) {
        start_error_ = "pipe: " + std::string(std::strerror(errno));
        return;
    }
    stop_read_ = std::move(stop->read);
    stop_write_ = std::move(stop->write);

    std::vector<FdStep> steps;
    std::optional<Pipe> in, out, err;
    if (options_.input) {
        in = make_pipe();
        if (!in) {
            start_error_ = "pipe: " + std::string(std::strerror(errno));
            return;
        }
        steps.push_back({0, in->read.get(), {}, 0});
    } else {
        // Without input the program reads end-of-file at once instead of sharing the test's stdin.
        steps.push_back({0, -1, "/dev/null", O_RDONLY});
    }
    std::optional<Pipe>* pipes[2] = {&out, &err};
    const ChildOutput* outputs[2] = {&options_.out, &options_.err};
    for (int stream = 0; stream < 2; ++stream) {
        // Stream 0 is stdout, descriptor 1, and stream 1 is stderr, descriptor 2.
        const int target = stream + 1;
        switch (outputs[stream]->to) {
            case ChildOutput::To::Lines:
            case ChildOutput::To::ReaderGone:
                *pipes[stream] = make_pipe();
                if (!*pipes[stream]) {
                    start_error_ = "pipe: " + std::string(std::strerror(errno));
                    return;
                }
                steps.push_back({target, (*pipes[stream])->write.get(), {}, 0});
                break;
            case ChildOutput::To::File:
                steps.push_back({target, -1, outputs[stream]->file.string(), O_WRONLY | O_CREAT | O_TRUNC});
                break;
            case ChildOutput::To::Stdout:
                // For stderr this copies descriptor 1 after the stdout step has replaced it, so
                // both streams share one open pipe or file, and one file offset. Putting stderr's
                // step first would send it to the test's own stdout.
                steps.push_back({target, 1, {}, 0});
                break;
        }
    }
    // Pairs run from this process's descriptor to the number the program sees, after the three
    // standard streams are in place.
    for (const auto& [here, there] : options_.pass_fds) steps.push_back({there, here, {}, 0});

    // Named locals, since argp and envp point into their strings until the program is started.
    std::vector<std::string> args = options_.argv;
    std::vector<std::string> vars = environment(options_);
    const auto argp = pointers(args);
    const auto envp = pointers(vars);
    const int rc = options_.end_with_test ? fork_and_exec(pid_, steps, argp.data(), envp.data())
                                          : spawn(pid_, steps, argp.data(), envp.data());
    if (rc != 0) {
        // A pid that is not positive marks a program that never started; reaping, signalling and
        // stopping all check for it.
        pid_ = -1;
        start_error_ = options_.argv[0] + ": " + std::strerror(rc);
        return;
    }
    // Readable once the program has ended, so a wait with a deadline sleeps in poll instead of
    // asking waitpid over and over; nothing else reaps the PID, so it still names the program.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));

    // Only the program holds the ends it uses.
    if (in) in->read.reset();
    // If this process kept a write end, the pump would never see end-of-file on that pipe.
    if (out) out->write.reset();
    if (err) err->write.reset();
    // With the read end gone, the program's writes have no reader. The ignored SIGPIPE is
    // inherited through exec, so unless the program changes that, its writes fail with EPIPE
    // instead of killing it.
    if (options_.out.to == ChildOutput::To::ReaderGone) out.reset();
    if (options_.err.to == ChildOutput::To::ReaderGone) err.reset();
    // Closing the write end is all that empty input needs: the program sees end-of-file without
    // the pump.
    if (in && options_.input->empty()) in.reset();
    if (!in && !out && !err) return;

    // Set before the thread exists, so no lock is needed and the pump's later `true` cannot be
    // overwritten.
    closed_ = false;
    pump_ = std::thread([this, i = in ? std::move(in->write) : UniqueFd(), o = out ? std::move(out->read) : UniqueFd(),
                         e = err ? std::move(err->read) : UniqueFd()]() mutable {
        pump(std::move(i), std::move(o), std::move(e));
    });
}

// The program is stopped and reaped first, so the pump can usually finish by itself. The join is
// required because destroying a joinable std::thread ends the whole process.
ChildProcess::~ChildProcess() {
    (void)stop();
    if (pump_.joinable()) {
        // Something the program started may still hold its pipes; the thread stops regardless.
        (void)!::write(stop_write_.get(), "s", 1);
        pump_.join();
    }
}

// Feeds stdin and reads stdout and stderr in one loop, so that neither side waits on a full pipe.
void ChildProcess::pump(UniqueFd in, UniqueFd out, UniqueFd err) {
    // POLLOUT promises only some room. A blocking write of a large input could sleep here while
    // the program sleeps on a full stdout that only this thread empties.
    if (in) ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    const std::string input = options_.input.value_or("");
    UniqueFd* readers[2] = {&out, &err};
    while (in || out || err) {
        // poll skips negative descriptors, so a closed stream keeps its slot and the indexes below
        // stay fixed.
        pollfd fds[4] = {{out ? out.get() : -1, POLLIN, 0},
                         {err ? err.get() : -1, POLLIN, 0},
                         {in ? in.get() : -1, POLLOUT, 0},
                         {stop_read_.get(), POLLIN, 0}};
        if (::poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[3].revents != 0) break;
        for (int stream = 0; stream < 2; ++stream) {
            // A hang-up can arrive with bytes still in the pipe, so it leads to a read too; the
            // stream closes only when read returns 0 or fails.
            if (!*readers[stream] || !(fds[stream].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = ::read(readers[stream]->get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                readers[stream]->reset();
                continue;
            }
            {
                const std::lock_guard lock(mutex_);
                text_[stream].append(buffer, static_cast<std::size_t>(n));
            }
            changed_.notify_all();
        }
        if (in && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // Writes may be partial: if 65536 of 100000 bytes are taken, `written` is 65536 and
            // the next round offers the other 34464.
            const ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A program that closed its stdin takes no more: the rest is dropped.
            if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            // Closing the pipe is what tells the program that its input is complete.
            if (written >= input.size()) in.reset();
        }
    }
    {
        // Reached after end-of-file, a stop request or a poll failure alike. Changing the flag
        // under the lock keeps a waiter from missing it between its check and its sleep.
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

// Callers hold reap_mutex_. Returns whether the status is known; a status already stored is
// returned without another waitpid, since the PID may belong to another process by then.
bool ChildProcess::reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
        status_ = decode(status);
    } else if (r < 0 && errno == ECHILD) {
        status_ = -1;  // reaped elsewhere: nothing is left to wait for or to signal
    } else if (r < 0 && errno == EINTR && block) {
        return reap(true);
    }
    return status_.has_value();
}

// Tries to reap before looking at the clock, so a zero timeout still collects a program that has
// ended. An empty result means it is still running or never started. reap_mutex_ is held
// throughout, so a signal from another thread waits until this returns.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const std::lock_guard lock(reap_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false) && pid_ > 0) {
        const int left = sorvane_core::poll_timeout(deadline);
        if (left == 0) break;
        // The pidfd only reports the end; the next reap in the loop condition collects the status.
        pollfd ended{pidfd_.get(), POLLIN, 0};
        // Without a pidfd (a kernel before 5.3), or should poll fail, the wait falls back to
        // short naps.
        if (!pidfd_ || (::poll(&ended, 1, left) < 0 && errno != EINTR)) {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(10ms, std::chrono::milliseconds(left)));
        }
    }
    return status_;
}

// Blocks without a deadline; -1 stands for a program that never started or whose status was lost.
int ChildProcess::wait() {
    const std::lock_guard lock(reap_mutex_);
    reap(true);
    return status_.value_or(-1);
}

// An ended program keeps its PID until it is reaped, and reaping needs the same lock, so the
// number cannot pass to another process between the check and the kill.
bool ChildProcess::signal(int signal) {
    const std::lock_guard lock(reap_mutex_);
    return pid_ > 0 && !status_ && ::kill(pid_, signal) == 0;
}

// A program that has already ended keeps its own status, because the wait returns it whether or
// not the signal went out. SIGKILL cannot be caught or ignored, which is why the last wait has no
// deadline.
int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    signal(SIGTERM);
    if (const auto status = wait(grace)) return *status;
    signal(SIGKILL);
    return wait();
}

// File output is read afresh from disk on each call, while piped output is a copy of what the pump
// has gathered so far. Stderr sent to stdout returns the combined text.
std::string ChildProcess::text(int stream) const {
    const ChildOutput& output = stream == 0 ? options_.out : options_.err;
    if (output.to == ChildOutput::To::File) return read_file(output.file);
    if (output.to == ChildOutput::To::Stdout) return text(0);
    const std::lock_guard lock(mutex_);
    return text_[stream];
}

std::string ChildProcess::out() const { return text(0); }
std::string ChildProcess::err() const { return text(1); }

namespace {
// A last line without its newline is left out, as it may still be growing: `a\nb` gives only `a`.
std::vector<std::string> complete_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}
}  // namespace

std::vector<std::string> ChildProcess::lines(int stream) const { return complete_lines(text(stream)); }
std::vector<std::string> ChildProcess::out_lines() const { return lines(0); }
std::vector<std::string> ChildProcess::err_lines() const { return lines(1); }

// Looks at piped text alone, so output sent to a file never satisfies it. `ready` runs with mutex_
// held, which keeps the pump from appending meanwhile. The wait also ends when output closes,
// hence the second check of the condition.
bool ChildProcess::wait_for_lines(const OutputCheck& ready, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    const auto holds = [&] { return ready(complete_lines(text_[0]), complete_lines(text_[1])); };
    return changed_.wait_for(lock, timeout, [&] { return closed_ || holds(); }) && holds();
}

// Ending and finishing output are separate events: the pump may lag behind the exit, and a
// descendant may keep the pipe open. Call this before comparing complete output.
bool ChildProcess::wait_for_output_end(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

}  // namespace sorvane_test
