/*
 * Runs one request in a child process and turns whatever comes back, even nothing, into a JSON
 * result or a message. Worker::run sends the encoded request over a socket pair, reads until the
 * other end closes, waits for the child and hands the bytes and its wait status to decode_reply.
 * The encode and decode functions are two halves of one exchange, so a change of keys or framing
 * on one side needs the same on the other. run() and stop() share stopped_ and running_ across
 * threads, under mutex_.
 */
#include "worker.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sorvane/files.hpp"

// Handed to posix_spawn, so the worker starts with the window's own environment.
extern char** environ;

namespace sorvane_desk_shell {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A preview is a few megabytes of PNG as base64; far more than that is no answer of ours.
constexpr std::size_t MAX_REPLY_BYTES = std::size_t{512} << 20;

// Expects the status of a child that has ended. On Linux a raw 9 reads "killed by signal 9" and
// 256 reads "exit status 1".
std::string how_it_ended(int wait_status) {
    if (WIFSIGNALED(wait_status)) return "killed by signal " + std::to_string(WTERMSIG(wait_status));
    return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

// The whole request, then the end of it: the worker reads to the end before it starts. No
// SIGPIPE when the worker is already gone (it may have hit its memory cap reading).
bool send_all(int fd, std::string_view bytes) {
    // A stream socket may take only part of the bytes, so the view shrinks by what was sent until
    // nothing is left.
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    // Closes the writing direction only: the worker sees end of input while the answer can still
    // come back on the same socket.
    return ::shutdown(fd, SHUT_WR) == 0;
}

}  // namespace

std::string encode_request(const WorkerRequest& request) {
    ordered_json text = ordered_json::object();
    text["command"] = request.command;
    text["args"] = request.args;
    text["executable"] = request.executable.string();
    text["chosen"] = request.chosen ? ordered_json(request.chosen->string()) : ordered_json(nullptr);
    // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
    // throw here.
    return text.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<WorkerRequest, std::string> decode_request(std::string_view text) {
    // Parsing with exceptions off gives a discarded value for bad JSON, which the is_object() test
    // below turns into the error.
    const json parsed = json::parse(text, nullptr, false);
    const auto string_member = [&](const char* name) -> const json* {
        const auto found = parsed.find(name);
        return found != parsed.end() && found->is_string() ? &*found : nullptr;
    };
    // The order matters: is_object() and contains() come before the const operator[], which must
    // not be given a missing key. "args" may hold any JSON value, and "chosen" must be present
    // even when null.
    if (!parsed.is_object() || !string_member("command") || !string_member("executable") || !parsed.contains("args") ||
        !parsed.contains("chosen") || !(parsed["chosen"].is_null() || parsed["chosen"].is_string())) {
        return std::unexpected(std::string("The document worker received a malformed request."));
    }
    WorkerRequest request;
    request.command = parsed["command"].get<std::string>();
    request.args = parsed["args"];
    request.executable = parsed["executable"].get<std::string>();
    if (parsed["chosen"].is_string()) request.chosen = parsed["chosen"].get<std::string>();
    return request;
}

std::string encode_reply(const std::expected<ordered_json, std::string>& answer) {
    ordered_json reply = ordered_json::object();
    if (answer) {
        reply["ok"] = true;
        reply["result"] = *answer;
    } else {
        reply["error"] = answer.error();
        reply["ok"] = false;
    }
    // The body is built first because its length leads the frame: {"error":"x","ok":false} is 24
    // bytes, so the frame is 28.
    const std::string body = reply.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string framed(4, '\0');
    const auto length = static_cast<std::uint32_t>(body.size());
    std::memcpy(framed.data(), &length, 4);
    return framed + body;
}

std::expected<ordered_json, std::string> decode_reply(std::string_view bytes, int wait_status) {
    const std::string no_answer = "The document worker ended without an answer (" + how_it_ended(wait_status) + ").";
    std::uint32_t length = 0;
    if (bytes.size() < 4) return std::unexpected(no_answer);
    std::memcpy(&length, bytes.data(), 4);
    // Rejects both a cut-off body and extra bytes after it. The length is widened before 4 is
    // added, so on a 64-bit system a huge value cannot wrap round to a small one.
    if (bytes.size() != 4 + std::size_t{length}) return std::unexpected(no_answer);
    const ordered_json reply = ordered_json::parse(bytes.substr(4), nullptr, false);
    if (!reply.is_object()) return std::unexpected(no_answer);
    const auto error = reply.find("error");
    // A string under "error" decides the outcome before "ok" is looked at. Without one, the reply
    // counts only if "ok" is true and "result" is present, though that may be null.
    if (error != reply.end() && error->is_string()) return std::unexpected(error->get<std::string>());
    const auto ok = reply.find("ok");
    const auto result = reply.find("result");
    if (ok == reply.end() || *ok != true || result == reply.end()) return std::unexpected(no_answer);
    return *result;
}

std::expected<ordered_json, std::string> Worker::run(const WorkerRequest& request) {
    int ends[2];
    // Close-on-exec keeps both original descriptors out of the child; the copies made by adddup2
    // do not carry the flag and survive as its standard input and output.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return std::unexpected("Cannot start the document worker: " + std::string(std::strerror(errno)) + ".");
    }
    sorvane_core::UniqueFd mine(ends[0]);
    sorvane_core::UniqueFd theirs(ends[1]);
    pid_t pid = -1;
    {
        // The stopped_ test, the spawn and the store to running_ share one lock, so stop() either
        // prevents the child or finds its pid.
        const std::lock_guard lock(mutex_);
        if (stopped_) return std::unexpected(std::string("The window is closing."));
        // Its standard input and output are the socket; standard error is the window's.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDOUT_FILENO);
        std::string program = program_.string();
        char* argv[] = {program.data(), nullptr};
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, hence strerror(spawned) and not errno.
        if (spawned != 0) {
            return std::unexpected("Cannot start " + program + ": " + std::string(std::strerror(spawned)) + ".");
        }
        running_ = pid;
    }
    // While this process held the child's end open, the read below would never reach end of file.
    theirs.reset();
    const bool sent = send_all(mine.get(), encode_request(request));
    // An answer cut short by the worker's end is no answer: decode_reply says how it ended.
    std::expected<std::string, int> reply = std::unexpected(EPIPE);
    if (sent) reply = sorvane_core::read_all(mine.get(), MAX_REPLY_BYTES);
    // Closed before the wait, so a worker still writing after a failed or over-limit read gets an
    // error instead of blocking for ever.
    mine.reset();
    // Waited for without reaping first, so stop() never signals a number the system has
    // handed on to another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        // The child has ended but is not yet reaped, so its pid is still reserved while running_
        // is cleared.
        const std::lock_guard lock(mutex_);
        running_ = -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A failed send or read passes an empty view, which decode_reply answers with the way the
    // child ended.
    return decode_reply(reply ? std::string_view(*reply) : std::string_view(), status);
}

// Nothing in the class clears stopped_, so later calls to run() are refused. The test on running_
// matters because kill() with -1 would signal every process it may reach.
void Worker::stop() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    // SIGTERM: the worker removes its temporary files, then ends as the signal says.
    if (running_ > 0) ::kill(running_, SIGTERM);
}

std::filesystem::path installed_worker() {
    Dl_info info{};
    std::filesystem::path code;
    // Looks up which loaded file holds this very function, so a shared module finds the worker in
    // its own folder. A name that is not absolute would depend on the working directory, so the
    // running program's path is used instead.
    if (::dladdr(reinterpret_cast<void*>(&installed_worker), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/') {
        code = info.dli_fname;
    } else {
        std::error_code ec;
        code = std::filesystem::read_symlink("/proc/self/exe", ec);
    }
    return code.parent_path() / WORKER_PROGRAM;
}

}  // namespace sorvane_desk_shell
