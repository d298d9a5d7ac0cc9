// Reading a printer's replies against a deadline, the one loop every road waits in: the status
// check on the printer's port, the CUPS filter on the job's back-channel, the printer
// application's background rounds.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sorvane/printer.hpp"

namespace sorvane_printer {
namespace {

using namespace std::chrono_literals;

// Once the ~HQES reply is whole, a printer that stays silent on ~HS costs at most this much
// more.
constexpr auto host_status_grace = 250ms;
// Both replies together are well under 300 bytes; a channel that sends far more is not a
// printer's.
constexpr std::size_t max_reply_bytes = 4096;

}  // namespace

ByteSource::Read FdSource::read_within(char* buffer, std::size_t capacity, Clock::time_point deadline) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, sorvane_core::poll_timeout(deadline));
    if (ready < 0 && errno != EINTR) return {Status::Ended, 0};
    if (ready <= 0) return {Status::Nothing, 0};
    const ssize_t got = ::read(fd_, buffer, capacity);
    if (got < 0) return {errno == EINTR || errno == EAGAIN ? Status::Nothing : Status::Ended, 0};
    if (got == 0) return {Status::Ended, 0};
    return {Status::Got, static_cast<std::size_t>(got)};
}

ByteSource::Status PrinterReplyReader::read_some(Clock::time_point until) {
    char buffer[512];
    const auto got = source_->read_within(buffer, sizeof buffer, until);
    if (got.status == ByteSource::Status::Got && bytes_.size() + got.size > max_reply_bytes) {
        flooded_ = true;
        ended_ = true;
        return ByteSource::Status::Ended;
    }
    if (got.status == ByteSource::Status::Ended) ended_ = true;
    if (got.status == ByteSource::Status::Got) bytes_.append(buffer, got.size);
    return got.status;
}

void PrinterReplyReader::read_available() {
    // A deadline already passed: only what has arrived.
    while (!ended_ && read_some(Clock::time_point{}) == ByteSource::Status::Got) {
    }
}

void PrinterReplyReader::read_until(Clock::time_point until) {
    bool graced = false;
    while (!ended_ && !complete()) {
        if (Clock::now() >= until) return;
        if (read_some(until) != ByteSource::Status::Got) continue;
        if (!graced && printer_error_status_read(bytes_)) {
            graced = true;
            until = std::min(until, Clock::now() + host_status_grace);
        }
    }
}

}  // namespace sorvane_printer
