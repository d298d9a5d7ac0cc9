// The way to a ZPL printer's raw port: where it is, a connection, and the exchange, all inside
// one deadline, so a printer that is off or silent costs a caller that deadline and no more.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "sorvane/printer.hpp"
#include "sorvane/text.hpp"

namespace sorvane_printer {
namespace {

// Builds the text in a string of its own, where strerror may hand out a buffer shared between
// threads.
std::string system_text(int error_number) { return std::generic_category().message(error_number); }

}  // namespace

std::optional<std::string> status_target(std::string_view uri) {
    constexpr std::string_view scheme = "socket://";
    // substr stops at the end of a shorter URI, so "usb" is compared as it is and refused. Only
    // this prefix is lowered; the host keeps its case.
    if (!sorvane_core::ascii_lower(uri.substr(0, scheme.size())).starts_with(scheme)) return std::nullopt;
    uri.remove_prefix(scheme.size());
    uri = uri.substr(0, uri.find_first_of("/?#"));
    if (uri.empty()) return std::nullopt;
    // A port follows the last colon, outside an IPv6 address's brackets.
    const auto colon = uri.rfind(':');
    const auto bracket = uri.rfind(']');
    // In "[fe80::1]" the last colon comes before the bracket, so it belongs to the address and the
    // result is "[fe80::1]:9100"; in "[fe80::1]:9101" it comes after and the port is kept.
    const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    if (!has_port) return std::string(uri) + ":9100";
    // Only emptiness is checked here: "host:abc" passes and is refused later by split_target.
    if (colon == 0 || colon + 1 == uri.size()) return std::nullopt;
    return std::string(uri);
}

std::expected<std::pair<std::string, std::string>, std::string> split_target(std::string_view target) {
    std::string_view host;
    std::string_view port;
    if (!target.empty() && target.front() == '[') {
        const auto close = target.find(']');
        // With nothing after the bracket, as in "[::1]", substr yields an empty view, which
        // differs from ":" and is refused.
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
    // from_chars takes no sign or leading space for an unsigned value, and the end check refuses
    // trailing text: "9100x" stops at the x. 70000 parses but fails the range check.
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
        return std::unexpected("invalid port value");
    }
    return std::pair{std::string(host), std::string(port)};
}

std::expected<sorvane_core::UniqueFd, std::string> connect_within(const SocketAddress& address,
                                                                 Clock::time_point deadline) {
    sorvane_core::UniqueFd sock(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return std::unexpected(system_text(errno));
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
        return sock;
    }
    // After EINTR the connection still goes on in the background, so it is waited for like
    // EINPROGRESS; a second connect() would fail with EALREADY.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(system_text(errno));
    for (;;) {
        // Worked out anew on each turn, so a wait cut short by signals does not stretch the
        // deadline.
        const int left = sorvane_core::poll_timeout(deadline);
        if (left == 0) return std::unexpected(system_text(ETIMEDOUT));
        pollfd pfd{sock.get(), POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, left);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        if (ready == 0) return std::unexpected(system_text(ETIMEDOUT));
        break;
    }
    // A refused connection also wakes the poll, so readiness alone proves nothing; SO_ERROR holds
    // the outcome, 0 meaning connected.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return std::unexpected(system_text(error));
    return sock;
}

PrinterReport ask_printer(int fd, Clock::time_point deadline) {
    // The request is tiny: it fits any socket buffer, so the send does not wait.
    if (::send(fd, printer_report_request.data(), printer_report_request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(printer_report_request.size())) {
        return {};
    }
    PrinterReplyReader reader(fd);
    // Returns nothing about why it stopped: after a timeout or hang-up, whatever whole replies
    // arrived still make a report.
    reader.read_until(deadline);
    // A flood is no printer's answer, whatever came first.
    return reader.flooded() ? PrinterReport{} : reader.report();
}

std::expected<PrinterReport, std::string> reach_printer(std::string_view target, std::chrono::milliseconds deadline_in) {
    // Fixed once as a point in time that all steps share: a lookup taking 1200 ms of 1500 leaves
    // 300 ms to connect and ask.
    const auto deadline = Clock::now() + deadline_in;
    const auto address = resolve_within(target, deadline);
    if (!address) return std::unexpected(address.error());
    auto sock = connect_within(*address, deadline);
    if (!sock) return std::unexpected(sock.error());
    // The socket stays owned here and closes on return, once the report has been read.
    return ask_printer(sock->get(), deadline);
}

PrinterReport query_printer_report(std::string_view target, std::chrono::milliseconds deadline) {
    auto reached = reach_printer(target, deadline);
    return reached ? std::move(*reached) : PrinterReport{};
}

}  // namespace sorvane_printer
