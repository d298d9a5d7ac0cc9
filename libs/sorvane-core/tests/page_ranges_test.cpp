/*
 * Runs parse_page_ranges over text such as "1,3-5" with a given page count. Input counts pages
 * from 1 and the result from 0, keeping the order typed and dropping repeats. Bad input must give
 * one particular message, which fixes the order of the checks.
 */
#include <gtest/gtest.h>

#include "sorvane/core.hpp"

using namespace sorvane_core;

TEST(ParsePageRanges, TakesPagesInOrderOfFirstAppearance) {
    struct Case { const char* input; std::uint64_t count; std::vector<std::uint64_t> pages; };
    // "3,1-2,2" gives {2, 0, 1}: page 3, then 1 and 2, and the second 2 adds nothing. "5-5,1-5"
    // likewise keeps page 5 in front.
    const Case cases[] = {
        {"1,3-5", 5, {0, 2, 3, 4}},
        {" 1 - 2 ", 5, {0, 1}},
        {"+2", 5, {1}},
        {"2-2", 5, {1}},
        {"3,1-2,2", 5, {2, 0, 1}},
        {"3,1", 3, {2, 0}},
        {"\u00a0\t1,2\u3000", 5, {0, 1}},
        {"5-5,1-5", 5, {4, 0, 1, 2, 3}},
        {"+1-+2", 5, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto pages = parse_page_ranges(c.input, c.count);
        ASSERT_TRUE(pages) << pages.error().message();
        EXPECT_EQ(*pages, c.pages);
    }
}

TEST(ParsePageRanges, ReportsTheFirstProblemFound) {
    struct Case { const char* input; std::uint64_t count; const char* message; };
    // An empty document is reported before empty text. 18446744073709551616 is 2^64 and does not
    // fit, so it is a form error; one less fits and is merely outside. For a range the first page
    // past the end is named: 6 for "2-9" in five pages.
    const Case cases[] = {
        {"1", 0, "This PDF has no pages."},
        {"", 0, "This PDF has no pages."},
        {"", 5, "Enter page numbers, for example 1,3-5."},
        {"   ", 5, "Enter page numbers, for example 1,3-5."},
        {"1,2,", 5, "Page range has an empty section."},
        {"1,,2", 5, "Page range has an empty section."},
        {",1", 5, "Page range has an empty section."},
        {"1,,x", 5, "Page range has an empty section."},  // sections are checked before pages
        {"1;2", 5, "Page ranges must look like 2-4."},
        {"-3", 5, "Page ranges must look like 2-4."},
        {"3-", 5, "Page ranges must look like 2-4."},
        {"1-2-3", 5, "Page ranges must look like 2-4."},
        {"a-b", 5, "Page ranges must look like 2-4."},
        {"+", 5, "Page ranges must look like 2-4."},
        {"1.5", 5, "Page ranges must look like 2-4."},
        {"18446744073709551616", 5, "Page ranges must look like 2-4."},
        {"4-2", 5, "Page range start must be before the end."},
        {"6", 5, "Page 6 is outside this PDF."},
        {"0", 5, "Page 0 is outside this PDF."},
        {"2-9", 5, "Page 6 is outside this PDF."},
        {"1,7,0", 5, "Page 7 is outside this PDF."},
        {"1-18446744073709551615", 3, "Page 4 is outside this PDF."},
        {"18446744073709551615", 3, "Page 18446744073709551615 is outside this PDF."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto pages = parse_page_ranges(c.input, c.count);
        ASSERT_FALSE(pages);
        EXPECT_EQ(pages.error().message(), c.message);
    }
}

TEST(ParsePageRanges, HandlesHugeDocumentsWithoutATablePerPage) {
    // With this page count, memory set aside per page could never be had. The repeated last page
    // must still be dropped, and its index is UINT64_MAX - 1.
    const auto pages = parse_page_ranges("18446744073709551615,1,18446744073709551615", UINT64_MAX);
    ASSERT_TRUE(pages);
    EXPECT_EQ(*pages, (std::vector<std::uint64_t>{UINT64_MAX - 1, 0}));
}
