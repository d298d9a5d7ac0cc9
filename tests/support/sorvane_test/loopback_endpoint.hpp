#pragma once
// TCP endpoints on 127.0.0.1 in the three states a connection to a printer tells apart.
// Nothing here connects anywhere but 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sorvane_test {

class LoopbackEndpoint {
public:
    enum class State {
        Listening,  // the kernel completes connections; nobody accepts, which is enough
        Refusing,   // bound but not listening: connections are refused, and no one else can
                    // take the port meanwhile
        Stalled,    // listening with a full backlog: new connections get no answer at all
    };

    explicit LoopbackEndpoint(State state) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        socklen_t length = sizeof addr;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return;
        port_ = ntohs(addr.sin_port);
        if (state == State::Refusing) {
            ok_ = true;
            return;
        }
        if (::listen(fd_, state == State::Stalled ? 0 : 16) != 0) return;
        ok_ = state == State::Listening || fill_backlog(addr);
    }
    LoopbackEndpoint(const LoopbackEndpoint&) = delete;
    LoopbackEndpoint& operator=(const LoopbackEndpoint&) = delete;
    ~LoopbackEndpoint() {
        for (const int fd : held_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }

    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    // Connects until one connection stays unanswered: from then on the kernel drops every new
    // connection request to this port, so a connect only ends by its own time-out.
    bool fill_backlog(const sockaddr_in& addr) {
        for (int i = 0; i < 64; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            held_.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) continue;
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 300) == 0) return true;
        }
        return false;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    bool ok_ = false;
    std::vector<int> held_;
};

}  // namespace sorvane_test
