#include "text.hpp"

#include <algorithm>

#include "sorvane/text.hpp"
#include "unicode_tables.hpp"

namespace sorvane_cups::text {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char b, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return b >= low && b <= high;
}

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is invalid; `bad` then receives
// the length of its maximal invalid prefix (at least 1), which one U+FFFD replaces.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) low = 0xA0;   // overlong forms
        if (b0 == 0xED) high = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) low = 0x90;   // overlong forms
        if (b0 == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    // Only the second byte has a narrowed range; the rest are plain continuation bytes.
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= s.size()) return 0;
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const bool ok = i == 1 ? is_continuation(b, low, high) : is_continuation(b);
        if (!ok) return 0;
        bad = i + 1;
    }
    return need + 1;
}

// Decodes one code point of valid or invalid UTF-8; invalid input yields U+FFFD.
char32_t decode(std::string_view s, std::size_t& pos) {
    std::size_t bad = 0;
    const std::size_t len = sequence_length(s, pos, bad);
    if (len == 0) {
        pos += bad;
        return U'\uFFFD';
    }
    const auto b0 = static_cast<unsigned char>(s[pos]);
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    pos += len;
    return c;
}

void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_lower(char32_t c, std::string& out) {
    if (c == unicode::multi_lower_source) {
        for (const char32_t t : unicode::multi_lower_target) encode(t, out);
        return;
    }
    const auto* begin = unicode::simple_lower;
    const auto* end = begin + unicode::simple_lower_count;
    const auto* it = std::lower_bound(begin, end, c, [](const unicode::LowerMapping& m, char32_t v) {
        return m.from < v;
    });
    encode(it != end && it->from == c ? it->to : c, out);
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return sorvane_core::lossy_utf8(bytes); }

bool is_unicode_space(char32_t c) { return sorvane_core::is_unicode_space(c); }

bool is_alphanumeric(char32_t c) {
    const auto* begin = unicode::alphanumeric_ranges;
    const auto* end = begin + unicode::alphanumeric_range_count;
    const auto* it = std::upper_bound(begin, end, c, [](char32_t v, const unicode::CodeRange& r) {
        return v < r.first;
    });
    return it != begin && c <= (it - 1)->last;
}

std::string_view trim(std::string_view text) { return sorvane_core::trim_unicode(text); }

std::string ascii_lower(std::string_view text) { return sorvane_core::ascii_lower(text); }

std::string normalize_name(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = decode(text, pos);
        if (is_alphanumeric(c)) append_lower(c, out);
    }
    return out;
}

}  // namespace sorvane_cups::text
