// Reading a printer's replies against a deadline, the one loop both the status check (on the
// printer's port) and the CUPS filter (on the job's back-channel) wait in.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sorvane/cups/printer_report.hpp"

namespace sorvane_cups {
namespace {

using namespace std::chrono_literals;

// Once the ~HQES reply is whole, a printer that stays silent on ~HS costs at most this much
// more.
constexpr auto host_status_grace = 250ms;
// Both replies together are well under 300 bytes; a channel that sends far more is not a
// printer's.
constexpr std::size_t max_reply_bytes = 4096;

int milliseconds_until(PrinterReplyReader::Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - PrinterReplyReader::Clock::now());
    return left <= 0ms ? 0 : static_cast<int>(left.count());
}

}  // namespace

PrinterReplyReader::Read PrinterReplyReader::read_some(int timeout_ms) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready < 0 && errno != EINTR) {
        ended_ = true;
        return Read::Ended;
    }
    if (ready <= 0) return Read::Nothing;
    char buffer[512];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) return Read::Nothing;
        ended_ = true;
        return Read::Ended;
    }
    if (got == 0 || bytes_.size() + static_cast<std::size_t>(got) > max_reply_bytes) {
        flooded_ = got > 0;
        ended_ = true;
        return Read::Ended;
    }
    bytes_.append(buffer, static_cast<std::size_t>(got));
    return Read::Got;
}

void PrinterReplyReader::read_available() {
    while (!ended_ && read_some(0) == Read::Got) {
    }
}

void PrinterReplyReader::read_until(Clock::time_point until) {
    bool graced = false;
    while (!ended_ && !complete()) {
        const int left = milliseconds_until(until);
        if (left == 0) return;
        if (read_some(left) != Read::Got) continue;
        if (!graced && printer_error_status_read(bytes_)) {
            graced = true;
            until = std::min(until, Clock::now() + host_status_grace);
        }
    }
}

}  // namespace sorvane_cups
