/*
 * Asks the printer for its state over the CUPS back-channel and turns the answer into STATE and
 * WARNING lines on the status descriptor. ask() sends the queries and starts the clock, collect()
 * reports an answer already complete, and finish() waits for a late one and then runs a second
 * round. The two flags order the calls: until ask() has set asked_, collect() and finish() do
 * nothing, and reported_ keeps one round from being reported twice.
 */
#include "printer_watch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "sorvane/files.hpp"

namespace sorvane_filter {

int cups_back_channel() {
    constexpr int fd = 3;
    if (std::getenv("DEVICE_URI") == nullptr) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return -1;
    return fd;
}

std::string state_reason(sorvane_printer::PrinterCondition condition) {
    if (condition == sorvane_printer::PrinterCondition::Paused) return "paused-error";
    const std::string code(sorvane_printer::condition_code(condition));
    if (code.ends_with("-error")) return code;
    // Codes already ending in "-error" have returned above, so the suffix is never doubled.
    return code + (sorvane_printer::is_error(condition) ? "-error" : "-warning");
}

PrinterWatch::PrinterWatch(int back_fd, int status_fd, std::chrono::milliseconds deadline)
    : back_fd_(back_fd), status_fd_(status_fd), deadline_(deadline), reader_(back_fd) {}

std::expected<void, int> PrinterWatch::ask(int out_fd) {
    if (!active() || reader_.ended()) return {};
    // What an earlier round read must not count as the answer to this one.
    reader_.clear();
    reported_ = false;
    asked_ = true;
    asked_at_ = Clock::now();
    return sorvane_core::write_all(out_fd, sorvane_printer::printer_report_request);
}

void PrinterWatch::collect() {
    if (!asked_ || reported_ || reader_.ended()) return;
    reader_.read_available();
    if (reader_.complete()) report();
}

std::expected<void, int> PrinterWatch::finish(int out_fd) {
    if (!asked_) return {};
    if (!reported_) {
        // The wait counts from the queries, not from now: with a 2000 ms deadline and 1500 ms
        // already gone, 500 ms remain.
        reader_.read_until(asked_at_ + deadline_);
        report();
    }
    // No answer to the first queries: a printer that cannot answer is not asked again.
    if (!reported_ || reader_.ended()) return {};
    if (auto sent = ask(out_fd); !sent) return sent;
    reader_.read_until(asked_at_ + deadline_);
    report();
    return {};
}

void PrinterWatch::report() {
    const auto answer = reader_.report();
    if (!answer.answered) return;
    reported_ = true;
    std::string set;
    std::string cleared;
    for (const auto condition : sorvane_printer::all_printer_conditions) {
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
