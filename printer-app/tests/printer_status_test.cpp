// What a printer's answer makes of its printer-state-reasons, and which printers each beat
// asks.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "status_board.hpp"

namespace sorvane_printer_app {
namespace {

using namespace std::chrono_literals;
using sorvane_printer::PrinterCondition;
using sorvane_printer::PrinterReport;

// Each row pairs a whole report with the exact reasons it must give, so a surplus bit fails the
// comparison as surely as a missing one. Two conditions in one report are OR-ed together: paper
// out and paused give media-empty plus offline.
TEST(PrinterStatus, EachConditionBecomesItsReason) {
    struct Row {
        const char* what;
        // Whether the printer answered at all, then the conditions it named. {true, {}} is a ready
        // printer, {false, {}} one that gave no answer.
        PrinterReport report;
        unsigned reasons;
    };
    const Row rows[] = {
        {"ready", {true, {}}, PAPPL_PREASON_NONE},
        {"no answer", {false, {}}, PAPPL_PREASON_OFFLINE},
        {"paper out", {true, {PrinterCondition::MediaEmpty}}, PAPPL_PREASON_MEDIA_EMPTY},
        {"head open", {true, {PrinterCondition::HeadOpen}}, PAPPL_PREASON_COVER_OPEN},
        {"ribbon out", {true, {PrinterCondition::RibbonEmpty}}, PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
        {"paused", {true, {PrinterCondition::Paused}}, PAPPL_PREASON_OFFLINE},
        {"paper low", {true, {PrinterCondition::MediaLow}}, PAPPL_PREASON_MEDIA_LOW},
        {"too hot", {true, {PrinterCondition::HeadTooHot}}, PAPPL_PREASON_OTHER},
        {"paper out, paused",
         {true, {PrinterCondition::MediaEmpty, PrinterCondition::Paused}},
         PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_OFFLINE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(unsigned(report_reasons(row.report)), row.reasons);
        // Every reason set from a report is one the next report can clear.
        EXPECT_EQ(unsigned(report_reasons(row.report)) & ~status_reasons, 0u);
    }
}

// The board at the beats of one printer's life: each row is one step, what it does and what
// the board then says.
TEST(StatusBoard, DecidesWhomToAskWhatReasonsToSetAndWhatHeldJobsSee) {
    using Printer = StatusBoard::Printer;
    // The board is handed the time of every beat, so the test walks through eleven seconds without
    // sleeping.
    const auto t0 = StatusBoard::Clock::now();
    const Printer idle{1, "10.0.0.5:9100", false};
    const Printer busy{2, "10.0.0.6:9100", true};
    const PrinterReport paper_out{true, {PrinterCondition::MediaEmpty}};
    const PrinterReport low{true, {PrinterCondition::MediaLow}};
    const PrinterReport ready{true, {}};

    StatusBoard board;
    board.set_interval(5s);
    struct Step {
        const char* what;
        std::function<void()> act;
        std::chrono::seconds at;                 // the beat's time from t0
        std::vector<Printer> asked;              // whom the beat at `at` asks
    };
    // The steps share one board and build on each other, so their order matters. The ask at 6s for
    // the held printer must not restart the interval: the idle one was asked at 5s and is due
    // again at 10s, not 11s.
    const Step steps[] = {
        {"first beat: every idle printer, not the busy one", [] {}, 0s, {idle}},
        {"within the interval nobody", [] {}, 1s, {}},
        {"interval passed: idle ones again", [] {}, 5s, {idle}},
        {"a job waits for the busy printer: asked at every beat though busy",
         [&] { board.hold(busy.id, +1); }, 6s, {busy}},
        {"at the interval both", [] {}, 10s, {idle, busy}},
        {"the job stops waiting: the busy one is left alone", [&] { board.hold(busy.id, -1); }, 11s, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        const auto now = t0 + step.at;
        EXPECT_EQ(board.due(now), !step.asked.empty());
        EXPECT_EQ(board.to_ask({idle, busy}, now), step.asked);
    }

    struct Answer {
        const char* what;
        int id;
        // Either a report or, as std::unexpected, the text saying why the printer could not be
        // reached.
        StatusAnswer answer;
        std::vector<std::pair<int, pappl_preason_t>> news;
        std::string fault;
        std::string unreachable;
    };
    // All four answers go to printer 1 in turn, so each row also shows that the previous one
    // leaves nothing behind: media-low replaces media-empty, and the ready report empties the
    // unreachable text.
    const Answer answers[] = {
        {"paper out: media-empty, and a job is held for it", 1, paper_out, {{1, PAPPL_PREASON_MEDIA_EMPTY}}, "paper out", ""},
        {"a warning holds nobody", 1, low, {{1, PAPPL_PREASON_MEDIA_LOW}}, "", ""},
        {"out of reach: offline, and why", 1, std::unexpected("Connection refused"), {{1, PAPPL_PREASON_OFFLINE}}, "",
         "Connection refused"},
        {"ready again: all ours cleared", 1, ready, {{1, PAPPL_PREASON_NONE}}, "", ""},
    };
    // Taken as found, so the loop checks only that each record adds one, the unreachable answer
    // included.
    std::uint64_t count = board.answers(1);
    for (const auto& a : answers) {
        SCOPED_TRACE(a.what);
        board.record(a.id, a.answer);
        EXPECT_EQ(board.answers(a.id), ++count);
        EXPECT_EQ(board.take_news(), a.news);
        EXPECT_TRUE(board.take_news().empty()) << "news is taken once";
        EXPECT_EQ(board.fault(a.id), a.fault);
        EXPECT_EQ(board.unreachable(a.id), a.unreachable);
    }

    // A deleted printer is forgotten, unless a job still waits for it.
    board.record(2, paper_out);
    board.hold(2, +1);
    board.forget(2);
    EXPECT_EQ(board.fault(2), "paper out");
    // The steps above left this printer's holds balanced, so this brings the count back to zero.
    // Only then does forget drop both the fault and the answer count.
    board.hold(2, -1);
    board.forget(2);
    EXPECT_EQ(board.fault(2), "");
    EXPECT_EQ(board.answers(2), 0u);
}

}  // namespace
}  // namespace sorvane_printer_app
