/*
 * Table-driven tests for text handling: repairing broken UTF-8, trimming, lower-casing, and
 * reducing names to a comparable form. The first three call helpers in `sorvane_core`, while
 * `normalize_name` and `is_alphanumeric` are found through the enclosing namespace. Tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "sorvane/text.hpp"
#include "text.hpp"

namespace sorvane_cups::text {
namespace {

// The CUPS layer reads the tools' text with the core's helpers: these pin what it relies on.

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequenceOnce) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // A replacement covers the longest prefix that could still begin a valid character: in E6 97
    // 'z', 97 may follow E6 but 'z' may not, so E6 97 gives one U+FFFD and 'z' is kept. In E0 80
    // AF, 80 may not follow E0, so each byte is replaced separately. The literal before "A" is
    // split because a hex escape would otherwise take the A as another digit.
    const Case cases[] = {
        {"ASCII and valid multi-byte text pass", "lpstat: 无效 \xF0\x9F\x96\xA8", "lpstat: 无效 \xF0\x9F\x96\xA8"},
        {"lone continuation byte", "a\x80z", "a\uFFFDz"},
        {"truncated three-byte sequence is one replacement", "a\xE6\x97z", "a\uFFFDz"},
        {"truncated at the end", "ok\xE6\x97", "ok\uFFFD"},
        {"overlong two-byte form: each byte", "\xC0\xAF", "\uFFFD\uFFFD"},
        {"overlong three-byte form", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid lead byte", "\xFF!", "\uFFFD!"},
        {"valid byte after a cut sequence is kept", "\xF0\x9F\x96" "A", "\uFFFD" "A"},
        {"Latin-1 text", "caf\xE9", "caf\uFFFD"},
    };
    for (const auto& c : cases) {
        // Names the table row in a failure; EXPECT_EQ then lets the remaining rows run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sorvane_core::lossy_utf8(c.input), c.expected);
    }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // U+200B lacks Unicode's White_Space property despite its name, so it must survive at the
    // edge.
    const Case cases[] = {
        {"ASCII blanks and line ends", " \t\r\n Office \n", "Office"},
        {"ideographic and no-break spaces", "\u3000\u00A0Label\u2003", "Label"},
        {"inner white space stays", " Zebra ZP 500 ", "Zebra ZP 500"},
        {"only white space", " \u3000\t", ""},
        {"zero-width space is not white space", "\u200BOffice", "\u200BOffice"},
        {"full-width colon is not white space", "：Label：", "：Label："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sorvane_core::trim_unicode(c.input), c.expected);
    }
}

TEST(AsciiLower, LeavesNonAsciiBytesAlone) {
    // Ä and Ö stay upper case here, whereas `normalize_name` lowers them.
    EXPECT_EQ(sorvane_core::ascii_lower("Zebra_ZP_500 ÄÖ 打印机"), "zebra_zp_500 ÄÖ 打印机");
}

TEST(NormalizeName, KeepsLettersAndDigitsLowerCased) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // İ keeps the U+0307 that lowering produces, although a mark in the input is dropped: the
    // filter has to judge characters before they are lowered.
    const Case cases[] = {
        {"separators go", "Zebra ZP-500_x.y", "zebrazp500xy"},
        {"Chinese letters stay", "标签 打印机 1", "标签打印机1"},
        {"Unicode upper case is lowered", "ÄRZTE Ωmega", "ärzteωmega"},
        {"superscript and Roman numerals are numbers", "A²Ⅻ", "a²ⅻ"},
        {"dotted capital I lowers to two code points", "İ", "i\u0307"},
        {"marks and symbols go", "€%☃\u0301", ""},
        {"invalid bytes go", "a\xFF" "b", "ab"},
        {"each code point lowered alone: no final sigma", "ΟΔΟΣ", "οδοσ"},
        {"supplementary letters stay", "\U00010400\U00031350", "\U00010428\U00031350"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_name(c.input), c.expected);
    }
}

TEST(IsAlphanumeric, FollowsTheUnicodeTablesAtRangeEdges) {
    EXPECT_TRUE(is_alphanumeric(U'0'));
    EXPECT_TRUE(is_alphanumeric(U'9'));
    // '/' and ':' are the direct neighbours of '0' and '9', so a range one too wide fails here.
    EXPECT_FALSE(is_alphanumeric(U'/'));
    EXPECT_FALSE(is_alphanumeric(U':'));
    EXPECT_TRUE(is_alphanumeric(U'A'));
    EXPECT_TRUE(is_alphanumeric(U'z'));
    EXPECT_FALSE(is_alphanumeric(U'_'));
    EXPECT_TRUE(is_alphanumeric(U'\u4E00'));   // first CJK unified ideograph
    EXPECT_TRUE(is_alphanumeric(U'\u0663'));   // Arabic-Indic digit three
    EXPECT_FALSE(is_alphanumeric(U'\uFF1A'));  // full-width colon
    // The last code point, which catches a lookup that runs past its final range.
    EXPECT_FALSE(is_alphanumeric(U'\U0010FFFF'));
}

}  // namespace
}  // namespace sorvane_cups::text
