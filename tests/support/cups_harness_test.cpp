// The fake socket printer the spooler tests print to: what it counts as a job's connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sorvane/printer.hpp"
#include "sorvane/files.hpp"
#include "sorvane_test/cups_harness.hpp"

namespace {

using namespace std::chrono_literals;
using sorvane_core::UniqueFd;

// One connection to the fake on 127.0.0.1 that sends `bytes` and closes.
void send_connection(std::uint16_t port, const std::string& bytes) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(sorvane_core::write_all(fd.get(), bytes));
    ::shutdown(fd.get(), SHUT_WR);
    // The fake closes once it has read everything (it records the connection just after); the
    // answers to queries are read and dropped.
    char buffer[512];
    while (::read(fd.get(), buffer, sizeof buffer) > 0) {
    }
}

TEST(FakeSocketPrinter, WaitsForConnectionsThatCarriedAJob) {
    auto printer = sorvane_test::FakeSocketPrinter::start();
    ASSERT_TRUE(printer) << printer.error();
    auto& fake = **printer;
    send_connection(fake.port(), "^XA^XZ");
    // A status probe: an empty connection, and one holding only the queries, carry no job.
    send_connection(fake.port(), "");
    send_connection(fake.port(), "~HQES\r\n~HS\r\n");
    EXPECT_TRUE(fake.wait_for_connections(1, std::chrono::steady_clock::now() + 60s));
    EXPECT_FALSE(fake.wait_for_connections(2, std::chrono::steady_clock::now() + 200ms));
    send_connection(fake.port(), "^XA^FDsecond^XZ");
    EXPECT_TRUE(fake.wait_for_connections(2, std::chrono::steady_clock::now() + 60s));
}

// The status check reads the fake as it reads a Zebra: ready, then out of paper.
TEST(FakeSocketPrinter, AnswersTheStatusQueriesAsAReadyOrEmptyPrinter) {
    auto printer = sorvane_test::FakeSocketPrinter::start();
    ASSERT_TRUE(printer) << printer.error();
    auto& fake = **printer;
    EXPECT_EQ(sorvane_printer::query_printer_report(fake.address(), 30s), (sorvane_printer::PrinterReport{true, {}}));
    fake.set_paper_out(true);
    EXPECT_EQ(sorvane_printer::query_printer_report(fake.address(), 30s),
              (sorvane_printer::PrinterReport{true, {sorvane_printer::PrinterCondition::MediaEmpty}}));
}

}  // namespace
