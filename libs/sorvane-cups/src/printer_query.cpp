// Asking a ZPL printer on its raw port: name resolution, connection and the exchange all
// inside one deadline, so a printer that is off or silent costs a caller that deadline and no
// more.

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "cups_internal.hpp"
#include "sorvane/cups/printer_report.hpp"

namespace sorvane_cups {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The system resolver has no time limit of its own; the asynchronous form lets the caller's
// deadline hold. A request still running at the deadline cannot be freed (its thread writes
// into it later), so it is left to that thread.
std::optional<SocketAddress> resolve_within(std::string_view target, Clock::time_point deadline) {
    auto split = detail::split_target(target);
    if (!split) return std::nullopt;
    struct Request {
        std::string host, port;
        addrinfo hints{};
        gaicb block{};
    };
    auto* request = new Request{split->first, split->second};
    request->hints.ai_socktype = SOCK_STREAM;
    request->block.ar_name = request->host.c_str();
    request->block.ar_service = request->port.c_str();
    request->block.ar_request = &request->hints;
    gaicb* list[] = {&request->block};
    if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        delete request;
        return std::nullopt;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left <= 0ns) break;
        const timespec wait{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
        const int suspended = ::gai_suspend(list, 1, &wait);
        if (suspended == 0 || suspended == EAI_ALLDONE) break;
        if (suspended != EAI_INTR) break;
    }
    const int status = ::gai_error(&request->block);
    if (status == EAI_INPROGRESS && ::gai_cancel(&request->block) != EAI_CANCELED) return std::nullopt;
    std::optional<SocketAddress> address;
    if (status == 0 && request->block.ar_result) {
        const addrinfo* first = request->block.ar_result;
        address.emplace();
        std::memcpy(&address->storage, first->ai_addr, first->ai_addrlen);
        address->length = first->ai_addrlen;
    }
    if (request->block.ar_result) ::freeaddrinfo(request->block.ar_result);
    delete request;
    return address;
}

int milliseconds_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left <= 0ms ? 0 : static_cast<int>(left.count());
}
}  // namespace

namespace detail {

PrinterReport ask_printer(int fd, std::chrono::steady_clock::time_point deadline) {
    // The request is tiny: it fits any socket buffer, so the send does not wait.
    if (::send(fd, printer_report_request.data(), printer_report_request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(printer_report_request.size())) {
        return {};
    }
    PrinterReplyReader reader(fd);
    reader.read_until(deadline);
    // A flood is no printer's answer, whatever came first.
    return reader.flooded() ? PrinterReport{} : reader.report();
}

}  // namespace detail

PrinterReport query_printer_report(std::string_view target, std::chrono::milliseconds deadline_in) {
    const auto deadline = Clock::now() + deadline_in;
    const auto address = resolve_within(target, deadline);
    if (!address) return {};
    auto sock = detail::connect_socket(*address, std::chrono::milliseconds(milliseconds_left(deadline)));
    if (!sock) return {};
    return detail::ask_printer(sock->get(), deadline);
}

}  // namespace sorvane_cups
