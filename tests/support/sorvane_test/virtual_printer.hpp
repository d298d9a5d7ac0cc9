#pragma once
// The built sorvane-virtual-printer as a running test peer: started on 127.0.0.1 at a port the
// system picks (read from its first output line), its output lines collected as they come,
// raw jobs sent to it over TCP, and stopped by its PID when the object goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sorvane_test/child_process.hpp"

namespace sorvane_test {

class VirtualPrinterProcess {
public:
    // Starts `program` with "--listen 127.0.0.1:0 --out OUT" and `extra` arguments; nothing
    // when it did not say where it listens within ten seconds.
    static std::unique_ptr<VirtualPrinterProcess> start(const std::string& program, const std::filesystem::path& out,
                                                        const std::vector<std::string>& extra = {}) {
        std::unique_ptr<VirtualPrinterProcess> p(new VirtualPrinterProcess());
        ChildOptions options;
        options.argv = {program, "--listen", "127.0.0.1:0", "--out", out.string()};
        options.argv.insert(options.argv.end(), extra.begin(), extra.end());
        p->child_ = std::make_unique<ChildProcess>(std::move(options));
        if (!p->child_->started() || !p->wait_for_out_lines(1, std::chrono::seconds(10))) return nullptr;
        const std::string first = p->out_lines().at(0);
        const auto colon = first.rfind(':');
        if (!first.starts_with("Listening on 127.0.0.1:") || colon == std::string::npos) return nullptr;
        p->port_ = static_cast<std::uint16_t>(std::stoul(first.substr(colon + 1)));
        return p;
    }

    VirtualPrinterProcess(const VirtualPrinterProcess&) = delete;
    VirtualPrinterProcess& operator=(const VirtualPrinterProcess&) = delete;

    std::uint16_t port() const { return port_; }
    std::string device_uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }

    // Stops the printer by SIGTERM and returns its exit status (-signal when killed), once its
    // output is read to the end. A printer still running `timeout` later is killed (-SIGKILL),
    // so a stop that hangs fails the test instead of holding it up.
    int stop(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const int status = child_->stop(timeout);
        (void)child_->wait_for_output_end(timeout);
        return status;
    }

    std::vector<std::string> out_lines() const { return child_->out_lines(); }
    std::vector<std::string> err_lines() const { return child_->err_lines(); }
    bool wait_for_out_lines(std::size_t n, std::chrono::seconds timeout) const {
        return wait_until([&](const auto& out, const auto&) { return out.size() >= n; }, timeout);
    }
    bool wait_for_err_lines(std::size_t n, std::chrono::seconds timeout) const {
        return wait_until([&](const auto&, const auto& err) { return err.size() >= n; }, timeout);
    }

    // Waits until `ready` holds for the output and error lines seen so far.
    bool wait_until(const ChildProcess::OutputCheck& ready, std::chrono::seconds timeout) const {
        return child_->wait_for_lines(ready, timeout);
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

    std::unique_ptr<ChildProcess> child_;
    std::uint16_t port_ = 0;
};

}  // namespace sorvane_test
