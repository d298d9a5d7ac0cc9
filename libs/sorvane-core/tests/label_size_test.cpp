/*
 * Pins down how label sizes are read, written and listed. parse_label_size turns text into a width
 * and height, trim_float writes a float back as plain decimal text, and canonical_label_size gives
 * one spelling per size. The custom size list relies on that spelling to find duplicates, and
 * typed_label_size accepts millimetres and centimetres as well. Failures are compared by their
 * exact message.
 */
#include <gtest/gtest.h>

#include "sorvane/core.hpp"

using namespace sorvane_core;

namespace {

// The messages mark stages: no "x" to split at gives the format error, a side that is no number
// the number error, and a side that is zero or negative the value error. "4x6x8" does split, but
// leaves a side that is no number.
const std::string format_error = "Label size must look like 4x6.";
const std::string number_error = "Label size must use numbers, for example 4x6.";
const std::string value_error = "Label size must be positive.";

}  // namespace

TEST(ParseLabelSize, ReadsSizesAndReportsTheFirstProblem) {
    struct Case {
        const char* input;
        float width, height;  // used when error is empty
        std::string error;
    };
    const Case cases[] = {
        {"4x6", 4, 6, ""},
        {"4X6", 4, 6, ""},
        {"4 x 6", 4, 6, ""},
        {"4in x 6in", 4, 6, ""},
        {"4x6in", 4, 6, ""},
        {"4x6 IN", 4, 6, ""},
        {"2.25x1.25", 2.25f, 1.25f, ""},
        {".5x+1e1", 0.5f, 10, ""},
        {"1e1x6", 10, 6, ""},  // the exponent belongs to the number: never 1 x 6
        {"1E-1x2e0", 0.1f, 2, ""},
        {"1e39x6", 0, 0, number_error},  // beyond a float: no size
        {"4x1e-50", 0, 0, value_error},  // below a float: zero
        {"4.x6", 4, 6, ""},
        {"4x6x8", 0, 0, number_error},
        {"4 by 6", 0, 0, format_error},
        {"", 0, 0, format_error},
        {"0x6", 0, 0, value_error},
        {"-4x6", 0, 0, value_error},
        {"4x-0", 0, 0, value_error},
        {"100x150mm", 0, 0, number_error},
        {"4\tx6", 0, 0, number_error},  // only U+0020 is removed
        {"x6", 0, 0, number_error},
        {"4x", 0, 0, number_error},
        {"4..5x6", 0, 0, number_error},
        {"4e x6", 0, 0, number_error},
        {".x6", 0, 0, number_error},
        {"nanx6", 0, 0, number_error},
        {"infx6", 0, 0, number_error},  // "in" is removed first, leaving "f"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto size = parse_label_size(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(size) << size.error().message();
            // Compared exactly, without a tolerance: "1E-1" must give the same float as the
            // literal 0.1f.
            EXPECT_EQ(size->width, c.width);
            EXPECT_EQ(size->height, c.height);
        } else {
            ASSERT_FALSE(size);
            EXPECT_EQ(size.error().message(), c.error);
        }
    }
}

TEST(TrimFloat, WritesTheShortestPlainDecimal) {
    struct Case { float value; const char* text; };
    // 16777217 is 2^24 + 1, which a float cannot hold; the literal already rounds to 16777216,
    // hence that text. Large and tiny values are written out with zeros, never with an exponent.
    const Case cases[] = {
        {4.0f, "4"}, {2.25f, "2.25"}, {0.1f, "0.1"}, {100.0f, "100"}, {1e-7f, "0.0000001"},
        {1e10f, "10000000000"}, {1e30f, "1000000000000000000000000000000"}, {-2.5f, "-2.5"},
        {0.0f, "0"}, {123456.7f, "123456.7"}, {4.5f, "4.5"}, {0.3f, "0.3"}, {16777217.0f, "16777216"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim_float(c.value), c.text);
        // The text must read back as the same float.
        EXPECT_EQ(std::stof(trim_float(c.value)), c.value);
    }
}

TEST(CanonicalLabelSize, OneSpellingPerSize) {
    struct Case { const char* input; const char* canonical; };
    // Case, spaces, a trailing "in" and needless zeros all vanish, so two spellings of one size
    // can be compared as strings.
    const Case cases[] = {
        {"4X6", "4x6"}, {" 4 x 6 in", "4x6"}, {"4.0x6.00", "4x6"}, {"4in x 6in", "4x6"},
        {"2.250 x 1.250", "2.25x1.25"}, {"2.25x1.25", "2.25x1.25"}, {"4.5x6", "4.5x6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(canonical_label_size(c.input).value(), c.canonical);
    }
    ASSERT_FALSE(canonical_label_size("abc"));
    EXPECT_EQ(canonical_label_size("abc").error().message(), format_error);
}

TEST(NormalizedCustomSizes, KeepsDistinctCustomSizesInOrder) {
    // "4.50 x 6" is dropped as a repeat of "4.5x6" and "bad" because it does not parse. "4x6"
    // parses but does not count as a custom size, nor does any size in the next list.
    EXPECT_EQ(normalized_custom_sizes_from_slice({"4.5x6", "4x6", "4.50 x 6", "bad", "5x5"}),
              (std::vector<std::string>{"4.5x6", "5x5"}));
    EXPECT_EQ(normalized_custom_sizes_from_slice({"2.25 x 1.25", "2x1", "3X2"}), std::vector<std::string>{});

    // All 25 sizes are distinct and valid, so only the limit of 20 can shorten the list; it keeps
    // the first ones and drops 21x9 to 25x9.
    std::vector<std::string> many;
    for (int i = 1; i <= 25; ++i) many.push_back(std::to_string(i) + "x9");
    const auto kept = normalized_custom_sizes_from_slice(many);
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept.front(), "1x9");
    EXPECT_EQ(kept.back(), "20x9");
}

TEST(TypedLabelSize, MillimetresAndCentimetresBecomeInchesAsThePrinterFilterConvertsThem) {
    struct Case {
        const char* input;
        std::string expected;  // the canonical size, or the message
    };
    // Millimetres are divided by 25.4 and centimetres by 2.54: 101.6 / 25.4 = 4 and 10.16 / 2.54 =
    // 4. The division comes before the rounding to float, and a different order could change the
    // last digits.
    const Case cases[] = {
        {"4x6", "4x6"},
        {" 4 X 6 in ", "4x6"},
        {"101.6x152.4mm", "4x6"},
        {"101.6 x 152.4 MM", "4x6"},
        {"10.16x15.24cm", "4x6"},
        // double, divided, then float: 100 / 25.4 = 3.93700787..., whose float reads "3.937008"
        {"100x150mm", "3.937008x5.905512"},
        {"57x32mm", "2.2440944x1.2598425"},
        {"1e2x150mm", "3.937008x5.905512"},
        {"100mm x 150mm", number_error},  // the unit ends the size, as the filter reads it
        {"100mm", format_error},
        {"mm", format_error},
        {"0x50mm", value_error},
        {"-5x50cm", value_error},
        {"1e400x5mm", number_error},
        {"4x6 inch", number_error},  // only "in" is the label model's own unit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto size = typed_label_size(c.input);
        // Size and message share one string, so a single column can expect either outcome.
        EXPECT_EQ(size ? *size : size.error().message(), c.expected);
    }
}
