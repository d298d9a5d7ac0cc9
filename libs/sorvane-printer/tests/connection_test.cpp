// Where a printer's raw port is, finding it within a deadline, and reaching it.

#include "sorvane/printer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>

#include "sorvane_test/loopback_endpoint.hpp"
#include "sorvane_test/loopback_listener.hpp"

namespace sorvane_printer {
namespace {

using namespace std::chrono_literals;

TEST(StatusTarget, TakesTheRawPortOfSocketDevicesOnly) {
    struct Case {
        const char* uri;
        std::optional<std::string> target;
    };
    // A path, query or fragment is dropped. IPv6 brackets stay, because split_target refuses a
    // bare fe80::1:9100. An empty host, or a colon with no port after it, gives nothing instead of
    // falling back to 9100.
    const Case cases[] = {
        {"socket://10.0.0.5", "10.0.0.5:9100"},
        {"socket://10.0.0.5:6101", "10.0.0.5:6101"},
        {"SOCKET://10.0.0.5", "10.0.0.5:9100"},
        {"socket://10.0.0.5:9100/", "10.0.0.5:9100"},
        {"socket://zebra.local:9100/?contimeout=30", "zebra.local:9100"},
        {"socket://10.0.0.5?contimeout=30", "10.0.0.5:9100"},
        {"socket://10.0.0.5#label", "10.0.0.5:9100"},
        {"socket://[fe80::1]", "[fe80::1]:9100"},
        {"socket://[fe80::1]:9101", "[fe80::1]:9101"},
        {"socket://[::1]:9100/x", "[::1]:9100"},
        {"socket://", std::nullopt},
        {"socket://:9100", std::nullopt},
        {"socket://host:", std::nullopt},
        {"socket://10.0.0.5://x", std::nullopt},
        {"ipp://printer.local/ipp/print", std::nullopt},
        {"lpd://10.0.0.7/queue", std::nullopt},
        {"usb://Zebra/ZD420?serial=1", std::nullopt},
        {"file:///dev/null", std::nullopt},
        {"usb://socket://10.0.0.5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(status_target(c.uri), c.target);
    }
}

// A missing port, an unclosed bracket or bare IPv6 colons make the address invalid; otherwise the
// port is at fault. Ports run from 0 to 65535, and larger numbers are refused, not wrapped round.
// An empty host passes here; resolve_within is what turns it away.
TEST(SplitTarget, ReadsHostAndPortOrSaysWhyNot) {
    using Split = std::expected<std::pair<std::string, std::string>, std::string>;
    struct Case {
        const char* target;
        Split expected;
    };
    const Case cases[] = {
        {"10.0.0.5:9100", std::pair<std::string, std::string>{"10.0.0.5", "9100"}},
        {"[::1]:6101", std::pair<std::string, std::string>{"::1", "6101"}},
        {"zebra.local:0", std::pair<std::string, std::string>{"zebra.local", "0"}},
        {":9100", std::pair<std::string, std::string>{"", "9100"}},
        {"10.0.0.5", std::unexpected("invalid socket address")},
        {"[fe80::1]", std::unexpected("invalid socket address")},
        {"[fe80::1", std::unexpected("invalid socket address")},
        {"fe80::1:9100", std::unexpected("invalid socket address")},
        {"10.0.0.5:", std::unexpected("invalid port value")},
        {"10.0.0.5:65535", std::pair<std::string, std::string>{"10.0.0.5", "65535"}},
        {"10.0.0.5:65536", std::unexpected("invalid port value")},
        {"10.0.0.5:99999999999999999999", std::unexpected("invalid port value")},
        {"10.0.0.5:-1", std::unexpected("invalid port value")},
        {"10.0.0.5:ipp", std::unexpected("invalid port value")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(split_target(c.target), c.expected);
    }
}

TEST(ResolveWithin, ReadsNumericAddressesAtOnce) {
    // A deadline already passed: a number needs no lookup, so it still resolves.
    const auto past = Clock::now() - 1s;
    // The numeric look_up answers on the calling thread, and resolve_within returns before it
    // counts a pending lookup or reads the deadline.
    const auto v4 = resolve_within("127.0.0.1:9100", past);
    ASSERT_TRUE(v4) << v4.error();
    // An ASSERT, since the storage may be read as a sockaddr_in only once the family is known.
    ASSERT_EQ(v4->storage.ss_family, AF_INET);
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&v4->storage);
    EXPECT_EQ(ntohs(in4->sin_port), 9100);
    EXPECT_EQ(ntohl(in4->sin_addr.s_addr), INADDR_LOOPBACK);
    // The length is copied from ai_addrlen and is not the size of the whole storage, so it must
    // fit the family.
    EXPECT_EQ(v4->length, sizeof(sockaddr_in));

    const auto v6 = resolve_within("[::1]:6101", past);
    ASSERT_TRUE(v6) << v6.error();
    ASSERT_EQ(v6->storage.ss_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(&v6->storage)->sin6_port), 6101);
}

TEST(ResolveWithin, RefusesWhatNoLookupCouldFind) {
    struct Case {
        const char* target;
        const char* reason;
    };
    // The first two reasons are split_target's, passed on unchanged. A target of :9100 splits into
    // an empty host, refused before look_up runs, with glibc's text for EAI_NONAME.
    const Case cases[] = {
        {"10.0.0.5", "invalid socket address"},
        {"10.0.0.5:65536", "invalid port value"},
        {":9100", "Name or service not known"},
        {"[]:9100", "Name or service not known"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto address = resolve_within(c.target, Clock::now() + 5s);
        ASSERT_FALSE(address);
        EXPECT_EQ(address.error(), c.reason);
    }
}

TEST(ResolveWithin, LooksNamesUpAndGivesUpAtTheDeadline) {
    // /etc/hosts knows localhost: no name server is asked.
    const auto local = resolve_within("localhost:9100", Clock::now() + 10s);
    ASSERT_TRUE(local) << local.error();
    // look_up asks for AF_UNSPEC and keeps the first address only, so the system's ordering
    // decides the family.
    EXPECT_TRUE(local->storage.ss_family == AF_INET || local->storage.ss_family == AF_INET6);

    // A deadline already passed leaves any lookup to its thread and answers at once.
    const auto late = resolve_within("localhost:9100", Clock::now() - 1s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Name lookup timed out");

    // However long the resolver takes over a name that cannot exist (.invalid is never
    // delegated), the caller waits no longer than its deadline and learns it was not found.
    const auto start = Clock::now();
    const auto missing = resolve_within("printer.nonexistent.invalid:9100", start + 300ms);
    // Ten times the 300 ms deadline leaves room for a busy machine, yet still catches a caller
    // held for as long as the resolver takes.
    EXPECT_LT(Clock::now() - start, 3s);
    // The reason is not compared: it depends on whether the resolver's refusal or the timeout
    // comes first.
    ASSERT_FALSE(missing);
}

TEST(ReachPrinter, SaysWhyAPrinterCouldNotBeReached) {
    using sorvane_test::LoopbackEndpoint;
    // These three outlive the loop below, whose rows hold only their addresses.
    const LoopbackEndpoint refusing(LoopbackEndpoint::State::Refusing);
    const LoopbackEndpoint stalled(LoopbackEndpoint::State::Stalled);
    const sorvane_test::LoopbackListener silent;
    ASSERT_TRUE(refusing.ok() && stalled.ok() && silent.ok());
    struct Case {
        const char* name;
        std::string target;
        std::expected<PrinterReport, std::string> expected;
    };
    // An error means the printer was not reached. One that accepts the connection and stays silent
    // was reached, so it yields a default report, not an error.
    const Case cases[] = {
        {"refused", refusing.target(), std::unexpected("Connection refused")},
        {"no answer to the connection", stalled.target(), std::unexpected("Connection timed out")},
        {"connected, says nothing", silent.address(), PrinterReport{}},
        {"no such target", "not a target", std::unexpected("invalid socket address")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        EXPECT_EQ(reach_printer(c.target, 400ms), c.expected);
        // The clock restarts for each row; the slack over 400 ms is for scheduling, not for a
        // second wait.
        EXPECT_LT(Clock::now() - start, 1500ms);
    }
}

}  // namespace
}  // namespace sorvane_printer
