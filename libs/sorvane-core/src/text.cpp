/*
 * Text helpers that work on UTF-8 bytes without using the locale: decoding, validation, trimming,
 * lower-casing, a number check and template filling. sequence_length alone decides what is valid
 * UTF-8, and the decoder, the validator and the repair function step through text by the lengths
 * it reports. Trimming builds on the decoder, so malformed bytes count as text and are not trimmed
 * away.
 */
#include "sorvane/text.hpp"

namespace sorvane_core {

namespace {

bool in_range(unsigned char b, unsigned char low, unsigned char high) { return b >= low && b <= high; }

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is invalid; `bad` then receives
// the length of its maximal invalid prefix (at least 1), which one U+FFFD replaces. Overlong
// forms, surrogates and code points past U+10FFFF are invalid.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // The narrowed second byte rules out the bad values: E0 below A0 and F0 below 90 would be
        // overlong, ED above 9F a surrogate, F4 above 8F past U+10FFFF.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Only the second byte has a narrowed range; the rest are plain continuation bytes.
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if (!(i == 1 ? in_range(b, low, high) : in_range(b, 0x80, 0xBF))) return 0;
        // Counts the bytes accepted so far. F0 9F 98 at the end of the text leaves bad at 3, so
        // one replacement covers all three; E0 80 fails on its second byte and leaves it at 1.
        bad = i + 1;
    }
    return need + 1;
}

// Length of the white-space code point ending at `end` (exclusive), or 0.
std::size_t space_before(std::string_view text, std::size_t end) {
    // Tries ever longer suffixes until one decodes to exactly len bytes. For E3 80 80 (U+3000),
    // lengths 1 and 2 start on a continuation byte and fail, and 3 matches.
    for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
        char32_t c = 0;
        if (utf8_decode(text, end - len, c) == len) return is_unicode_space(c) ? len : 0;
    }
    return 0;
}

}  // namespace

// The zero-width space U+200B lies just past the 2000 to 200A range and does not count.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Returns the bytes used, or 0 for an invalid sequence, in which case out is left untouched.
std::size_t utf8_decode(std::string_view text, std::size_t pos, char32_t& out) {
    std::size_t bad = 0;
    const std::size_t len = sequence_length(text, pos, bad);
    if (len != 0) {
        std::size_t at = pos;
        out = decode_lossy(text, at);
    }
    return len;
}

// The result is a view into text and must not outlive it. Text of nothing but white space gives an
// empty view.
std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const std::size_t len = utf8_decode(text, begin, c);
        if (len == 0 || !is_unicode_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t len = space_before(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

// Bytes of multi-byte characters are all 0x80 or above, so they pass through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

// Moves pos forward by at least one byte even on invalid input, so a loop over a text ends.
char32_t decode_lossy(std::string_view text, std::size_t& pos) {
    std::size_t bad = 0;
    const std::size_t len = sequence_length(text, pos, bad);
    if (len == 0) {
        pos += bad;
        return U'\uFFFD';
    }
    const auto b0 = static_cast<unsigned char>(text[pos]);
    // The lead byte gives its payload bits and each further byte adds six: E2 82 AC goes from 2 to
    // 0x82 to 0x20AC.
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    pos += len;
    return c;
}

// The result can be longer than the input, since one bad byte becomes the three bytes of U+FFFD.
std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad = 0;
        const std::size_t len = sequence_length(text, i, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad = 0;
        const std::size_t len = sequence_length(text, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Accepts an optional sign, digits with at most one point, and an optional exponent: "5.", ".5"
// and "-1.5e+3" pass. "." has no digit, "1e" no exponent digits, and "1.2.3" stops at the second
// point short of the end, so these fail, as do spaces around a number.
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9') {
            ++digits;
        } else if (s[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// Names not in values stay in the output, braces included. Inserted values are not searched for
// names, because only pattern is scanned.
std::string fill_template(std::string_view pattern,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    out.reserve(pattern.size());
    std::size_t copied = 0;
    // Each "{" is tried in turn, so a name inside a brace of the pattern's own ("{ x: {name} }")
    // is still found.
    for (auto open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{', open + 1)) {
        const auto close = pattern.find('}', open + 1);
        if (close == std::string_view::npos) break;
        // In "{ x: {name} }" the first try reads " x: {name" and matches nothing; the next starts
        // at index 5 and finds "name".
        const auto name = pattern.substr(open + 1, close - open - 1);
        for (const auto& [key, value] : values) {
            if (key != name) continue;
            out.append(pattern.substr(copied, open - copied));
            out.append(value);
            copied = close + 1;
            // The search resumes after the closing brace, while copied marks where the unwritten
            // rest of the pattern begins.
            open = close;
            break;
        }
    }
    out.append(pattern.substr(copied));
    return out;
}

}  // namespace sorvane_core
