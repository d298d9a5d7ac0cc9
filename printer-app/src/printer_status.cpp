#include "printer_status.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sorvane_printer_app {

namespace {

using Clock = std::chrono::steady_clock;
using sorvane_cups::PrinterCondition;
using sorvane_cups::PrinterReport;

// The timer's beat: results reach the printers' reasons within one beat of the answer.
constexpr int tick_seconds = 1;

class StatusMonitor {
public:
    ~StatusMonitor() {
        if (round_.joinable()) round_.join();
    }

    void set_interval(std::chrono::seconds interval) {
        std::lock_guard lock(mutex_);
        interval_ = interval;
    }

    // On the main loop's timer: the answers of the last round become reasons, and a new round
    // starts when one is due and the last has ended.
    void tick(pappl_system_t* system) {
        apply(system);
        if (!round_done_.load()) return;
        // A printer a job waits for is asked at every beat, so that the job goes as soon as
        // its fault clears; the others when the interval has passed.
        const bool due = Clock::now() >= next_round_;
        {
            std::lock_guard lock(mutex_);
            if (!due && std::none_of(printers_.begin(), printers_.end(), [](const auto& p) { return p.second.held > 0; }))
                return;
        }
        if (round_.joinable()) round_.join();
        std::vector<Target> targets;
        papplSystemIteratePrinters(system, collect, &targets);
        {
            std::lock_guard lock(mutex_);
            std::erase_if(targets, [&](const Target& t) {
                const bool held = printers_[t.id].held > 0;
                return (t.busy || !due) && !held;
            });
            if (due) next_round_ = Clock::now() + interval_;
        }
        if (targets.empty()) return;
        round_done_ = false;
        try {
            round_ = std::thread([this, targets = std::move(targets)] {
                // All printers at once: one that does not answer must not hold the others'
                // news back by its deadline.
                const auto ask = [this](const Target& target) {
                    const auto report = sorvane_cups::query_printer_report(target.address);
                    {
                        std::lock_guard lock(mutex_);
                        auto& entry = printers_[target.id];
                        entry.report = report;
                        entry.known = true;
                        entry.fresh = true;
                        ++entry.answers;
                    }
                    answered_.notify_all();
                };
                std::vector<std::jthread> asking;
                for (const auto& target : targets) {
                    try {
                        asking.emplace_back(ask, std::cref(target));
                    } catch (const std::system_error&) {
                        ask(target);  // no thread to be had: this one in turn
                    }
                }
                asking.clear();
                round_done_ = true;
            });
        } catch (const std::system_error&) {
            round_done_ = true;  // no thread now; the next beat tries again
        }
    }

    // The last answer's errors when it reports any ("paper out"), else empty.
    std::string fault(int printer_id) {
        std::lock_guard lock(mutex_);
        const auto found = printers_.find(printer_id);
        if (found == printers_.end() || !found->second.known || !found->second.report.has_error()) return {};
        return found->second.report.text_en();
    }

    // Returns once printer `printer_id` has answered again, or `limit` later.
    void wait_for_answer(int printer_id, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        const auto seen = printers_[printer_id].answers;
        answered_.wait_for(lock, limit, [&] { return printers_[printer_id].answers != seen; });
    }

    void hold(int printer_id, int change) {
        std::lock_guard lock(mutex_);
        printers_[printer_id].held += change;
    }

private:
    struct Target {
        int id = 0;
        std::string address;
        bool busy = false;
    };
    struct Entry {
        PrinterReport report;
        bool known = false;  // asked at least once
        bool fresh = false;  // answered since its reasons were last set
        int held = 0;        // jobs waiting for it
        std::uint64_t answers = 0;  // rounds it has been asked in, for those waiting on the next
    };

    static void collect(pappl_printer_t* printer, void* data) {
        const char* uri = papplPrinterGetDeviceURI(printer);
        auto address = socket_target(uri ? uri : "");
        if (!address) return;
        static_cast<std::vector<Target>*>(data)->push_back(
            {papplPrinterGetID(printer), std::move(*address), papplPrinterGetState(printer) == IPP_PSTATE_PROCESSING});
    }

    void apply(pappl_system_t* system) {
        std::vector<std::pair<int, pappl_preason_t>> updates;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, entry] : printers_) {
                if (!entry.fresh) continue;
                entry.fresh = false;
                updates.emplace_back(id, report_reasons(entry.report));
            }
        }
        for (const auto& [id, reasons] : updates) {
            pappl_printer_t* printer = papplSystemFindPrinter(system, nullptr, id, nullptr);
            if (printer == nullptr) {
                // Deleted meanwhile; PAPPL never gives its number to another printer.
                std::lock_guard lock(mutex_);
                if (printers_[id].held == 0) printers_.erase(id);
                continue;
            }
            papplPrinterSetReasons(printer, reasons, pappl_preason_t(status_reasons & ~unsigned(reasons)));
        }
    }

    std::mutex mutex_;
    std::condition_variable answered_;
    std::map<int, Entry> printers_;
    std::chrono::seconds interval_ = default_status_interval;
    Clock::time_point next_round_{};
    std::atomic<bool> round_done_{true};
    std::thread round_;
};

StatusMonitor& monitor() {
    static StatusMonitor instance;
    return instance;
}

bool status_tick(pappl_system_t* system, void*) {
    monitor().tick(system);
    return true;
}

}  // namespace

pappl_preason_t report_reasons(const PrinterReport& report) {
    if (!report.answered) return PAPPL_PREASON_OFFLINE;
    unsigned reasons = PAPPL_PREASON_NONE;
    for (const auto condition : report.conditions) {
        switch (condition) {
            case PrinterCondition::MediaEmpty: reasons |= PAPPL_PREASON_MEDIA_EMPTY; break;
            case PrinterCondition::RibbonEmpty: reasons |= PAPPL_PREASON_MARKER_SUPPLY_EMPTY; break;
            case PrinterCondition::HeadOpen: reasons |= PAPPL_PREASON_COVER_OPEN; break;
            // PAPPL has no "paused" reason for a device; a paused printer prints nothing, as
            // one that is off.
            case PrinterCondition::Paused: reasons |= PAPPL_PREASON_OFFLINE; break;
            case PrinterCondition::MediaLow: reasons |= PAPPL_PREASON_MEDIA_LOW; break;
            case PrinterCondition::CutterFault:
            case PrinterCondition::HeadTooHot:
            case PrinterCondition::HeadTooCold: reasons |= PAPPL_PREASON_OTHER; break;
        }
    }
    return pappl_preason_t(reasons);
}

std::optional<std::string> socket_target(std::string_view uri) {
    constexpr std::string_view scheme = "socket://";
    if (!uri.starts_with(scheme)) return std::nullopt;
    uri.remove_prefix(scheme.size());
    uri = uri.substr(0, uri.find_first_of("/?#"));
    if (uri.empty()) return std::nullopt;
    // A port follows the last colon, outside an IPv6 address's brackets.
    const auto colon = uri.rfind(':');
    const auto bracket = uri.rfind(']');
    const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    if (has_port) return colon + 1 < uri.size() ? std::optional<std::string>(uri) : std::nullopt;
    return std::string(uri) + ":9100";
}

bool start_status_polling(pappl_system_t* system, std::chrono::seconds interval) {
    monitor().set_interval(interval);
    return papplSystemAddTimerCallback(system, std::time(nullptr), tick_seconds, status_tick, nullptr);
}

bool wait_for_printer(pappl_job_t* job) {
    const int id = papplPrinterGetID(papplJobGetPrinter(job));
    bool held = false;
    std::string shown;
    while (!papplJobIsCanceled(job)) {
        const std::string fault = monitor().fault(id);
        if (fault.empty()) break;
        if (!held) {
            // From now on the printer is asked even though its job makes it busy.
            monitor().hold(id, +1);
            held = true;
            papplJobSetReasons(job, PAPPL_JREASON_PRINTER_STOPPED, PAPPL_JREASON_NONE);
        }
        if (fault != shown) {
            papplLogJob(job, PAPPL_LOGLEVEL_INFO, "Held for printer fault: %s.", fault.c_str());
            papplJobSetMessage(job, "Held for printer fault: %s.", fault.c_str());
            shown = fault;
        }
        // Its printer is asked every second while it waits: the next answer is when the fault
        // may have cleared. PAPPL tells no one of a cancel, so the job looks at least as often.
        monitor().wait_for_answer(id, std::chrono::seconds(1));
    }
    if (held) {
        monitor().hold(id, -1);
        papplJobSetReasons(job, PAPPL_JREASON_NONE, PAPPL_JREASON_PRINTER_STOPPED);
        // PAPPL keeps a job's last message for good; this one holds while it prints and after.
        if (!papplJobIsCanceled(job)) papplJobSetMessage(job, "Held until the printer's fault cleared.");
    }
    return !papplJobIsCanceled(job);
}

}  // namespace sorvane_printer_app
