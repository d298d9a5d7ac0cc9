/*
 * Checks the text helpers with tables of inputs and exact results: trimming, UTF-8 validation and
 * decoding, and template filling, plus the message of one CoreError. The UTF-8 tests share one
 * notion of validity: overlong forms, surrogates and cut sequences are invalid. `utf8_decode`
 * refuses them, while `lossy_utf8` and `decode_lossy` put U+FFFD in their place.
 */
#include <gtest/gtest.h>

#include "sorvane/core.hpp"
#include "sorvane/text.hpp"

using namespace sorvane_core;

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
    struct Case { const char* input; const char* trimmed; };
    // Some literals are split before "abc" because a hex escape takes in every hex digit after it:
    // `\xA0abc` would be read as one oversized escape.
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\r\v\fa", "a"},
        {"\u00a0\u2003a\u3000\u2029", "a"},
        {"\u200ba", "\u200ba"},  // zero-width space is not white space
        {"", ""},
        {" \u00a0 ", ""},
        {"\xff a \xfe", "\xff a \xfe"},  // invalid bytes are content
        {"\xC0\xA0" "abc" "\xC0\xA0", "\xC0\xA0" "abc" "\xC0\xA0"},  // an overlong space is no white space
        {" \xED\xA0\x80 ", "\xED\xA0\x80"},  // a surrogate is invalid, and content
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(trim_unicode(c.input), c.trimmed);
    }
}

TEST(CoreError, SaveFailedCarriesItsText) {
    EXPECT_EQ(CoreError(CoreError::SaveFailed{"disk full"}).message(), "Could not save settings: disk full");
}

TEST(Utf8, InvalidSequencesAreReplacedForDisplay) {
    struct Case { const char* input; bool valid; const char* shown; };
    // The number of U+FFFD depends on where a sequence breaks. E2 82 is a proper start of a
    // three-byte form, so both bytes give one; after ED the byte A0 is not allowed, so ED A0 80
    // gives three.
    const Case cases[] = {
        {"/tmp/étiquette.pdf", true, "/tmp/étiquette.pdf"},
        {"/tmp/\xff.pdf", false, "/tmp/\uFFFD.pdf"},
        {"\xc3", false, "\uFFFD"},               // cut sequence
        {"a\xe2\x82z", false, "a\uFFFDz"},         // one replacement for a cut three-byte form
        {"\xc0\xaf", false, "\uFFFD\uFFFD"},     // overlong "/"
        {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(is_valid_utf8(c.input), c.valid);
        EXPECT_EQ(lossy_utf8(c.input), c.shown);
    }
}

TEST(Utf8, DecodeLossyStepsOverWhatLossyTextReplaces) {
    const std::string text = "a\xc3\xa9\xe2\x82z\xf0\x9f\x98\x80\xff";
    std::vector<char32_t> decoded;
    // The loop header has no step because `decode_lossy` moves `pos` itself, past bad bytes too,
    // or the loop would not end. Here `pos` goes 0, 1, 3, 5, 6, 10, 11: six code points from
    // eleven bytes.
    for (std::size_t pos = 0; pos < text.size();) decoded.push_back(decode_lossy(text, pos));
    EXPECT_EQ(decoded, (std::vector<char32_t>{U'a', U'\u00e9', U'\uFFFD', U'z', U'\U0001F600', U'\uFFFD'}));
}

TEST(Utf8, DecodeReadsOnlyValidSequences) {
    struct Case { const char* name; std::string input; std::size_t length; char32_t code_point; };
    const Case cases[] = {
        {"ASCII", "a", 1, U'a'},
        {"two bytes", "\xC3\xA9", 2, U'\u00E9'},
        {"three bytes", "\xE3\x80\x80", 3, U'\u3000'},
        {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
        {"last code point", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
        {"overlong space is invalid", "\xC0\xA0", 0, U'?'},
        {"overlong three-byte form is invalid", "\xE0\x80\xA0", 0, U'?'},
        {"surrogate is invalid", "\xED\xA0\x80", 0, U'?'},
        {"past U+10FFFF is invalid", "\xF4\x90\x80\x80", 0, U'?'},
        {"cut sequence is invalid", "\xE3\x80", 0, U'?'},
        {"lone continuation byte is invalid", "\x80", 0, U'?'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The preset `?` shows that a failed decode leaves `out` untouched. Failure is length 0,
        // which no valid sequence has, as even ASCII gives 1.
        char32_t out = U'?';
        EXPECT_EQ(utf8_decode(c.input, 0, out), c.length);
        EXPECT_EQ(out, c.code_point);
    }
}

TEST(FillTemplate, ReplacesGivenNamesAndLeavesEveryOtherBraceAsWritten) {
    struct Case { const char* pattern; const char* filled; };
    const Case cases[] = {
        {"*ModelName: \"Sorvane {model}\"", "*ModelName: \"Sorvane TQ418\""},
        {"{model} {version} {model}", "TQ418 1.2 TQ418"},
        {"{model}{version}", "TQ4181.2"},
        {"no names", "no names"},
        {"", ""},
        {"{queue} stays", "{queue} stays"},                       // a name not given
        {"{}", "{}"},
        {"${HOME}/{model}", "${HOME}/TQ418"},                      // shell braces
        {"awk '{ print $1 }' {version}", "awk '{ print $1 }' 1.2"},
        {"f() { x; }; {model}", "f() { x; }; TQ418"},
        {"{ value: {model} }", "{ value: TQ418 }"},                // a name inside a brace of its own
        {"{{model}}", "{TQ418}"},
        {"{model", "{model"},                                      // no closing brace
        {"{model} {", "TQ418 {"},
        {"}{model}{", "}TQ418{"},
        {"{Model} {model }", "{Model} {model }"},                  // names match exactly
        {"{quoted}", "it's {model}"},                              // a value is not read again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        // All rows get the same three names, so `{queue}` stays because it is not among them. In
        // `{{model}}` the first brace starts no given name and is copied, then `{model}` is filled
        // and the last brace copied, giving `{TQ418}`.
        EXPECT_EQ(fill_template(c.pattern, {{"model", "TQ418"}, {"version", "1.2"}, {"quoted", "it's {model}"}}),
                  c.filled);
    }
}
