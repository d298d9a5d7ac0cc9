#pragma once
// What the status monitor decides, apart from PAPPL's calls and the threads that ask: which
// printers to ask at a beat, what a printer's answer makes of its printer-state-reasons, and
// which printers jobs wait for. The monitor feeds it the printers and the answers, does what
// it says, and holds the lock around it.

#include <pappl/pappl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/printer.hpp"

namespace sorvane_printer_app {

// How often a printer is asked when the server is not told otherwise.
inline constexpr std::chrono::seconds default_status_interval{5};

// The reasons this system sets and clears from a printer's report; PAPPL's own stay as PAPPL
// sets them.
inline constexpr unsigned status_reasons = PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_COVER_OPEN |
                                           PAPPL_PREASON_MARKER_SUPPLY_EMPTY | PAPPL_PREASON_OFFLINE |
                                           PAPPL_PREASON_MEDIA_LOW | PAPPL_PREASON_OTHER;

// The printer-state-reasons of a report. A printer that did not answer, or answered
// something that is no printer's status, is offline as far as anyone can tell.
[[nodiscard]] pappl_preason_t report_reasons(const sorvane_printer::PrinterReport& report);

// What asking a printer came to: its report, or why it could not be reached
// ("Connection refused").
using StatusAnswer = std::expected<sorvane_printer::PrinterReport, std::string>;

class StatusBoard {
public:
    using Clock = std::chrono::steady_clock;

    // A printer of the system that can be asked: its device is a socket:// URI.
    struct Printer {
        int id = 0;
        std::string target;  // "host:port"
        bool busy = false;   // printing a job, whose connection it holds
        friend bool operator==(const Printer&, const Printer&) = default;
    };

    void set_interval(std::chrono::seconds interval) { interval_ = interval; }

    // True when a beat at `now` asks anyone: the interval has passed since the last round, or
    // a job waits for its printer.
    [[nodiscard]] bool due(Clock::time_point now) const;
    // The printers of `printers` to ask at the beat at `now`: once the interval has passed,
    // every one not busy; at every beat, those a job waits for, busy or not (their job waits
    // for the answer that its fault cleared). Starts the next interval when it has passed.
    [[nodiscard]] std::vector<Printer> to_ask(std::vector<Printer> printers, Clock::time_point now);

    // An answer for printer `id`; its reasons are news until taken.
    void record(int id, StatusAnswer answer);
    // The reasons to set of each printer answered since the last call (each once), in the
    // printers' order; the others of status_reasons are to be cleared.
    [[nodiscard]] std::vector<std::pair<int, pappl_preason_t>> take_news();
    // The printer is gone: nothing more is kept of it, unless a job still waits for it.
    void forget(int id);

    // The last answer's errors when it reports any ("paper out"), else empty.
    [[nodiscard]] std::string fault(int id) const;
    // Why the last attempt could not reach the printer ("Connection refused"), else empty.
    [[nodiscard]] std::string unreachable(int id) const;
    // How many answers printer `id` has had, so that a waiter can tell the next one.
    [[nodiscard]] std::uint64_t answers(int id) const;
    // A job starts (+1) or stops (-1) waiting for printer `id`.
    void hold(int id, int change);
    [[nodiscard]] bool held(int id) const;

private:
    struct Entry {
        StatusAnswer answer;
        bool known = false;         // answered at least once
        bool fresh = false;         // answered since its reasons were last taken
        int held = 0;               // jobs waiting for it
        std::uint64_t answers = 0;  // rounds it has been asked in
    };
    const Entry* find(int id) const;
    bool anyone_held() const;

    std::map<int, Entry> printers_;
    std::chrono::seconds interval_ = default_status_interval;
    Clock::time_point next_round_{};
};

// The board and the rounds that feed it, safe to call from any thread: the PAPPL side lists
// the printers at each beat and applies the news; the asking happens on threads of its own,
// so neither the main loop nor an IPP request waits on a printer.
class StatusRounds {
public:
    using Printer = StatusBoard::Printer;
    // How one printer is asked; reach_printer by default, something else in tests.
    using Asker = std::function<StatusAnswer(const std::string& target)>;

    StatusRounds();
    explicit StatusRounds(Asker asker) : asker_(std::move(asker)) {}
    // Waits for a round under way.
    ~StatusRounds();
    StatusRounds(const StatusRounds&) = delete;
    StatusRounds& operator=(const StatusRounds&) = delete;

    void set_interval(std::chrono::seconds interval);
    // One beat: when a round is due and the last one has ended, asks those of `list()` the
    // board picks, all at once, on a thread that returns at once. `list` is called only then.
    void beat(const std::function<std::vector<Printer>()>& list);
    // True while no round is under way.
    [[nodiscard]] bool idle() const { return round_done_.load(); }

    [[nodiscard]] std::vector<std::pair<int, pappl_preason_t>> take_news();
    void forget(int id);
    [[nodiscard]] std::string fault(int id);
    [[nodiscard]] std::string unreachable(int id);
    void hold(int id, int change);
    // Returns once printer `id` has answered again, or `limit` later.
    void wait_for_answer(int id, std::chrono::milliseconds limit);

private:
    void ask_all(const std::vector<Printer>& printers);

    Asker asker_;
    std::mutex mutex_;
    std::condition_variable answered_;
    StatusBoard board_;
    std::atomic<bool> round_done_{true};
    std::thread round_;
};

}  // namespace sorvane_printer_app
