#include "printer_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "sorvane/files.hpp"

namespace sorvane_filter {

namespace {

using namespace std::chrono_literals;

// Once the ~HQES reply is whole, a printer silent on ~HS costs at most this much more.
constexpr auto host_status_grace = 250ms;
// Both replies are well under 300 bytes; a channel that sends far more is not a ZPL printer's.
constexpr std::size_t max_reply_bytes = 4096;

int milliseconds_until(PrinterWatch::Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - PrinterWatch::Clock::now());
    return left <= 0ms ? 0 : static_cast<int>(left.count());
}

}  // namespace

int cups_back_channel() {
    constexpr int fd = 3;
    if (std::getenv("DEVICE_URI") == nullptr) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return -1;
    return fd;
}

std::string state_reason(sorvane_cups::PrinterCondition condition) {
    if (condition == sorvane_cups::PrinterCondition::Paused) return "paused-error";
    const std::string code(sorvane_cups::condition_code(condition));
    if (code.ends_with("-error")) return code;
    return code + (sorvane_cups::is_error(condition) ? "-error" : "-warning");
}

PrinterWatch::PrinterWatch(int back_fd, int status_fd, std::chrono::milliseconds deadline)
    : back_fd_(back_fd), status_fd_(status_fd), deadline_(deadline) {}

std::expected<void, int> PrinterWatch::ask(int out_fd) {
    if (!active() || closed_) return {};
    bytes_.clear();
    reported_ = false;
    asked_ = true;
    asked_at_ = Clock::now();
    return sorvane_core::write_all(out_fd, sorvane_cups::printer_report_request);
}

bool PrinterWatch::read_some(int timeout_ms) {
    pollfd pfd{back_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return false;
    char buffer[512];
    const ssize_t got = ::read(back_fd_, buffer, sizeof buffer);
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0 || bytes_.size() + static_cast<std::size_t>(got) > max_reply_bytes) {
        // A closed channel or a flood: nothing more worth reading in this job.
        closed_ = true;
        return false;
    }
    bytes_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

void PrinterWatch::collect() {
    if (!asked_ || reported_ || closed_) return;
    while (read_some(0)) {
    }
    if (sorvane_cups::printer_report_complete(bytes_)) report();
}

void PrinterWatch::read_until(Clock::time_point until) {
    bool graced = false;
    while (!closed_ && !sorvane_cups::printer_report_complete(bytes_)) {
        const int left = milliseconds_until(until);
        if (left == 0) break;
        if (!read_some(left)) {
            if (closed_ || milliseconds_until(until) == 0) break;
            continue;
        }
        if (!graced && sorvane_cups::printer_error_status_read(bytes_)) {
            graced = true;
            until = std::min(until, Clock::now() + host_status_grace);
        }
    }
}

std::expected<void, int> PrinterWatch::finish(int out_fd) {
    if (!asked_) return {};
    if (!reported_) {
        read_until(asked_at_ + deadline_);
        report();
    }
    // No answer to the first queries: a printer that cannot answer is not asked again.
    if (!reported_ || closed_) return {};
    if (auto sent = ask(out_fd); !sent) return sent;
    read_until(asked_at_ + deadline_);
    report();
    return {};
}

void PrinterWatch::report() {
    const auto answer = sorvane_cups::parse_printer_report(bytes_);
    if (!answer.answered) return;
    reported_ = true;
    std::string set;
    std::string cleared;
    for (const auto condition : sorvane_cups::all_printer_conditions) {
        const bool present = std::ranges::find(answer.conditions, condition) != answer.conditions.end();
        std::string& line = present ? set : cleared;
        line += (line.empty() ? "" : ",") + state_reason(condition);
    }
    // Each condition the answer lacks is cleared, whichever job set it.
    std::string lines;
    if (!set.empty()) lines += "STATE: +" + set + "\n";
    if (!cleared.empty()) lines += "STATE: -" + cleared + "\n";
    if (answer.has_error()) lines += "WARNING: The printer reports: " + answer.text_en() + ".\n";
    (void)sorvane_core::write_all(status_fd_, lines);
}

}  // namespace sorvane_filter
