#pragma once
// The built sorvane-virtual-printer as a running test peer: started on 127.0.0.1 at a port the
// system picks (read from its first output line), its output lines collected as they come,
// raw jobs sent to it over TCP, and stopped by its PID when the object goes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sorvane_test {

class VirtualPrinterProcess {
public:
    // Starts `program` with "--listen 127.0.0.1:0 --out OUT" and `extra` arguments; nothing
    // when it did not say where it listens within ten seconds.
    static std::unique_ptr<VirtualPrinterProcess> start(const std::string& program, const std::filesystem::path& out,
                                                        const std::vector<std::string>& extra = {}) {
        std::unique_ptr<VirtualPrinterProcess> p(new VirtualPrinterProcess());
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) return nullptr;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--out", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&p->pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        if (rc != 0) {
            ::close(out_pipe[0]);
            ::close(err_pipe[0]);
            p->pid_ = -1;
            return nullptr;
        }
        p->reader_ = std::thread([raw = p.get(), o = out_pipe[0], e = err_pipe[0]] { raw->read_output(o, e); });
        if (!p->wait_for_out_lines(1, std::chrono::seconds(10))) return nullptr;
        const std::string first = p->out_lines().at(0);
        const auto colon = first.rfind(':');
        if (!first.starts_with("Listening on 127.0.0.1:") || colon == std::string::npos) return nullptr;
        p->port_ = static_cast<std::uint16_t>(std::stoul(first.substr(colon + 1)));
        return p;
    }

    ~VirtualPrinterProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    VirtualPrinterProcess(const VirtualPrinterProcess&) = delete;
    VirtualPrinterProcess& operator=(const VirtualPrinterProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::string device_uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }

    // Stops the printer by SIGTERM and returns its exit status (-signal when killed). A printer
    // still running `timeout` later is killed (-SIGKILL), so a stop that hangs fails the test
    // instead of holding it up.
    int stop(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        int status = 0;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        pid_t done = 0;
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    std::vector<std::string> out_lines() const {
        std::lock_guard lock(mutex_);
        return out_lines_;
    }
    std::vector<std::string> err_lines() const {
        std::lock_guard lock(mutex_);
        return err_lines_;
    }
    bool wait_for_out_lines(std::size_t n, std::chrono::seconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return out_lines_.size() >= n || closed_; }) &&
               out_lines_.size() >= n;
    }
    bool wait_for_err_lines(std::size_t n, std::chrono::seconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return err_lines_.size() >= n || closed_; }) &&
               err_lines_.size() >= n;
    }

    // Waits until `ready` holds for the output and error lines seen so far.
    bool wait_until(const std::function<bool(const std::vector<std::string>& out, const std::vector<std::string>& err)>& ready,
                    std::chrono::seconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ready(out_lines_, err_lines_) || closed_; }) &&
               ready(out_lines_, err_lines_);
    }
    // Waits for an output line equal to `line`.
    bool wait_for_out_line(const std::string& line, std::chrono::seconds timeout) const {
        return wait_until([&](const auto& out, const auto&) { return std::find(out.begin(), out.end(), line) != out.end(); },
                          timeout);
    }

    // A connection to the printer that the caller keeps and closes; -1 when it cannot connect.
    int connect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    // One connection: connects to the printer, sends `bytes`, and ends the connection: closed
    // in order, or cut with a reset when `cut` is set. Reads replies until the printer has
    // sent `reply_bytes` bytes (or closes). Returns the reply.
    std::string send(const std::string& bytes, bool cut = false, std::size_t reply_bytes = 0) const {
        std::string reply;
        const int fd = connect();
        if (fd < 0) return reply;
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        while (reply.size() < reply_bytes) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) <= 0) break;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
        if (cut) {
            // The printer reads what came before the reset, which would otherwise drop it.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(fd);
        return reply;
    }

private:
    VirtualPrinterProcess() = default;

    void read_output(int out_fd, int err_fd) {
        std::string partial[2];
        int fds[2] = {out_fd, err_fd};
        while (fds[0] >= 0 || fds[1] >= 0) {
            pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const ssize_t n = ::read(fds[i], buf, sizeof buf);
                if (n <= 0) {
                    ::close(fds[i]);
                    fds[i] = -1;
                    continue;
                }
                partial[i].append(buf, static_cast<std::size_t>(n));
                std::lock_guard lock(mutex_);
                for (auto nl = partial[i].find('\n'); nl != std::string::npos; nl = partial[i].find('\n')) {
                    (i == 0 ? out_lines_ : err_lines_).push_back(partial[i].substr(0, nl));
                    partial[i].erase(0, nl + 1);
                }
                changed_.notify_all();
            }
        }
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> out_lines_, err_lines_;
    bool closed_ = false;
};

}  // namespace sorvane_test
