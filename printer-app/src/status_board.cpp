/*
 * Decides which printers are asked at a beat, runs the asking on threads and turns the answers
 * into printer-state-reasons. A beat filters the listed printers through to_ask and hands the rest
 * to ask_all on the round thread; each answer enters the board through record, and take_news,
 * fault and unreachable read it from there. The board has no lock of its own: StatusRounds holds
 * mutex_ around its calls to it, but not while a printer is being asked. round_done_ keeps rounds
 * from overlapping: beat clears it before starting the thread, and ask_all sets it as its last
 * step.
 */
#include "status_board.hpp"

#include <algorithm>
#include <system_error>

namespace sorvane_printer_app {

using sorvane_printer::PrinterCondition;

pappl_preason_t report_reasons(const sorvane_printer::PrinterReport& report) {
    if (!report.answered) return PAPPL_PREASON_OFFLINE;
    // Conditions add up as bits: MediaEmpty with HeadOpen gives MEDIA_EMPTY | COVER_OPEN, and an
    // answer without conditions stays NONE.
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

const StatusBoard::Entry* StatusBoard::find(int id) const {
    const auto found = printers_.find(id);
    return found == printers_.end() ? nullptr : &found->second;
}

bool StatusBoard::anyone_held() const {
    return std::ranges::any_of(printers_, [](const auto& p) { return p.second.held > 0; });
}

bool StatusBoard::held(int id) const {
    const auto* entry = find(id);
    return entry != nullptr && entry->held > 0;
}

bool StatusBoard::due(Clock::time_point now) const { return now >= next_round_ || anyone_held(); }

std::vector<StatusBoard::Printer> StatusBoard::to_ask(std::vector<Printer> printers, Clock::time_point now) {
    const bool round = now >= next_round_;
    // With a 5 s interval, a beat 2 s after a round keeps only held printers, busy or not; at 5 s
    // the idle ones stay too.
    std::erase_if(printers, [&](const Printer& p) { return !held(p.id) && (p.busy || !round); });
    // Counted from this beat, so a late one causes no catch-up rounds; a beat for held printers
    // alone leaves the round's time as it was.
    if (round) next_round_ = now + interval_;
    return printers;
}

void StatusBoard::record(int id, StatusAnswer answer) {
    auto& entry = printers_[id];
    entry.answer = std::move(answer);
    entry.known = true;
    entry.fresh = true;
    ++entry.answers;
}

std::vector<std::pair<int, pappl_preason_t>> StatusBoard::take_news() {
    std::vector<std::pair<int, pappl_preason_t>> news;
    for (auto& [id, entry] : printers_) {
        if (!entry.fresh) continue;
        entry.fresh = false;
        // A printer out of reach is offline, as one that does not answer.
        news.emplace_back(id, report_reasons(entry.answer.value_or(sorvane_printer::PrinterReport{})));
    }
    return news;
}

void StatusBoard::forget(int id) {
    // Erasing a held entry would let the job's later hold(id, -1) create a new one at -1, and the
    // next waiting job would then bring it only to 0, unseen by held().
    if (!held(id)) printers_.erase(id);
}

std::string StatusBoard::fault(int id) const {
    const auto* entry = find(id);
    // Until known is set, answer is a default-constructed report that no printer sent.
    if (entry == nullptr || !entry->known || !entry->answer || !entry->answer->has_error()) return {};
    return entry->answer->text_en();
}

std::string StatusBoard::unreachable(int id) const {
    const auto* entry = find(id);
    if (entry == nullptr || !entry->known || entry->answer) return {};
    return entry->answer.error();
}

std::uint64_t StatusBoard::answers(int id) const {
    const auto* entry = find(id);
    return entry == nullptr ? 0 : entry->answers;
}

// Creates the entry when needed, so a job can wait for a printer that has not answered yet.
void StatusBoard::hold(int id, int change) { printers_[id].held += change; }

StatusRounds::StatusRounds()
    : asker_([](const std::string& target) { return sorvane_printer::reach_printer(target); }) {}

StatusRounds::~StatusRounds() {
    if (round_.joinable()) round_.join();
}

void StatusRounds::set_interval(std::chrono::seconds interval) {
    const std::lock_guard lock(mutex_);
    board_.set_interval(interval);
}

void StatusRounds::beat(const std::function<std::vector<Printer>()>& list) {
    if (!round_done_.load()) return;
    {
        const std::lock_guard lock(mutex_);
        if (!board_.due(StatusBoard::Clock::now())) return;
    }
    // The last round has set round_done_, so this is brief; assigning to a thread still joinable
    // would end the program.
    if (round_.joinable()) round_.join();
    auto printers = list();
    {
        const std::lock_guard lock(mutex_);
        printers = board_.to_ask(std::move(printers), StatusBoard::Clock::now());
    }
    if (printers.empty()) return;
    // Cleared before the thread exists: cleared after, it could overwrite the true of a quick
    // round, and no later beat would start one.
    round_done_ = false;
    try {
        round_ = std::thread([this, printers = std::move(printers)] { ask_all(printers); });
    } catch (const std::system_error&) {
        round_done_ = true;  // no thread now; the next beat tries again
    }
}

void StatusRounds::ask_all(const std::vector<Printer>& printers) {
    // All printers at once: one that does not answer must not hold the others' news back by
    // its deadline.
    const auto ask = [this](const Printer& printer) {
        auto answer = asker_(printer.target);
        {
            const std::lock_guard lock(mutex_);
            board_.record(printer.id, std::move(answer));
        }
        // Waiters for different printers share this one condition, so all are woken and each
        // checks its own count.
        answered_.notify_all();
    };
    std::vector<std::jthread> asking;
    for (const auto& printer : printers) {
        try {
            asking.emplace_back(ask, std::cref(printer));
        } catch (const std::system_error&) {
            ask(printer);  // no thread to be had: this one in turn
        }
    }
    // Joins every asking thread, which still use `printers` and the board, before the round is
    // declared done.
    asking.clear();
    round_done_ = true;
}

std::vector<std::pair<int, pappl_preason_t>> StatusRounds::take_news() {
    const std::lock_guard lock(mutex_);
    return board_.take_news();
}

void StatusRounds::forget(int id) {
    const std::lock_guard lock(mutex_);
    board_.forget(id);
}

std::string StatusRounds::fault(int id) {
    const std::lock_guard lock(mutex_);
    return board_.fault(id);
}

std::string StatusRounds::unreachable(int id) {
    const std::lock_guard lock(mutex_);
    return board_.unreachable(id);
}

void StatusRounds::hold(int id, int change) {
    const std::lock_guard lock(mutex_);
    board_.hold(id, change);
}

void StatusRounds::wait_for_answer(int id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Read under the lock that wait_for releases while sleeping, so no answer slips in between.
    // With 4 seen, another printer's answer leaves 4 and the wait goes on; 5 ends it.
    const auto seen = board_.answers(id);
    answered_.wait_for(lock, limit, [&] { return board_.answers(id) != seen; });
}

}  // namespace sorvane_printer_app
