/*
 * Checks how a Zebra's replies to ~HQES and ~HS become a PrinterReport, from plain strings up to a
 * network connection. Two helpers, hqes and hs, build the reply bytes that the tests share. The
 * bytes go first straight to the parser and the completeness check, then through a socket pair to
 * PrinterReplyReader, and last through a loopback listener to query_printer_report. The later
 * tests also time the calls, because giving up early enough matters there as much as the report
 * does.
 */
#include "sorvane/printer.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "sorvane/files.hpp"
#include "sorvane_test/loopback_endpoint.hpp"
#include "sorvane_test/loopback_listener.hpp"

namespace {

using namespace std::chrono_literals;
using sorvane_printer::PrinterCondition;
using sorvane_printer::PrinterReport;

// A Zebra's ~HQES reply with error group 1 `errors` and warning group 1 `warnings`.
std::string hqes(const char* errors, const char* warnings = "00000000") {
    // Each flag follows from its mask, so the two cannot disagree: errors of 00000001 give the
    // line "1 00000000 00000001". The mask must be written with all eight digits, since a shorter
    // zero would count as set. The std::string makes this compare text, not pointers.
    const bool e = std::string(errors) != "00000000";
    const bool w = std::string(warnings) != "00000000";
    return std::string("\x02\r\nPRINTER STATUS\r\n   ERRORS:         ") + (e ? "1" : "0") + " 00000000 " + errors +
           "\r\n   WARNINGS:       " + (w ? "1" : "0") + " 00000000 " + warnings + "\r\n\x03\r\n";
}

// A Zebra's three ~HS strings: paper out, pause, under and over temperature in the first;
// head up and ribbon out in the second.
std::string hs(int paper_out, int paused, int head_up = 0, int ribbon_out = 0, int cold = 0, int hot = 0) {
    const auto d = [](int v) { return std::to_string(v); };
    // The literal is split after \x02 because a hex escape swallows every hex digit that follows
    // it; joined to 030 it would be one escape too large for a char. Paper out and pause are the
    // second and third fields, cold and hot the eleventh and twelfth.
    return "\x02" "030," + d(paper_out) + "," + d(paused) + ",1218,000,0,0,0,000,0," + d(cold) + "," + d(hot) +
           "\x03\r\n\x02" "001,0," + d(head_up) + "," + d(ribbon_out) + ",0,2,6,0,00000000,1,000\x03\r\n"
           "\x02" "1234,0\x03\r\n";
}

// The first member of an expected report says whether a valid reply was found; the second lists
// the conditions. A condition that both replies state appears once, and the list follows the
// enum's order, not the order of arrival.
TEST(ParsePrinterReport, ReadsBothRepliesOfAZebra) {
    using enum PrinterCondition;
    struct Case {
        const char* name;
        std::string bytes;
        PrinterReport expected;
    };
    // The error group is a bit mask: 0000000D is 8 + 4 + 1, which gives CutterFault, HeadOpen and
    // MediaEmpty. In the head temperature row the heat comes from ~HQES and the cold from ~HS, so
    // both are listed. Forty bytes of ~HQES end just after the error flag, before either group,
    // and a Z among the hex digits voids the whole reply.
    const Case cases[] = {
        {"ready", hqes("00000000") + hs(0, 0), {true, {}}},
        {"paper out in both", hqes("00000001") + hs(1, 0), {true, {MediaEmpty}}},
        {"ribbon out", hqes("00000002") + hs(0, 0, 0, 1), {true, {RibbonEmpty}}},
        {"head open", hqes("00000004") + hs(0, 0, 1), {true, {HeadOpen}}},
        {"a pause shows in ~HS only", hqes("00000000") + hs(0, 1), {true, {Paused}}},
        {"newer firmware flags the pause in ~HQES", hqes("00010000"), {true, {Paused}}},
        {"several errors in enum order", hqes("0000000D"), {true, {MediaEmpty, HeadOpen, CutterFault}}},
        {"head temperature", hqes("00000010") + hs(0, 0, 0, 0, 1, 0), {true, {HeadTooHot, HeadTooCold}}},
        {"paper near end is a warning", hqes("00000000", "00000008"), {true, {MediaLow}}},
        {"~HS alone still answers", hs(1, 0), {true, {MediaEmpty}}},
        {"silence", "", {false, {}}},
        {"garbage", "HTTP/1.1 400 Bad Request\r\n\r\n", {false, {}}},
        {"a frame of words", "\x02hello, world\x03", {false, {}}},
        {"~HQES cut short", hqes("00000001").substr(0, 40), {false, {}}},
        {"~HQES with a bad group", "\x02PRINTER STATUS\r\nERRORS: 1 00000000 0000000Z\r\nWARNINGS: 0 00000000 00000000\x03",
         {false, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto report = sorvane_printer::parse_printer_report(c.bytes);
        EXPECT_EQ(report, c.expected);
    }
}

TEST(ParsePrinterReport, ErrorsAndTheirWords) {
    // Errors 00000005 are 4 + 1, head open and paper out; warning 00000008 is low labels. The
    // pause comes from ~HS, which also repeats the paper out.
    const auto report = sorvane_printer::parse_printer_report(hqes("00000005", "00000008") + hs(1, 1));
    EXPECT_TRUE(report.has_error());
    EXPECT_EQ(report.text_en(), "paper out; head open; paused; labels running low");
    EXPECT_EQ(report.text_zh(), "缺纸；打印头打开；已暂停；标签即将用完");
    // One remedy is given for the whole report, here the one for missing labels, although the head
    // is open and the printer paused as well.
    EXPECT_EQ(report.remedy_en(), "they print once labels are loaded");
    EXPECT_EQ(report.remedy_zh(), "装入标签后即会打印");
    const auto warning_only = sorvane_printer::parse_printer_report(hqes("00000000", "00000008"));
    // A warning alone is no error and has no remedy, so has_error must not be read as "the list is
    // not empty".
    EXPECT_FALSE(warning_only.has_error());
    EXPECT_EQ(warning_only.remedy_en(), "");
    EXPECT_EQ(sorvane_printer::condition_code(PrinterCondition::MediaEmpty), "media-empty");
    EXPECT_EQ(sorvane_printer::condition_code(PrinterCondition::HeadOpen), "cover-open");
    EXPECT_EQ(sorvane_printer::condition_code(PrinterCondition::RibbonEmpty), "marker-supply-empty");
    EXPECT_EQ(sorvane_printer::condition_code(PrinterCondition::Paused), "paused");
}

TEST(PrinterReportComplete, WaitsForBothRepliesWhole) {
    const std::string both = hqes("00000000") + hs(0, 0);
    EXPECT_TRUE(sorvane_printer::printer_report_complete(both));
    // ~HQES alone is not enough: a pause may show only in the ~HS that follows.
    EXPECT_FALSE(sorvane_printer::printer_report_complete(hqes("00000000")));
    // The last four bytes are the final 0, \x03, \r and \n, so the third ~HS string is left
    // without its end mark.
    EXPECT_FALSE(sorvane_printer::printer_report_complete(both.substr(0, both.size() - 4)));
}

// The one reader behind the status check and the filter's back-channel, fed through a socket
// pair: what it keeps, and whether it stops for good.
TEST(PrinterReplyReader, StopsAtAWholeAnswerTheGraceOrTheChannelsEnd) {
    using sorvane_core::UniqueFd;
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // written before reading
        bool close_after;
        PrinterReport expected;
        bool ended;
        bool flooded;
    };
    const std::string both = hqes("00000001") + hs(1, 0);
    // The first row's cuts fall after byte 9, inside the word PRINTER, and after byte 59, at the
    // end of the errors line, so no piece can be parsed alone.
    const Case cases[] = {
        {"both replies, in pieces", {both.substr(0, 9), both.substr(9, 50), both.substr(59)}, false,
         {true, {PrinterCondition::MediaEmpty}}, false, false},
        // Reading stops shortly after a whole ~HQES, long before the deadline.
        {"~HQES, silent on ~HS", {hqes("00000004")}, false, {true, {PrinterCondition::HeadOpen}}, false, false},
        {"~HQES, then the channel closes", {hqes("00000004")}, true, {true, {PrinterCondition::HeadOpen}}, true, false},
        {"closed without a word", {}, true, {}, true, false},
        // What came before the excess is kept; the status check gives it up, the filter reads it.
        {"a flood after the answer", {hqes("00000004"), std::string(5000, 'x')}, false,
         {true, {PrinterCondition::HeadOpen}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        const UniqueFd ours(fds[0]);
        UniqueFd printer(fds[1]);
        // Nobody reads yet, so the pieces must fit in the socket's buffer, or this write would
        // block.
        for (const auto& piece : c.pieces) ASSERT_TRUE(sorvane_core::write_all(printer.get(), piece));
        // Assigning an empty UniqueFd closes the printer's end; the reader still gets the buffered
        // bytes before the end of the stream. In the other rows this end stays open, so the reader
        // has to stop by itself.
        if (c.close_after) printer = UniqueFd();
        sorvane_printer::PrinterReplyReader reader(ours.get());
        const auto start = std::chrono::steady_clock::now();
        reader.read_until(start + 30s);
        // Far below the 30 s deadline, so a reader that simply waits it out fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(reader.report(), c.expected);
        // Ended is true for a closed channel and for a flood, but false after a whole answer or
        // the grace, when more could still be read.
        EXPECT_EQ(reader.ended(), c.ended);
        EXPECT_EQ(reader.flooded(), c.flooded);
    }
}

TEST(PrinterReplyReader, TakesWhatHasArrivedWithoutWaitingAndForgetsItOnClear) {
    using sorvane_core::UniqueFd;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const UniqueFd ours(fds[0]);
    const UniqueFd printer(fds[1]);
    sorvane_printer::PrinterReplyReader reader(ours.get());
    // Nothing yet: it returns at once (a wait would hang here, the printer never writing more).
    reader.read_available();
    EXPECT_EQ(reader.report(), PrinterReport{});
    const std::string both = hqes("00000000") + hs(0, 1);
    // Twenty bytes stop just short of the word ERRORS, inside the first frame.
    ASSERT_TRUE(sorvane_core::write_all(printer.get(), both.substr(0, 20)));
    reader.read_available();
    EXPECT_FALSE(reader.complete());
    ASSERT_TRUE(sorvane_core::write_all(printer.get(), both.substr(20)));
    reader.read_available();
    // Complete only if the reader kept the first twenty bytes and joined the rest to them.
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(reader.report(), (PrinterReport{true, {PrinterCondition::Paused}}));
    reader.clear();
    EXPECT_EQ(reader.report(), PrinterReport{});
    // Clearing drops the bytes, and the channel is still open, so the reader can go on to another
    // answer.
    EXPECT_FALSE(reader.ended());
}

// A printer on 127.0.0.1 that reads the request, then answers `reply` in pieces (or, without
// `answer`, stays silent while the connection is open). Real printers answer in several
// segments; the reader must join them.
sorvane_test::LoopbackReply scripted_answer(std::string reply, bool answer = true) {
    return sorvane_test::LoopbackReply::after("~HS\r\n", answer ? std::move(reply) : std::string(), 7);
}

TEST(QueryPrinterReport, AsksThePrinterOnItsPort) {
    const sorvane_test::LoopbackListener printer(scripted_answer(hqes("00000001") + hs(1, 0)));
    EXPECT_EQ(sorvane_printer::query_printer_report(printer.address(), 1500ms),
              (PrinterReport{true, {PrinterCondition::MediaEmpty}}));
    // The printer answered before the reader returned, so it had read the whole request.
    EXPECT_EQ(printer.received(), sorvane_printer::printer_report_request);
}

TEST(QueryPrinterReport, NoReportWithinTheDeadline) {
    using sorvane_test::LoopbackEndpoint;
    struct Case {
        const char* name;
        std::string reply;
        bool answer;
        PrinterReport expected;
    };
    // With answer false the reply is not sent at all. The last row shows that a lone ~HQES still
    // counts when ~HS never comes.
    const Case cases[] = {
        {"silent printer", "", false, {}},
        {"garbage", std::string(300, 'x'), true, {}},
        {"only ~HQES, silent on ~HS", hqes("00000004"), true, {true, {PrinterCondition::HeadOpen}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const sorvane_test::LoopbackListener printer(scripted_answer(c.reply, c.answer));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(sorvane_printer::query_printer_report(printer.address(), 400ms), c.expected);
        // The deadline holds: a status check must never wait on a printer longer than it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    }
    const LoopbackEndpoint refusing(LoopbackEndpoint::State::Refusing);
    ASSERT_TRUE(refusing.ok());
    // Failures to connect give the same empty report as silence; the reason is to be had from
    // reach_printer instead.
    EXPECT_EQ(sorvane_printer::query_printer_report(refusing.target(), 400ms), PrinterReport{});
    const LoopbackEndpoint stalled(LoopbackEndpoint::State::Stalled);
    ASSERT_TRUE(stalled.ok());
    // Timed because a stalled connection can use up the whole deadline before a byte is sent.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sorvane_printer::query_printer_report(stalled.target(), 400ms), PrinterReport{});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(sorvane_printer::query_printer_report("not a target", 400ms), PrinterReport{});
}

}  // namespace
