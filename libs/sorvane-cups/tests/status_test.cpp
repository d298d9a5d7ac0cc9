/*
 * Checks how a printer's state is worked out from two sources: the words of the lpstat status
 * text, and for network queues a connection attempt to the host in the device URI. The first tests
 * cover the steps alone: reading the words, cutting the probe target out of the URI and turning it
 * into a socket address. The check_printer tests then run the whole path, which lists the queues,
 * resolves the name, asks for that queue's status and probes if the URI calls for it. They use
 * canned answers, loopback endpoints and finally fake lpstat scripts.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>

#include "cups_internal.hpp"
#include "fake_runner.hpp"
#include "sorvane_test/fake_tools.hpp"
#include "sorvane_test/loopback_endpoint.hpp"
#include "sorvane/cups.hpp"

namespace sorvane_cups {
namespace {

using detail::network_probe_target;
using testing::FakeRunner;
using sorvane_test::FakeToolsOnPath;
using sorvane_test::LoopbackEndpoint;

// These three texts belong to verdicts read from the status words. A network probe brings its own
// text with the target in it.
const std::string connected_detail = "The printer queue reports that the printer is available.";
const std::string unreachable_detail =
    "The printer queue reports that the printer is not currently reachable.";
const std::string unknown_detail = "The printer status could not be confirmed quickly.";
// A USB URI yields no probe target, so for this queue the status words alone decide the connection
// state.
const char* const zebra_usb = "usb://Zebra%20Technologies/ZTC%20ZP%20500?serial=1";

// Not-reachable words are weighed before available ones, so a text holding both must read as not
// connected. Text with neither is unknown, never a guess.
TEST(StatusConnectionState, ReadsTheWordsOfTheStatusText) {
    struct Case {
        const char* name;
        const char* status;
        const char* state;
    };
    // "offline-report" must not count as "offline", though it contains it: beside "is idle." the
    // state stays connected. With "offline-report offline" the second word still counts and the
    // state is not connected. A disabled queue with "Alerts: none" is connected, because being
    // disabled says nothing about reaching the device.
    const Case cases[] = {
        {"idle", "printer Zebra_ZP_500 is idle.  enabled since Mon 10:00", "connected"},
        {"disabled, no alerts", "printer Zebra_ZP_500 disabled since Mon 10:00 -\n\tAlerts: none", "connected"},
        {"printing", "printer Zebra_ZP_500 now printing Zebra_ZP_500-12.  enabled since Mon", "connected"},
        {"ready", "Ready to print.", "connected"},
        {"idle needs its leading space and period", "printer X is idle", "unknown"},
        {"offline-report alone is no verdict", "\tAlerts: offline-report", "unknown"},
        {"offline-report beside idle", "printer X is idle.  enabled since Mon\n\tAlerts: offline-report",
         "connected"},
        {"offline-report in capitals", "printer X is idle.\n\tAlerts: OFFLINE-REPORT", "connected"},
        {"offline beside offline-report", "printer X is idle.\n\tAlerts: offline-report offline", "not_connected"},
        {"waiting, any case", "WAITING FOR PRINTER TO BECOME AVAILABLE.", "not_connected"},
        {"unable to connect", "Unable to connect to printer; will retry in 30 seconds.", "not_connected"},
        {"unable to locate", "Unable to locate printer \"zebra.local\".", "not_connected"},
        {"not connected", "The printer is not connected.", "not_connected"},
        {"unreachable", "The printer is unreachable at this time.", "not_connected"},
        {"could not connect", "Could not connect to printer.", "not_connected"},
        {"not-reachable words win over available ones", "printer X is idle.  Printer is offline.", "not_connected"},
        {"Chinese idle (Debian)", "打印机 Zebra_ZP_500 目前空闲。从 Tue 开始启用", "connected"},
        {"Chinese idle", "打印机“Zebra”闲置，启用时间 周一", "connected"},
        {"Chinese ready", "就绪", "connected"},
        {"Chinese printing", "正在打印 Zebra-3", "connected"},
        {"Chinese enabled since", "启用时间：周一 10:00", "connected"},
        {"Chinese no alerts", "警报：none", "connected"},
        {"Chinese no alerts (Debian)", "警告：none", "connected"},
        {"Chinese offline", "打印机脱机", "not_connected"},
        {"Chinese offline, other word", "打印机离线", "not_connected"},
        {"Chinese cannot connect", "无法连接到打印机。闲置", "not_connected"},
        {"empty", "", "unknown"},
        {"nothing known", "printer X stopped.", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [state, detail] = status_connection_state(c.status);
        EXPECT_EQ(state, c.state);
        // The detail follows from the state, so the table needs to name just the state.
        const std::string expected_detail = state == "connected"       ? connected_detail
                                            : state == "not_connected" ? unreachable_detail
                                                                       : unknown_detail;
        EXPECT_EQ(detail, expected_detail);
    }
}

// An empty optional means that no probe is made, which is right for USB and for DNS-SD names that
// are not a host. Otherwise the result is host and port in one string, ready for resolve_socket.
TEST(NetworkProbeTarget, TakesTheHostPartOfNetworkUris) {
    struct Case {
        const char* name;
        const char* device;
        std::optional<std::string> expected;
    };
    // Without a port in the URI the target gets 9100 whatever the scheme, so an ipp URI is not
    // probed on its usual port 631. A port given in the URI is kept. The scheme is matched in any
    // case, but only at the very start.
    const Case cases[] = {
        {"socket without port", "socket://10.0.0.5", "10.0.0.5:9100"},
        {"socket with port", "socket://10.0.0.5:6101", "10.0.0.5:6101"},
        {"IPP without port probes 9100", "ipp://printer.local/ipp/print", "printer.local:9100"},
        {"IPPS with port", "ipps://printer.local:631/ipp/print", "printer.local:631"},
        {"LPD", "lpd://10.0.0.7/queue", "10.0.0.7:9100"},
        {"scheme in capitals", "SOCKET://10.0.0.5", "10.0.0.5:9100"},
        {"trailing slash", "socket://10.0.0.5:9100/", "10.0.0.5:9100"},
        {"a second scheme marker ends the host", "socket://10.0.0.5://x", "10.0.0.5:9100"},
        {"query stays with the host", "socket://10.0.0.5?contimeout=30", "10.0.0.5?contimeout=30:9100"},
        {"bracketed IPv6 with port", "socket://[::1]:9100", "[::1]:9100"},
        {"empty host", "socket://", ":9100"},
        {"USB", zebra_usb, std::nullopt},
        {"DNS-SD", "dnssd://Zebra._pdl-datastream._tcp.local/", std::nullopt},
        {"HTTP", "http://10.0.0.5:631/ipp", std::nullopt},
        {"no URI", "", std::nullopt},
        {"scheme must lead", "usb://socket://10.0.0.5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(network_probe_target(c.device), c.expected);
    }
}

// Numeric addresses need no name lookup, so the result does not depend on the machine's network.
TEST(ResolveSocket, ReadsNumericAddresses) {
    const auto v4 = resolve_socket("127.0.0.1:9100");
    ASSERT_TRUE(v4) << v4.error().message();
    // The family has to be settled before the storage is read as sockaddr_in, since another family
    // lays out its bytes differently. A failed assertion stops the test before that cast.
    ASSERT_EQ(v4->storage.ss_family, AF_INET);
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&v4->storage);
    // Port and address are stored in network byte order, and INADDR_LOOPBACK is a host order
    // constant, so both are converted before comparing.
    EXPECT_EQ(ntohs(in4->sin_port), 9100);
    EXPECT_EQ(ntohl(in4->sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(v4->length, sizeof(sockaddr_in));

    // The brackets mark where the IPv6 address ends, which leaves the last colon free to introduce
    // the port.
    const auto v6 = resolve_socket("[::1]:6101");
    ASSERT_TRUE(v6) << v6.error().message();
    ASSERT_EQ(v6->storage.ss_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(&v6->storage)->sin6_port), 6101);
}

// Two texts are told apart: "invalid socket address" when host and port cannot be separated, and
// "invalid port value" when the port part is no number from 0 to 65535.
TEST(ResolveSocket, RejectsTargetsWithoutAUsablePort) {
    struct Case {
        const char* target;
        const char* expected;
    };
    // An IPv6 address without brackets is refused, because its last group could as well be a port.
    // 65536 is one more than 16 bits can hold. A service name such as "ipp" is not looked up.
    const Case cases[] = {
        {"10.0.0.5", "Could not open a connection to 10.0.0.5: invalid socket address"},
        {"[fe80::1]", "Could not open a connection to [fe80::1]: invalid socket address"},
        {"fe80::1:9100", "Could not open a connection to fe80::1:9100: invalid socket address"},
        {"10.0.0.5:", "Could not open a connection to 10.0.0.5:: invalid port value"},
        {"10.0.0.5:ipp", "Could not open a connection to 10.0.0.5:ipp: invalid port value"},
        {"10.0.0.5:65536", "Could not open a connection to 10.0.0.5:65536: invalid port value"},
        {"10.0.0.5:-1", "Could not open a connection to 10.0.0.5:-1: invalid port value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto address = resolve_socket(c.target);
        ASSERT_FALSE(address);
        // The kind is the same as for a refused connection, so a caller handles an unreadable
        // target and an unreachable printer in one way.
        EXPECT_TRUE(std::holds_alternative<CupsError::NetworkConnectFailed>(address.error().kind()));
        EXPECT_EQ(address.error().message(), c.expected);
    }
}

// Builds a long status text as lpstat -l prints it. The "Alerts: none" line alone would read as
// connected, so a test that wants another verdict must put stronger words on the first line.
std::string status_of(const std::string& queue, const std::string& words) {
    return "printer " + queue + " " + words + "\n\tForm mounted:\n\tAlerts: none\n";
}

// Runs check_printer on a USB queue, where both the enabled flag and the connection state come
// from the status text.
TEST(CheckPrinter, ReportsQueueAndStateFromTheStatusText) {
    struct Case {
        const char* name;
        std::string requested;
        std::string status;
        PrinterCheck expected;
    };
    // The result keeps the request untrimmed, " zebra zp 500 ", beside the resolved queue name.
    // Enabled and connected are separate answers: a disabled queue without alerts is still
    // connected. Blank status text leaves the enabled flag empty, because neither yes nor no can
    // be read from it.
    const Case cases[] = {
        {"idle USB queue, name given loosely",
         " zebra zp 500 ",
         "printer Zebra_ZP_500 is idle.  enabled since Mon 10:00\n",
         {" zebra zp 500 ", "Zebra_ZP_500", zebra_usb, true, std::nullopt, "connected", connected_detail, std::nullopt}},
        {"disabled queue",
         "Zebra_ZP_500",
         "printer Zebra_ZP_500 disabled since Mon 10:00 -\n\tPaused\n\tAlerts: none\n",
         {"Zebra_ZP_500", "Zebra_ZP_500", zebra_usb, false, std::nullopt, "connected", connected_detail, std::nullopt}},
        {"disabled queue, Chinese",
         "Zebra_ZP_500",
         "打印机 Zebra_ZP_500 已停用\n\t警报：none\n",
         {"Zebra_ZP_500", "Zebra_ZP_500", zebra_usb, false, std::nullopt, "connected", connected_detail, std::nullopt}},
        {"disabled queue, Chinese (Debian)",
         "Zebra_ZP_500",
         "打印机 Zebra_ZP_500 从 Mon 开始被禁用 -\n\t警告：none\n",
         {"Zebra_ZP_500", "Zebra_ZP_500", zebra_usb, false, std::nullopt, "connected", connected_detail, std::nullopt}},
        {"DISABLED in capitals",
         "Zebra_ZP_500",
         "Printer Zebra_ZP_500 DISABLED, waiting for printer to become available",
         {"Zebra_ZP_500", "Zebra_ZP_500", zebra_usb, false, std::nullopt, "not_connected", unreachable_detail, std::nullopt}},
        {"empty status text",
         "Zebra_ZP_500",
         " \n\t\n",
         {"Zebra_ZP_500", "Zebra_ZP_500", zebra_usb, std::nullopt, std::nullopt, "unknown", unknown_detail, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner;
        runner.devices(std::string("device for Zebra_ZP_500: ") + zebra_usb + "\n");
        runner.on("lpstat", {"-l", "-p", "Zebra_ZP_500"}, FakeRunner::exited(0, c.status));
        const auto check = check_printer(runner, c.requested);
        ASSERT_TRUE(check) << check.error().message();
        EXPECT_EQ(*check, c.expected);
        // The list must come first, since the status is asked for under the resolved name and not
        // under the request. Comparing the whole record also fails on a repeated or additional
        // call.
        const std::vector<testing::Call> calls = {{"lpstat", {"-v"}}, {"lpstat", {"-l", "-p", "Zebra_ZP_500"}}};
        EXPECT_EQ(runner.calls(), calls);
    }
}

// Uses real connections on the loopback interface, so success, refusal and time-out come from the
// system and not from a fake.
TEST(CheckPrinter, ProbesNetworkPrintersOn127001) {
    // The endpoints are declared outside the loop and live until the test ends, because the table
    // holds their targets and the probes need them in that state.
    LoopbackEndpoint listening(LoopbackEndpoint::State::Listening);
    LoopbackEndpoint refusing(LoopbackEndpoint::State::Refusing);
    LoopbackEndpoint stalled(LoopbackEndpoint::State::Stalled);
    // Without this check an endpoint that failed to set up would show later as a wrong probe
    // result.
    ASSERT_TRUE(listening.ok() && refusing.ok() && stalled.ok());
    struct Case {
        const char* name;
        std::string device;
        std::string state;
        std::string detail;
    };
    // In the last case the text after the colon is "printer", which is no number. The check still
    // succeeds as a whole and reports not connected, with the resolver's message as the detail.
    const Case cases[] = {
        {"socket printer listening", "socket://" + listening.target(), "connected",
         "Reached " + listening.target() + "."},
        {"IPP printer listening, path cut", "ipp://" + listening.target() + "/ipp/print", "connected",
         "Reached " + listening.target() + "."},
        {"nothing listening", "socket://" + refusing.target(), "not_connected",
         "Could not open a connection to " + refusing.target() + ": Connection refused"},
        {"no answer within the time-out", "socket://" + stalled.target(), "not_connected",
         "Could not open a connection to " + stalled.target() + ": Connection timed out"},
        {"target the resolver cannot read", "lpd://127.0.0.1:printer/queue", "not_connected",
         "Could not open a connection to 127.0.0.1:printer: invalid port value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner;
        runner.devices("device for Label: " + c.device + "\n");
        // The words say offline: for network printers only the probe counts.
        runner.on("lpstat", {"-l", "-p", "Label"}, FakeRunner::exited(0, status_of("Label", "is idle. offline")));
        // A steady clock is not moved by changes of the system time, so the measured span can be
        // trusted.
        const auto started = std::chrono::steady_clock::now();
        const auto check = check_printer(runner, "Label");
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(check) << check.error().message();
        EXPECT_EQ(check->device, c.device);
        // The enabled flag still comes from the words "is idle", although the connection state
        // ignores them for a network queue.
        EXPECT_EQ(check->queue_enabled, true);
        EXPECT_EQ(check->accepting_jobs, std::nullopt);
        EXPECT_EQ(check->connection_state, c.state);
        EXPECT_EQ(check->connection_detail, c.detail);
        // Three seconds leave room for a slow machine, yet are short enough to notice if the
        // stalled case fell back on the system's own, much longer connection time-out.
        EXPECT_LT(elapsed, std::chrono::seconds(3));  // the time-out is one second
    }
}

// An unreadable queue list, an unresolved name or a failed status query must end the check with an
// error. That differs from an unreachable network printer, which is a normal result.
TEST(CheckPrinter, FailsWhenQueuesOrStatusCannotBeRead) {
    struct Case {
        const char* name;
        FakeRunner::Answer devices;
        FakeRunner::Answer status;  // for "Office"
        std::string requested;
        const char* expected;
        // How many times lpstat may run: 1 if the check must stop after the list or the name, 2 if
        // it gets as far as the status query.
        std::size_t calls;
    };
    const auto office = FakeRunner::exited(0, "device for Office: ipp://10.0.0.9/ipp/print\n");
    // An empty status answer is a filler for cases that stop after the first call. "Auto" in the
    // killed case resolves to Office because that is the one queue listed, so the message names
    // Office.
    const Case cases[] = {
        {"lpstat -v fails", FakeRunner::exited(1, "", "lpstat: Bad file descriptor\n"), {}, "Office",
         "Could not run lpstat -v: lpstat: Bad file descriptor", 1},
        {"no queues", FakeRunner::exited(0, ""), {}, "Office", "No printers were found in CUPS.", 1},
        {"unknown printer", office, {}, "Nope",
         "Printer \"Nope\" was not found. Available printers: Office", 1},
        {"status query fails", office,
         FakeRunner::exited(1, "", "lpstat: Invalid destination name in list \"Office\".\n"), "Office",
         "Could not run lpstat -l -p Office: lpstat: Invalid destination name in list \"Office\".", 2},
        {"status query killed", office, FakeRunner::killed(9), "Auto",
         "Could not run lpstat -l -p Office: exit status None", 2},
        {"status query cannot start", office, std::unexpected("No such file or directory"), "Office",
         "Could not run lpstat -l -p Office: No such file or directory", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner;
        runner.on("lpstat", {"-v"}, c.devices);
        // The status answer is registered only where the call is expected. Elsewhere a stray
        // status query makes FakeRunner report a test failure by itself.
        if (c.calls == 2) runner.on("lpstat", {"-l", "-p", "Office"}, c.status);
        const auto check = check_printer(runner, c.requested);
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().message(), c.expected);
        EXPECT_EQ(runner.calls().size(), c.calls);
    }
}

using CheckPrinterWithFakeLpstat = FakeToolsOnPath;

// Runs both queries through real processes, which also shows that a Chinese queue name reaches the
// tool unchanged as an argument.
TEST_F(CheckPrinterWithFakeLpstat, ReadsEnglishAndChineseTools) {
    struct Case {
        const char* name;
        const char* script;
        PrinterCheck expected;
    };
    // The script joins its arguments with spaces and compares the whole line, so a missing, extra
    // or reordered argument ends in exit 64. The queue in the Chinese case is both disabled and
    // offline, which gives false and not connected.
    const Case cases[] = {
        {"English",
         "case \"$*\" in\n"
         "  -v) printf 'device for Zebra_ZP_500: usb://Zebra/ZD420?serial=1\\n' ;;\n"
         "  '-l -p Zebra_ZP_500') printf 'printer Zebra_ZP_500 is idle.  enabled since Mon\\n\\tAlerts: none\\n' ;;\n"
         "  *) exit 64 ;;\n"
         "esac",
         {"Auto", "Zebra_ZP_500", "usb://Zebra/ZD420?serial=1", true, std::nullopt, "connected", connected_detail, std::nullopt}},
        {"Chinese",
         "case \"$*\" in\n"
         "  -v) printf '用于 标签 的设备：usb://Zebra/ZD420?serial=1\\n' ;;\n"
         "  '-l -p 标签') printf '打印机 标签 已停用\\n\\t打印机脱机\\n' ;;\n"
         "  *) exit 64 ;;\n"
         "esac",
         {"标签", "标签", "usb://Zebra/ZD420?serial=1", false, std::nullopt, "not_connected", unreachable_detail, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_tool("lpstat", c.script);
        // The request is taken from the expected result, since check_printer returns it as given.
        const auto check = check_printer(SystemRunner{}, c.expected.requested);
        ASSERT_TRUE(check) << check.error().message();
        EXPECT_EQ(*check, c.expected);
    }
}

// The script answers "-v" and exits, so the signal strikes only in the second call. That shows the
// error names the status command and not the listing.
TEST_F(CheckPrinterWithFakeLpstat, ReportsAStatusToolKilledBySignal) {
    add_tool("lpstat", "[ \"$1\" = -v ] && { printf 'device for Office: usb://x\\n'; exit 0; }\nkill -KILL $$");
    const auto check = check_printer(SystemRunner{}, "Office");
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().message(), "Could not run lpstat -l -p Office: exit status None");
}

// The listing succeeds at once and the status query hangs, so the query deadline must hold for
// that second call too. With exec the shell becomes the sleep itself, so ending the started
// process leaves no sleeping child behind.
TEST_F(CheckPrinterWithFakeLpstat, AStatusToolThatNeverAnswersIsEndedAtItsDeadline) {
    add_tool("lpstat", "[ \"$1\" = -v ] && { printf 'device for Office: usb://x\\n'; exit 0; }\nexec /bin/sleep 60");
    const auto check = check_printer(SystemRunner(ToolDeadlines{.query = std::chrono::milliseconds(300)}), "Office");
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().message(),
              "Could not run lpstat -l -p Office: lpstat did not answer within 300 milliseconds.");
}

}  // namespace
}  // namespace sorvane_cups
