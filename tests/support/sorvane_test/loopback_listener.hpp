#pragma once
// A peer on 127.0.0.1 at a port the system picks, for whatever reads a printer's port: on each
// connection it answers with fixed bytes (at once, or once a trigger has come), or says
// nothing, and reads what comes until the peer hangs up. Connections are served one at a
// time, as a printer's raw port serves them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "sorvane/files.hpp"

namespace sorvane_test {

// What the listener does on each connection.
struct LoopbackReply {
    std::string trigger;    // read until these bytes have come; empty: answer at once
    std::string bytes;      // then send these; empty: say nothing
    std::size_t piece = 0;  // in pieces of this many bytes, as a printer's answer comes in segments; 0: whole

    static LoopbackReply silence() { return {}; }
    static LoopbackReply at_once(std::string bytes) { return {{}, std::move(bytes), 0}; }
    static LoopbackReply after(std::string trigger, std::string bytes, std::size_t piece = 0) {
        return {std::move(trigger), std::move(bytes), piece};
    }
};

class LoopbackListener {
public:
    explicit LoopbackListener(LoopbackReply reply = LoopbackReply::silence()) : reply_(std::move(reply)) {
        listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int stop[2];
        if (!listen_ || ::pipe2(stop, O_CLOEXEC) != 0) return;
        stop_read_.reset(stop[0]);
        stop_write_.reset(stop[1]);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_.get(), 8) != 0 ||
            ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackListener() {
        if (thread_.joinable()) {
            (void)!::write(stop_write_.get(), "s", 1);
            thread_.join();
        }
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }  // "127.0.0.1:PORT"
    std::string device_uri() const { return "socket://" + address(); }

    // Every byte read so far, of every connection in turn. What came up to the trigger is
    // here before the answer goes out.
    std::string received() const {
        const std::lock_guard lock(mutex_);
        return received_;
    }

    // Waits until `bytes` bytes have come in all; false when the timeout passes first.
    bool wait_for_bytes(std::size_t bytes, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return received_changed_.wait_for(lock, timeout, [&] { return received_.size() >= bytes; });
    }

private:
    // Waits for `fd` to be readable; false once the listener is stopping.
    bool readable(int fd) const {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            return fds[1].revents == 0;
        }
    }

    // One read of the connection into received_; false when the peer has hung up.
    bool take(int fd, std::string& connection) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        connection.append(buffer, static_cast<std::size_t>(n));
        {
            const std::lock_guard lock(mutex_);
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        received_changed_.notify_all();
        return true;
    }

    void serve() {
        while (readable(listen_.get())) {
            const sorvane_core::UniqueFd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            std::string connection;
            bool open = true;
            while (open && connection.find(reply_.trigger) == std::string::npos) {
                if (!readable(client.get())) return;
                open = take(client.get(), connection);
            }
            const std::size_t piece = reply_.piece == 0 ? std::max<std::size_t>(reply_.bytes.size(), 1) : reply_.piece;
            for (std::size_t at = 0; open && at < reply_.bytes.size(); at += piece) {
                const std::size_t size = std::min(piece, reply_.bytes.size() - at);
                (void)!::send(client.get(), reply_.bytes.data() + at, size, MSG_NOSIGNAL);
            }
            while (open) {
                if (!readable(client.get())) return;
                open = take(client.get(), connection);
            }
        }
    }

    LoopbackReply reply_;
    sorvane_core::UniqueFd listen_, stop_read_, stop_write_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable received_changed_;
    std::string received_;
    std::thread thread_;
};

}  // namespace sorvane_test
