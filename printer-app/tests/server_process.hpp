#pragma once
// The printer application's server as its end-to-end tests start it: on a free loopback port,
// or alone in a private network namespace whose loopback also carries a documentation address,
// where a client run "inside" stands for another machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sorvane/files.hpp"
#include "sorvane_test/child_process.hpp"

namespace printer_app_test {

// A port nothing listens on now, for the server to take.
inline std::uint16_t free_port() {
    const sorvane_core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// Starts `argv` (the server, or a command that ends in running it) for the length of the test
// and waits until the server takes requests; null when it does not.
inline std::unique_ptr<sorvane_test::ChildProcess> start_server(std::vector<std::string> argv) {
    sorvane_test::ChildOptions options;
    options.argv = std::move(argv);
    options.end_with_test = true;
    auto server = std::make_unique<sorvane_test::ChildProcess>(std::move(options));
    if (!server->started()) return server;
    const bool ready = server->wait_for_lines(
        [](const auto&, const auto& err) {
            return std::ranges::any_of(err, [](const auto& l) { return l.find("Starting system.") != std::string::npos; });
        },
        std::chrono::seconds(30));
    return ready ? std::move(server) : nullptr;
}

// `argv` run in a new network namespace of its own, whose loopback is up and also carries
// `address`.
inline std::vector<std::string> in_private_network(const std::string& address, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
                               "/usr/sbin/ip link set lo up && /usr/sbin/ip addr add " + address +
                                   "/32 dev lo && exec \"$0\" \"$@\""});
    return argv;
}

// `argv` run in the network of process `pid`.
inline std::vector<std::string> in_network_of(int pid, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(pid) + "/ns/net", "--"});
    return argv;
}

}  // namespace printer_app_test
