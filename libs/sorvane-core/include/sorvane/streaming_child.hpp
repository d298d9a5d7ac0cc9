#pragma once
// A program whose output its parent forwards as it comes (the printer application's converter:
// labels to the printer while the next page renders). Argv only, never a shell; standard
// input from a descriptor the parent names (or /dev/null); standard output read piece by
// piece; standard error kept (its last 64 KiB) for the parent to read the program's answer
// from. Safe to start from a multi-threaded process: posix_spawn, every descriptor made here
// close-on-exec, and the program gets no descriptor of its parent but its three standard ones.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/files.hpp"

namespace sorvane_core {

class StreamingChild {
public:
    // How the program ended.
    struct Ended {
        int exit_status = -1;  // its exit status, or -1 when a signal ended it
        int signal = 0;        // the signal that ended it, or 0
        std::string err;       // what it wrote on standard error (the last 64 KiB)
        bool succeeded() const { return exit_status == 0; }
    };

    // Starts `program` (run as named, no PATH search) with `argv` (argv[0] first) and the
    // parent's environment; its standard input is `stdin_fd` (-1: /dev/null). The error is an
    // errno value.
    [[nodiscard]] static std::expected<StreamingChild, int> start(const std::filesystem::path& program,
                                                                  const std::vector<std::string>& argv,
                                                                  int stdin_fd = -1);
    StreamingChild(StreamingChild&& other) noexcept;
    StreamingChild& operator=(StreamingChild&&) = delete;
    StreamingChild(const StreamingChild&) = delete;
    StreamingChild& operator=(const StreamingChild&) = delete;
    // A program still running is stopped (stop()) and reaped: none outlives its object.
    ~StreamingChild();

    pid_t pid() const { return pid_; }

    // The next piece of standard output as soon as there is one. Empty once the output has
    // ended, or once `cancelled` says so: it is asked before each wait and at least every
    // `tick` while nothing arrives. The error is an errno value.
    [[nodiscard]] std::expected<std::string, int> read_some(const std::function<bool()>& cancelled,
                                                            std::chrono::milliseconds tick = std::chrono::milliseconds(100));
    // Whether the last read_some ended because `cancelled` said so.
    bool was_cancelled() const { return cancelled_; }

    // Waits for the program's end once its output has ended (the rest of standard error read
    // meanwhile); `cancelled` is asked every `tick`, and a yes stops it as stop() does.
    Ended wait(const std::function<bool()>& cancelled,
               std::chrono::milliseconds tick = std::chrono::milliseconds(100));
    // SIGTERM (the program removes its temporary files and ends), then SIGKILL when it still
    // runs `grace` later; then reaped.
    Ended stop(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

    // The text after "ERROR: " of the last such line in `err`; empty when there is none.
    static std::string last_error_line(std::string_view err);

private:
    StreamingChild(pid_t pid, UniqueFd out, UniqueFd err);
    // Reads what standard error holds now; false once it has ended.
    bool drain_err();
    // Reaps the program when it has ended (or, with `block`, once it ends); true when reaped.
    bool reap(bool block);
    // Reaps the program if it ends within `milliseconds`; true when reaped.
    bool await_exit(int milliseconds);
    Ended ended();

    pid_t pid_ = -1;
    UniqueFd out_;
    UniqueFd err_;
    UniqueFd exited_;  // readable once the program has ended (a pidfd; none before Linux 5.3)
    std::string err_text_;
    int status_ = 0;
    bool reaped_ = false;
    bool cancelled_ = false;
};

}  // namespace sorvane_core
