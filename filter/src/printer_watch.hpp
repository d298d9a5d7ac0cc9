#pragma once
// The printer's own report during a job. CUPS gives a filter the device's replies on a
// back-channel (the socket and USB backends pass on what the printer sends); the queries go
// out ahead of the first label and after the last, and the conditions become the queue's
// printer-state-reasons, so lpstat and print dialogs show a fault while it lasts and not after.

#include <chrono>
#include <expected>
#include <string>

#include "sorvane/printer.hpp"

namespace sorvane_filter {

// The back-channel CUPS hands a filter as descriptor 3, or -1 when this process was not
// started by CUPS for a device (no DEVICE_URI) or descriptor 3 is not a pipe or socket: a
// descriptor 3 inherited from anything else is never read.
int cups_back_channel();

// The printer-state-reasons keyword CUPS shows for a condition: "media-empty-error",
// "cover-open-error", "media-low-warning". A pause is "paused-error": CUPS takes a bare
// "paused" from a filter as an order to stop the queue, which nobody would start again.
std::string state_reason(sorvane_printer::PrinterCondition condition);

class PrinterWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Reads replies from `back_fd` (none: -1) and writes "STATE:" lines to `status_fd`.
    PrinterWatch(int back_fd, int status_fd, std::chrono::milliseconds deadline);

    bool active() const { return back_fd_ >= 0; }
    // Sends the queries on `out_fd`; the error is an errno value.
    std::expected<void, int> ask(int out_fd);
    // Takes in whatever has arrived, without waiting, and reports a whole answer.
    void collect();
    // After the last label: waits for the first answer up to its deadline and, when one came,
    // asks once more, so that the reasons left on the queue are the printer's state at the end
    // of the job. A printer that never answered costs nothing more.
    std::expected<void, int> finish(int out_fd);

private:
    void report();

    int back_fd_;
    int status_fd_;
    std::chrono::milliseconds deadline_;
    sorvane_printer::PrinterReplyReader reader_;
    Clock::time_point asked_at_{};
    bool asked_ = false;
    bool reported_ = false;
};

}  // namespace sorvane_filter
