// The printer's status replies, read back the way a host reads a Zebra's.

#include <gtest/gtest.h>

#include "sorvane/vprinter.hpp"

using namespace sorvane_vprinter;

TEST(HostQueryReply, SpeaksLikeAZebraInEveryState) {
    struct Case {
        const char* state;
        const char* hs1;
        const char* hs2;
        const char* errors;
    };
    const Case cases[] = {
        {"ready", "030,0,0,1218,000,0,0,0,000,0,0,0", "001,0,0,0,0,2,6,0,00000000,1,000", "0 00000000 00000000"},
        {"paper-out", "030,1,0,1218,000,0,0,0,000,0,0,0", "001,0,0,0,0,2,6,0,00000000,1,000", "1 00000000 00000001"},
        {"head-open", "030,0,0,1218,000,0,0,0,000,0,0,0", "001,0,1,0,0,2,6,0,00000000,1,000", "1 00000000 00000004"},
        {"paused", "030,0,1,1218,000,0,0,0,000,0,0,0", "001,0,0,0,0,2,6,0,00000000,1,000", "0 00000000 00000000"},
        {"ribbon-out", "030,0,0,1218,000,0,0,0,000,0,0,0", "001,0,0,1,1,2,6,0,00000000,1,000", "1 00000000 00000002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const auto state = parse_printer_state(c.state);
        ASSERT_TRUE(state);
        EXPECT_EQ(host_query_reply(HostQuery::HostStatus, *state, 1218),
                  std::string("\x02") + c.hs1 + "\x03\r\n\x02" + c.hs2 + "\x03\r\n\x02" + "1234,0\x03\r\n");
        EXPECT_EQ(host_query_reply(HostQuery::ErrorStatus, *state, 1218),
                  std::string("\x02\r\nPRINTER STATUS\r\n   ERRORS:         ") + c.errors +
                      "\r\n   WARNINGS:       0 00000000 00000000\r\n\x03\r\n");
    }
    EXPECT_FALSE(parse_printer_state("Paper out"));
    EXPECT_FALSE(parse_printer_state(""));
    // The label length has four digits.
    EXPECT_TRUE(host_query_reply(HostQuery::HostStatus, PrinterState::Ready, 40).starts_with("\x02" "030,0,0,0040,"));
}
