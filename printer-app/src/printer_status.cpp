#include "printer_status.hpp"

#include <cctype>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sorvane_printer_app {

namespace {

// The timer's beat: results reach the printers' reasons within one beat of the answer.
constexpr int tick_seconds = 1;

// The rounds with PAPPL's side of them: the printers listed from the system, the news set
// as their reasons.
class StatusMonitor {
public:
    void set_interval(std::chrono::seconds interval) { rounds_.set_interval(interval); }

    // On the main loop's timer: the answers of the last round become reasons, and a new round
    // starts when one is due and the last has ended.
    void tick(pappl_system_t* system) {
        apply(system);
        rounds_.beat([system] {
            std::vector<StatusBoard::Printer> printers;
            papplSystemIteratePrinters(system, collect, &printers);
            return printers;
        });
    }

    StatusRounds& rounds() { return rounds_; }

private:
    static void collect(pappl_printer_t* printer, void* data) {
        const char* uri = papplPrinterGetDeviceURI(printer);
        auto target = sorvane_printer::status_target(uri ? uri : "");
        if (!target) return;
        static_cast<std::vector<StatusBoard::Printer>*>(data)->push_back(
            {papplPrinterGetID(printer), std::move(*target), papplPrinterGetState(printer) == IPP_PSTATE_PROCESSING});
    }

    void apply(pappl_system_t* system) {
        for (const auto& [id, reasons] : rounds_.take_news()) {
            pappl_printer_t* printer = papplSystemFindPrinter(system, nullptr, id, nullptr);
            if (printer == nullptr) {
                // Deleted meanwhile; PAPPL never gives its number to another printer.
                rounds_.forget(id);
                continue;
            }
            papplPrinterSetReasons(printer, reasons, pappl_preason_t(status_reasons & ~unsigned(reasons)));
            // PAPPL tries to reach the printer every five seconds while its job says only
            // "Job printing."; the job says why it waits.
            if (const std::string why = rounds_.unreachable(id); !why.empty()) tell_waiting_job(printer, id, why);
        }
    }

    void tell_waiting_job(pappl_printer_t* printer, int id, const std::string& why) {
        std::string text = why;
        if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
        struct Telling {
            std::string message;
            bool told = false;
        } telling{"Printer not reachable: " + text + ".", false};
        papplPrinterIterateActiveJobs(
            printer,
            [](pappl_job_t* job, void* data) {
                auto& telling = *static_cast<Telling*>(data);
                if (papplJobGetState(job) != IPP_JSTATE_PROCESSING) return;
                papplJobSetMessage(job, "%s", telling.message.c_str());
                telling.told = true;
            },
            &telling, 1, 1);
        if (telling.told) {
            std::lock_guard lock(told_mutex_);
            told_.insert(id);
        }
    }

public:
    // Whether the printer's job was told it could not be reached, once: the job, printing now,
    // says so no more.
    bool reached_again(int id) {
        std::lock_guard lock(told_mutex_);
        return told_.erase(id) > 0;
    }

private:
    std::mutex told_mutex_;
    std::set<int> told_;

    StatusRounds rounds_;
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

bool start_status_polling(pappl_system_t* system, std::chrono::seconds interval) {
    monitor().set_interval(interval);
    return papplSystemAddTimerCallback(system, std::time(nullptr), tick_seconds, status_tick, nullptr);
}

bool wait_for_printer(pappl_job_t* job) {
    const int id = papplPrinterGetID(papplJobGetPrinter(job));
    if (monitor().reached_again(id)) papplJobSetMessage(job, "Job printing.");
    bool held = false;
    std::string shown;
    while (!papplJobIsCanceled(job)) {
        const std::string fault = monitor().rounds().fault(id);
        if (fault.empty()) break;
        if (!held) {
            // From now on the printer is asked even though its job makes it busy.
            monitor().rounds().hold(id, +1);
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
        monitor().rounds().wait_for_answer(id, std::chrono::seconds(1));
    }
    if (held) {
        monitor().rounds().hold(id, -1);
        papplJobSetReasons(job, PAPPL_JREASON_NONE, PAPPL_JREASON_PRINTER_STOPPED);
        // PAPPL keeps a job's last message for good; this one holds while it prints and after.
        if (!papplJobIsCanceled(job)) papplJobSetMessage(job, "Held until the printer's fault cleared.");
    }
    return !papplJobIsCanceled(job);
}

}  // namespace sorvane_printer_app
