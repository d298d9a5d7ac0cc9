#pragma once
// A program the test starts and owns: its arguments and environment, its stdin, where its
// output goes, and its end. Output sent to pipes is read by a thread as it comes, so a test
// can wait on a line while the program runs; output sent to files is read back from them.
// The object ends the program by its PID (SIGTERM, then SIGKILL after a grace) and reaps it,
// so no test leaves a process behind, even when an assertion returns early.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sorvane/files.hpp"

namespace sorvane_test {

// Where one of the program's output streams goes.
struct ChildOutput {
    enum class To {
        Lines,       // a pipe read by the owner's thread (text(), lines(), waits)
        File,        // `file`, created or emptied, so the test reads it while the program runs
        ReaderGone,  // a pipe whose reading end is closed before the program writes anything
        Stdout,      // stderr only: the very file or pipe stdout goes to, in one order
    };
    To to = To::Lines;
    std::filesystem::path file;

    static ChildOutput lines() { return {}; }
    static ChildOutput to_file(std::filesystem::path path) { return {To::File, std::move(path)}; }
    static ChildOutput reader_gone() { return {To::ReaderGone, {}}; }
    static ChildOutput same_as_stdout() { return {To::Stdout, {}}; }
};

struct ChildOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path (no PATH search)
    // Set over the inherited environment, or, when `inherit_env` is false, the whole of it.
    std::map<std::string, std::string> env;
    bool inherit_env = true;
    // Written to stdin, which then ends; without it stdin is /dev/null.
    std::optional<std::string> input;
    ChildOutput out;
    ChildOutput err;
    // Descriptors of this process the program gets as well: {here, number in the program}.
    std::vector<std::pair<int, int>> pass_fds;
    // The kernel sends SIGTERM to the program when the thread that started it ends, so a
    // long-running server (cupsd) never outlives a test that died without its tear-down.
    bool end_with_test = false;
};

class ChildProcess {
public:
    explicit ChildProcess(ChildOptions options);
    ~ChildProcess();  // stop(), then the output thread ends
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Why the program could not be started; empty when it was.
    const std::string& start_error() const { return start_error_; }
    pid_t pid() const { return pid_; }

    // The exit status (or -signal) once the program has ended within `timeout`; nothing while
    // it still runs. A program that ended is reaped, so its PID is never signalled again.
    [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds timeout);
    // The exit status (or -signal), however long the program takes.
    int wait();
    // Sends `signal` to the program while it has not been reaped; false otherwise.
    bool signal(int signal);
    // SIGTERM, and SIGKILL when the program still runs `grace` later; its status (or -signal).
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

    // What the program wrote so far: the pipe's bytes, or the file's.
    std::string out() const;
    std::string err() const;
    // The complete lines (without their '\n') written so far to a Lines stream.
    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;

    using OutputCheck = std::function<bool(const std::vector<std::string>& out, const std::vector<std::string>& err)>;
    // Waits until `ready` holds for the complete lines seen so far; false when it does not
    // within `timeout`, or when the program closed its output without it holding.
    [[nodiscard]] bool wait_for_lines(const OutputCheck& ready, std::chrono::milliseconds timeout) const;
    // Waits until every pipe has been read to its end (the program and anything it started
    // with them have closed them); false on time-out.
    [[nodiscard]] bool wait_for_output_end(std::chrono::milliseconds timeout) const;

private:
    void pump(sorvane_core::UniqueFd in, sorvane_core::UniqueFd out, sorvane_core::UniqueFd err);
    std::string text(int stream) const;
    std::vector<std::string> lines(int stream) const;
    bool reap(bool block);

    ChildOptions options_;
    pid_t pid_ = -1;
    std::string start_error_;
    std::optional<int> status_;
    sorvane_core::UniqueFd pidfd_;
    std::mutex reap_mutex_;

    sorvane_core::UniqueFd stop_read_, stop_write_;
    std::thread pump_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_[2];
    bool closed_ = true;  // until the thread reads a pipe
};

}  // namespace sorvane_test
