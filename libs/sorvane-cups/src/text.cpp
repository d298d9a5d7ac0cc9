#include "text.hpp"

#include <algorithm>

#include "sorvane/text.hpp"
#include "unicode_tables.hpp"

namespace sorvane_cups::text {
namespace {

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
        const char32_t c = sorvane_core::decode_lossy(text, pos);
        if (is_alphanumeric(c)) append_lower(c, out);
    }
    return out;
}

}  // namespace sorvane_cups::text
