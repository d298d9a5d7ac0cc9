/*
 * Checks base64_encode and base64_decode against each other and against fixed text, then feeds the
 * decoder malformed strings and compares its exact messages, which give the offending symbol as a
 * decimal character code with its offset.
 */
#include <gtest/gtest.h>

#include "sorvane/base64.hpp"

using namespace sorvane_core;

TEST(Base64, RoundTripsEveryTailLength) {
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 40; ++n) {
        const auto text = base64_encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64_decode(text).value(), bytes) << text;
        // Appended after the checks, so the first round covers empty input and the last 39 bytes.
        // The cast wraps: 250, then 287 - 256 = 31, then 68.
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 250));
    }
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'M', 'a', 'n'}), "TWFu");
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'M', 'a'}), "TWE=");
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'M'}), "TQ==");
}

TEST(Base64, RefusesAnythingButCanonicalText) {
    // "TR==" fails although "TQ==" is valid: R is 17 (010001), and its low four bits, which belong
    // to no byte, must be zero.
    struct Case { const char* text; const char* error; };
    const Case cases[] = {
        {" TWFu", "Invalid symbol 32, offset 0."},
        {"TWFu\n", "Invalid symbol 10, offset 4."},
        {"TW Fu", "Invalid symbol 32, offset 2."},
        {"TWF", "Invalid input length."},
        {"TWE", "Invalid input length."},
        {"TQ=", "Invalid input length."},
        {"TWFu=", "Invalid input length."},
        {"TW=u", "Invalid symbol 61, offset 2."},
        {"T===", "Invalid symbol 61, offset 1."},
        {"TWFu====", "Invalid symbol 61, offset 4."},
        {"TR==", "Invalid last symbol 82, offset 1."},
        {"TWF=", "Invalid last symbol 70, offset 2."},
        {"TW-_", "Invalid symbol 45, offset 2."},
        {"    ", "Invalid symbol 32, offset 0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = base64_decode(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(base64_decode("").value().empty());
}
