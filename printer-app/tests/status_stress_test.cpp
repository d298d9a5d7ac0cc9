// Many printers of every kind asked at once, beat after beat, while jobs wait for some of them
// and printers come and go: the status rounds and the name resolver under load. Crashes and
// leaks are what it looks for; run it under AddressSanitizer. It runs for
// SORVANE_STRESS_SECONDS (default 15); bench/status_stress.sh runs it for minutes.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/files.hpp"
#include "sorvane_test/loopback_endpoint.hpp"
#include "sorvane_test/loopback_listener.hpp"
#include "status_board.hpp"

namespace sorvane_printer_app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A port on 127.0.0.1 that takes each connection and closes it at once.
class ClosingListener {
public:
    // Any failure returns early with port_ still 0 and no thread started; ok() and the destructor
    // both depend on that.
    ClosingListener() {
        listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        // The port in addr is still 0, so bind picks a free one and getsockname writes the chosen
        // port back into addr.
        if (!listen_ || ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_.get(), 16) != 0 ||
            ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        // The accepted descriptor lives in a temporary, which closes it at the end of the
        // statement. The thread uses listen_ and stop_ through this, so it has to be joined before
        // the members go.
        thread_ = std::thread([this] {
            while (!stop_) sorvane_core::UniqueFd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        });
    }
    ~ClosingListener() {
        // Set before the waking connection: the other way round, the loop could see false, go back
        // into accept and leave the join waiting.
        stop_ = true;
        // Wakes the accept; the connection is closed at once like the others.
        if (thread_.joinable()) {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(port_);
            const sorvane_core::UniqueFd waker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            (void)::connect(waker.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            thread_.join();
        }
    }
    bool ok() const { return port_ != 0; }
    std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }

private:
    sorvane_core::UniqueFd listen_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The flag before the two groups is 1 as soon as errors is anything but eight zeros: "00000001"
// gives "1 00000000 00000001".
std::string hqes(const char* errors) {
    const bool e = std::string(errors) != "00000000";
    return std::string("\x02\r\nPRINTER STATUS\r\n   ERRORS:         ") + (e ? "1" : "0") + " 00000000 " + errors +
           "\r\n   WARNINGS:       0 00000000 00000000\r\n\x03\r\n";
}

std::string hs(int paper_out) {
    // The literals are split after \x02 because a hex escape takes every hex digit that follows,
    // and would swallow the 030. With paper_out 1 the first line begins 030,1,0,1218.
    return "\x02" "030," + std::to_string(paper_out) + ",0,1218,000,0,0,0,000,0,0,0\x03\r\n"
           "\x02" "001,0,0,0,0,2,6,0,00000000,1,000\x03\r\n\x02" "1234,0\x03\r\n";
}

std::chrono::seconds stress_time() {
    const char* text = std::getenv("SORVANE_STRESS_SECONDS");
    // strtol gives 0 for text without a leading number, so unset, unreadable, zero and negative
    // values all end in the default of 15.
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 15);
}

TEST(StatusStress, FortyOddPrintersAskedEverySecond) {
    using sorvane_test::LoopbackEndpoint;
    using sorvane_test::LoopbackListener;
    using sorvane_test::LoopbackReply;
    // Held by pointer because a ClosingListener's thread keeps its this, which must not move as
    // the vector grows. Declared before rounds, the listeners and endpoints also outlive it.
    std::vector<std::unique_ptr<LoopbackListener>> listeners;
    std::vector<std::unique_ptr<LoopbackEndpoint>> endpoints;
    std::vector<std::unique_ptr<ClosingListener>> closers;
    std::vector<std::string> uris;
    std::vector<int> ready_ids, paper_out_ids, refused_ids;

    // The id is the size after the push, so the printer at index i has id i + 1, the same rule
    // list uses below.
    const auto add_listener = [&](LoopbackReply reply) {
        listeners.push_back(std::make_unique<LoopbackListener>(std::move(reply)));
        EXPECT_TRUE(listeners.back()->ok());
        uris.push_back(listeners.back()->device_uri());
        return static_cast<int>(uris.size());  // printer ids count from 1
    };
    // Ids follow the order of these loops: 1-5 ready, 6-10 paper out, 11-14 meaningless text of
    // 300 to 6300 bytes, 15-18 silent, 19-22 closing, 23-26 refusing, 27-28 stalled and 29-40 the
    // odd addresses.
    for (int i = 0; i < 5; ++i) ready_ids.push_back(add_listener(LoopbackReply::after("~HS\r\n", hqes("00000000") + hs(0), 7)));
    for (int i = 0; i < 5; ++i) paper_out_ids.push_back(add_listener(LoopbackReply::after("~HS\r\n", hqes("00000001") + hs(1))));
    for (int i = 0; i < 4; ++i) add_listener(LoopbackReply::at_once(std::string(300 + i * 2000, 'x')));
    for (int i = 0; i < 4; ++i) add_listener(LoopbackReply::silence());
    for (int i = 0; i < 4; ++i) {
        closers.push_back(std::make_unique<ClosingListener>());
        EXPECT_TRUE(closers.back()->ok());
        uris.push_back(closers.back()->uri());
    }
    for (int i = 0; i < 4; ++i) {
        endpoints.push_back(std::make_unique<LoopbackEndpoint>(LoopbackEndpoint::State::Refusing));
        EXPECT_TRUE(endpoints.back()->ok());
        uris.push_back("socket://" + endpoints.back()->target());
        refused_ids.push_back(static_cast<int>(uris.size()));
    }
    for (int i = 0; i < 2; ++i) {
        endpoints.push_back(std::make_unique<LoopbackEndpoint>(LoopbackEndpoint::State::Stalled));
        EXPECT_TRUE(endpoints.back()->ok());
        uris.push_back("socket://" + endpoints.back()->target());
    }
    // Names under .invalid never resolve, which gives the resolver lookups that fail; others are
    // malformed, have a port out of range or are no socket address. Those for which status_target
    // returns nothing are left out of the list.
    for (const char* odd : {"socket://nonexistent.invalid", "socket://printer-1.nonexistent.invalid:9100/",
                            "SOCKET://nonexistent.invalid:6101?contimeout=30", "socket://[::1]:1",
                            "socket://[::1", "socket://[]:9100", "socket://", "socket://:9100",
                            "socket://localhost:99999999999999999999", "socket://127.0.0.1:65536",
                            "socket://localhost:1", "usb://Zebra/ZD420?serial=1"}) {
        uris.emplace_back(odd);
    }
    // The choices by id below rest on this exact order and number of printers.
    ASSERT_EQ(uris.size(), 40u);

    StatusRounds rounds;
    rounds.set_interval(1s);
    // Printers come and go: every fifth beat a third of them is missing from the list.
    std::atomic<int> beat_count{0};
    const auto list = [&] {
        std::vector<StatusBoard::Printer> printers;
        const int beat = beat_count++;
        for (std::size_t i = 0; i < uris.size(); ++i) {
            const int id = static_cast<int>(i) + 1;
            // On beats 4, 9, 14 and so on, ids 3, 6, 9 up to 39 are missing.
            if (beat % 5 == 4 && id % 3 == 0) continue;
            if (auto target = sorvane_printer::status_target(uris[i])) printers.push_back({id, *target, id % 7 == 0});
        }
        return printers;
    };

    std::atomic<bool> stop{false};
    // Jobs waiting for printers, on threads of their own as PAPPL's jobs are.
    std::vector<std::jthread> jobs;
    for (int j = 0; j < 6; ++j) {
        // j is captured by value, since the loop changes it while the threads run.
        jobs.emplace_back([&, j] {
            // Ids 1, 8, 15, 22, 29 and 36: one ready, one paper out, one silent, one closing and
            // two odd addresses. None is a multiple of 7, so no job ever waits for a busy printer.
            const int id = j * 7 + 1;
            while (!stop) {
                rounds.hold(id, +1);
                // stop is looked at before each wait of at most 300ms, so a job ends soon after it
                // is set, and still passes the -1 that balances its hold.
                for (int k = 0; k < 3 && !stop; ++k) {
                    (void)rounds.fault(id);
                    (void)rounds.unreachable(id);
                    rounds.wait_for_answer(id, 300ms);
                }
                rounds.hold(id, -1);
            }
        });
    }

    const auto end = Clock::now() + stress_time();
    while (Clock::now() < end) {
        for (const auto& [id, reasons] : rounds.take_news()) {
            // Forgets 11, 22 and 33 whenever they have news. A job keeps holding 22, so forgetting
            // meets waiting; none of the three is among the ids checked at the end.
            if (id % 11 == 0) rounds.forget(id);
            (void)reasons;
        }
        // Called about ten times per interval, so most calls fall between the regular rounds,
        // where printers with a waiting job can still be asked.
        rounds.beat(list);
        std::this_thread::sleep_for(100ms);
    }
    // Must come before clear(), which joins the threads: they watch this flag, not the jthread's
    // own stop token.
    stop = true;
    jobs.clear();
    // The last round's answers, then the board's word on each kind.
    while (!rounds.idle()) std::this_thread::sleep_for(50ms);
    // Busy printers (every seventh) are asked only while a job waits for them.
    std::erase_if(ready_ids, [](int id) { return id % 7 == 0; });
    // Takes out id 7 and leaves 6, 8, 9 and 10. The ready and refused ids hold no multiple of 7
    // and stay as they are.
    std::erase_if(paper_out_ids, [](int id) { return id % 7 == 0; });
    std::erase_if(refused_ids, [](int id) { return id % 7 == 0; });
    for (const int id : ready_ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(rounds.fault(id), "");
        EXPECT_EQ(rounds.unreachable(id), "");
    }
    for (const int id : paper_out_ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(rounds.fault(id), "paper out");
    }
    for (const int id : refused_ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(rounds.unreachable(id), "Connection refused");
    }
    // Counts the calls of list, showing that rounds really ran during the test.
    EXPECT_GT(beat_count.load(), 2);
}

}  // namespace
}  // namespace sorvane_printer_app
