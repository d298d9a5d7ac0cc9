#pragma once
// The document worker: each command the page calls runs in a child process of its own
// (sorvane-desk-worker), under the bounds the browser host runs under: a memory cap and a time
// per rendered page. A document that renders for hours or takes all memory costs that child,
// never the window. This part has no GTK, so it is tested on its own.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane_desk_shell {

// The worker program's file name, beside the window's code.
inline constexpr std::string_view WORKER_PROGRAM = "sorvane-desk-worker";

// One command for the worker: what the page asked, and what the window lends it.
struct WorkerRequest {
    std::string command;
    nlohmann::json args;
    std::filesystem::path executable;            // the running sorvane-desk, for the browser host's files
    std::optional<std::filesystem::path> chosen;  // choose_pdf: the file picked in the window's dialog
    friend bool operator==(const WorkerRequest&, const WorkerRequest&) = default;
};

// The request as the worker reads it on standard input: one JSON text.
[[nodiscard]] std::string encode_request(const WorkerRequest& request);
// The error is the message the page receives.
[[nodiscard]] std::expected<WorkerRequest, std::string> decode_request(std::string_view text);

// The worker's one answer, framed as the browser host frames its replies (a 4-byte length in
// the machine's order, then JSON): {"ok":true,"result":...} or {"error":"...","ok":false}.
// The same frame is what the worker's page-time and out-of-memory guards write when they end
// it, so a render given up and a command answered read alike.
[[nodiscard]] std::string encode_reply(const std::expected<nlohmann::ordered_json, std::string>& answer);
// What the worker wrote before it ended with `wait_status` (waitpid's): its answer, or the
// message saying how it ended without one.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> decode_reply(std::string_view bytes,
                                                                              int wait_status);

// Runs requests in worker processes, one child per request. run() blocks the calling thread;
// stop() may come from any other.
class Worker {
public:
    explicit Worker(std::filesystem::path program) : program_(std::move(program)) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    [[nodiscard]] std::expected<nlohmann::ordered_json, std::string> run(const WorkerRequest& request);
    // Ends the child that runs now (its answer says the window closed) and refuses new ones.
    void stop();

private:
    std::filesystem::path program_;
    std::mutex mutex_;
    pid_t running_ = -1;  // guarded by mutex_
    bool stopped_ = false;
};

// sorvane-desk-worker beside the window's code: the module in the build tree and in the
// installed layout, else the program the window is linked into.
[[nodiscard]] std::filesystem::path installed_worker();

}  // namespace sorvane_desk_shell
