#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <tuple>

#include "cups_internal.hpp"
#include "sorvane/cups.hpp"
#include "sorvane/files.hpp"
#include "sorvane/text.hpp"
#include "text.hpp"

namespace sorvane_cups {
namespace {

using namespace std::chrono_literals;

constexpr auto probe_timeout = 1000ms;

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    for (const auto needle : needles) {
        if (haystack.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

std::string remove_all(std::string text, std::string_view needle) {
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
        out.append(text, from, at - from);
        from = at + needle.size();
    }
    out.append(text, from);
    return out;
}

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

namespace detail {

// Splits "host:port" and "[v6-host]:port"; the port must be a decimal number up to 65535.
std::expected<std::pair<std::string, std::string>, std::string> split_target(std::string_view target) {
    std::string_view host;
    std::string_view port;
    if (!target.empty() && target.front() == '[') {
        const auto close = target.find(']');
        if (close == std::string_view::npos || target.substr(close + 1, 1) != ":") {
            return std::unexpected("invalid socket address");
        }
        host = target.substr(1, close - 1);
        port = target.substr(close + 2);
    } else {
        const auto colon = target.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
        // A bare IPv6 address cannot be told apart from its port; URIs bracket it.
        if (host.find(':') != std::string_view::npos) return std::unexpected("invalid socket address");
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
        return std::unexpected("invalid port value");
    }
    return std::pair{std::string(host), std::string(port)};
}


std::optional<std::string> network_probe_target(std::string_view device) {
    const std::string lowered = sorvane_core::ascii_lower(device);
    bool network = false;
    for (const std::string_view scheme : {"socket://", "ipp://", "ipps://", "lpd://"}) {
        if (lowered.starts_with(scheme)) network = true;
    }
    if (!network) return std::nullopt;
    std::string_view rest = device.substr(device.find("://") + 3);
    rest = rest.substr(0, rest.find("://"));
    std::string target(rest.substr(0, rest.find('/')));
    // Raw-socket printers (Zebra included) listen on 9100; IPP and LPD URIs without a port are
    // probed there too, which is what the queue most likely prints through.
    if (target.find(':') == std::string::npos) target += ":9100";
    return target;
}

std::expected<sorvane_core::UniqueFd, std::string> connect_socket(const SocketAddress& address,
                                                                 std::chrono::milliseconds timeout) {
    sorvane_core::UniqueFd sock(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return std::unexpected(system_error_text(errno));
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
        return sock;
    }
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(system_error_text(errno));

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::unexpected(system_error_text(ETIMEDOUT));
        pollfd pfd{sock.get(), POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error_text(errno));
        }
        if (ready == 0) return std::unexpected(system_error_text(ETIMEDOUT));
        break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return std::unexpected(system_error_text(error));
    return sock;
}

std::expected<void, std::string> connect_with_timeout(const SocketAddress& address,
                                                      std::chrono::milliseconds timeout) {
    auto sock = connect_socket(address, timeout);
    if (!sock) return std::unexpected(sock.error());
    return {};
}

std::optional<std::string> raw_socket_target(std::string_view device) {
    if (!sorvane_core::ascii_lower(device).starts_with("socket://")) return std::nullopt;
    return network_probe_target(device);
}

NetworkProbe probe_network(std::string_view target, std::chrono::milliseconds timeout, bool ask_printer_too) {
    const auto started = std::chrono::steady_clock::now();
    auto address = resolve_socket(target);
    if (!address) return {"not_connected", address.error().message(), std::nullopt};
    auto connected = connect_socket(*address, timeout);
    if (!connected) {
        return {"not_connected",
                CupsError(CupsError::NetworkConnectFailed{std::string(target), connected.error()}).message(),
                std::nullopt};
    }
    NetworkProbe probe{"connected", "Reached " + std::string(target) + ".", std::nullopt};
    if (ask_printer_too) {
        auto report = ask_printer(connected->get(), std::max(started + printer_report_deadline,
                                                             std::chrono::steady_clock::now() + 200ms));
        // A printer that does not answer leaves the check as it was without asking.
        if (report.answered) {
            if (report.has_error()) probe.detail = "The printer reports: " + report.text_en() + ".";
            probe.report = std::move(report);
        }
    }
    return probe;
}

}  // namespace detail

CupsResult<SocketAddress> resolve_socket(std::string_view target) {
    const auto failed = [&](std::string details) {
        return std::unexpected(CupsError(CupsError::NetworkConnectFailed{std::string(target), std::move(details)}));
    };
    auto parts = detail::split_target(target);
    if (!parts) return failed(parts.error());

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    const int rc = ::getaddrinfo(parts->first.c_str(), parts->second.c_str(), &hints, &raw);
    if (rc != 0) {
        return failed(rc == EAI_SYSTEM ? detail::system_error_text(errno) : std::string(::gai_strerror(rc)));
    }
    const std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    if (list == nullptr || list->ai_addr == nullptr || list->ai_addrlen > sizeof(sockaddr_storage)) {
        return failed("No socket addresses resolved.");
    }
    SocketAddress address;
    std::memcpy(&address.storage, list->ai_addr, list->ai_addrlen);
    address.length = list->ai_addrlen;
    return address;
}

std::pair<std::string, std::string> status_connection_state(std::string_view status) {
    // "offline-report" is a routine CUPS state reason; alone it must not make a printer look
    // offline.
    const std::string words = remove_all(sorvane_core::ascii_lower(status), "offline-report");
    // Not-reachable words first: a text that holds both kinds counts as not connected.
    if (contains_any(words, {"unable to connect", "unable to locate", "not connected", "offline",
                             "waiting for printer to become available", "printer is unreachable",
                             "could not connect", "无法连接", "脱机", "离线"})) {
        return {"not_connected", "The printer queue reports that the printer is not currently reachable."};
    }
    if (contains_any(words, {" is idle.", "printing", "ready", "空闲", "闲置", "正在打印", "就绪",
                             "启用时间", "alerts: none", "警报：none", "警告：none"})) {
        return {"connected", "The printer queue reports that the printer is available."};
    }
    return {"unknown", "The printer status could not be confirmed quickly."};
}

CupsResult<PrinterCheck> check_printer(const CommandRunner& runner, std::string_view requested) {
    auto devices = printer_devices(runner);
    if (!devices) return std::unexpected(devices.error());
    auto resolved = resolve_printer_name(requested, *devices);
    if (!resolved) return std::unexpected(resolved.error());

    PrinterCheck check;
    check.requested = std::string(requested);
    check.resolved = *resolved;
    if (const auto it = devices->find(*resolved); it != devices->end()) check.device = it->second;

    auto output = command_output(runner, {"-l", "-p", *resolved});
    if (!output) return std::unexpected(output.error());
    const std::string_view status = sorvane_core::trim_unicode(*output);
    if (!status.empty()) {
        // "禁用" is how Linux CUPS' Chinese catalogue says disabled ("开始被禁用").
        const bool disabled = sorvane_core::ascii_lower(status).find("disabled") != std::string::npos ||
                              status.find("已停用") != std::string_view::npos ||
                              status.find("禁用") != std::string_view::npos;
        check.queue_enabled = !disabled;
    }

    const auto target = detail::network_probe_target(check.device);
    if (!target) {
        std::tie(check.connection_state, check.connection_detail) = status_connection_state(status);
        return check;
    }
    auto probe = detail::probe_network(*target, probe_timeout, detail::raw_socket_target(check.device).has_value());
    check.connection_state = std::move(probe.state);
    check.connection_detail = std::move(probe.detail);
    check.printer_report = std::move(probe.report);
    return check;
}

}  // namespace sorvane_cups
