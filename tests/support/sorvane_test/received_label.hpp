#pragma once
// What a fake printer of the private spooler received for one job, decoded the way a printer
// reads it. Shared by the end-to-end print tests of every road.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/zpl_decoder.hpp"

namespace sorvane_test {

// The one label `printer` got since it was last cleared: waits for `expected_bytes` and for the
// spooler to finish, then clears the printer for the next job.
inline DecodedLabel received_label(CupsServer& server, FakeSocketPrinter& printer, std::size_t expected_bytes) {
    using namespace std::chrono_literals;
    EXPECT_TRUE(printer.wait_for_bytes(expected_bytes, 30s)) << "the job never reached the printer";
    EXPECT_TRUE(server.wait_until_no_jobs(30s));
    const std::string payload = printer.received();
    printer.clear();
    EXPECT_EQ(payload.size(), expected_bytes);
    const auto docs = split_documents(payload);
    EXPECT_EQ(docs.size(), 1u);
    std::string why;
    auto label = decode_zpl_label(docs.empty() ? "" : docs[0], &why);
    EXPECT_TRUE(label) << why;
    return label.value_or(DecodedLabel{});
}

}  // namespace sorvane_test
