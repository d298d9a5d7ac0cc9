/*
 * Reads label sizes typed by a user and brings them to one canonical "WxH" spelling in inches.
 * Text ending in mm or cm is converted first and then takes the same path as inches: parsed to two
 * floats, which are printed with the fewest digits that read back unchanged. Equal sizes therefore
 * get equal text, and the custom size list relies on that to find duplicates by comparing strings.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "sorvane/core.hpp"
#include "sorvane/text.hpp"

namespace sorvane_core {

namespace {

// strtof rounds correctly and saturates to infinity or zero instead of failing on range. A
// number too large for a float ("1e39") does not read whole: infinity is no size, and its
// canonical spelling "inf" would not read back.
bool read_float(std::string_view s, float& out) {
    // Keeps out what strtof would accept by itself, such as "nan", or "4abc" read as 4.
    if (!is_decimal_number(s)) return false;
    // The view has no terminator of its own: for "0x6" the width is "0", but strtof reading on in
    // the full text would take it as hexadecimal 6.
    const std::string copy(s);
    out = std::strtof(copy.c_str(), nullptr);
    return std::isfinite(out);
}

}  // namespace

// Drops each "in" and then each plain space, wherever they stand, so "4 IN x 6in" becomes "4x6"
// and "1 0x6" reads as 10x6. The first "x" splits the text; a second one stays in the height and
// makes it an invalid number.
CoreResult<LabelSize> parse_label_size(std::string_view text) {
    std::string lowered;
    lowered.reserve(text.size());
    for (char ch : text) lowered += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;

    std::string no_unit;
    for (std::size_t i = 0; i < lowered.size();) {
        if (lowered.compare(i, 2, "in") == 0) {
            i += 2;
        } else {
            no_unit += lowered[i++];
        }
    }
    std::string compact;
    for (char ch : no_unit) {
        if (ch != ' ') compact += ch;
    }

    const auto x = compact.find('x');
    if (x == std::string::npos) return std::unexpected(CoreError(CoreError::InvalidLabelFormat{}));
    float width = 0;
    float height = 0;
    if (!read_float(std::string_view(compact).substr(0, x), width) ||
        !read_float(std::string_view(compact).substr(x + 1), height)) {
        return std::unexpected(CoreError(CoreError::InvalidLabelNumber{}));
    }
    // Catches zero and negative sizes, and also a number so small that it rounded to zero, such as
    // "1e-60".
    if (!(width > 0) || !(height > 0)) return std::unexpected(CoreError(CoreError::InvalidLabelValue{}));
    return LabelSize{width, height};
}

std::string trim_float(float value) {
    if (!std::isfinite(value)) return value != value ? "NaN" : (value < 0 ? "-inf" : "inf");
    // The shortest digits that read back as `value`, then written out without an exponent
    // (fixed notation would print the float's exact binary expansion for large values).
    char buf[64];
    // Scientific form gives the digits and the exponent separately: 0.05 comes out as "5e-02", so
    // digits "5" and exponent -2.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_at = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_at);
    const int exponent = std::stoi(std::string(sci.substr(e_at + 1)));
    std::string out;
    if (!mantissa.empty() && mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char ch : mantissa) {
        if (ch != '.') digits += ch;
    }
    // The point sits after digit number exponent + 1.
    const int point = exponent + 1;
    // Three places for the point. 0.05 has point -1, so one zero goes between "0." and "5"; 1e20
    // has point 21, so twenty zeros follow the "1"; 2.25 has point 1 within "225".
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    // Only behind a point may zeros go; those of "10" carry its value.
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
    }
    return out;
}

CoreResult<std::string> canonical_label_size(std::string_view text) {
    const auto size = parse_label_size(text);
    if (!size) return std::unexpected(size.error());
    return trim_float(size->width) + "x" + trim_float(size->height);
}

// Only a unit at the very end is recognised, and it applies to both numbers: "101.6x152.4mm" gives
// "4x6", while "100mmx150mm" fails because "100mm" is no number.
CoreResult<std::string> typed_label_size(std::string_view text) {
    const std::string lower = ascii_lower(trim_unicode(text));
    double per_inch = 0;
    if (lower.ends_with("mm")) per_inch = 25.4;
    else if (lower.ends_with("cm")) per_inch = 2.54;
    else return canonical_label_size(text);

    std::string compact;
    for (char ch : std::string_view(lower).substr(0, lower.size() - 2)) {
        if (ch != ' ') compact += ch;
    }
    const auto x = compact.find('x');
    if (x == std::string::npos) return std::unexpected(CoreError(CoreError::InvalidLabelFormat{}));
    const std::string_view w = std::string_view(compact).substr(0, x);
    const std::string_view h = std::string_view(compact).substr(x + 1);
    if (!is_decimal_number(w) || !is_decimal_number(h)) return std::unexpected(CoreError(CoreError::InvalidLabelNumber{}));
    // In double and then to float, as the filter does: one text, one float, one canonical size.
    const auto inches = [&](std::string_view number) {
        return static_cast<float>(std::strtod(std::string(number).c_str(), nullptr) / per_inch);
    };
    const float width = inches(w);
    const float height = inches(h);
    // Checked after the conversion to float, since a finite double can still be too large for one.
    if (!std::isfinite(width) || !std::isfinite(height)) return std::unexpected(CoreError(CoreError::InvalidLabelNumber{}));
    if (!(width > 0) || !(height > 0)) return std::unexpected(CoreError(CoreError::InvalidLabelValue{}));
    return canonical_label_size(trim_float(width) + "x" + trim_float(height));
}

// Keeps the first 20 usable sizes in their given order. Unreadable texts, built-in sizes and
// repeats are dropped without counting towards the limit. Built-ins are matched as text, so they
// must be listed in canonical spelling.
std::vector<std::string> normalized_custom_sizes_from_slice(const std::vector<std::string>& texts) {
    constexpr std::size_t limit = 20;
    std::vector<std::string> out;
    for (const auto& text : texts) {
        if (out.size() >= limit) break;
        auto canonical = canonical_label_size(text);
        if (!canonical) continue;
        bool skip = false;
        for (auto builtin : builtin_label_sizes) skip = skip || *canonical == builtin;
        for (const auto& kept : out) skip = skip || *canonical == kept;
        if (!skip) out.push_back(std::move(*canonical));
    }
    return out;
}

}  // namespace sorvane_core
