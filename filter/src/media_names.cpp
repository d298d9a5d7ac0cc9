// CUPS and PWG media names: the label size a page-size value names, in inches.

#include <cstdlib>

#include "filter.hpp"
#include "option_text.hpp"
#include "sorvane/text.hpp"

namespace sorvane_filter {

namespace {

using detail::is_digit;
using detail::is_plain_decimal;
using detail::is_size_char;

bool ends_with_ignoring_case(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && sorvane_core::ascii_lower(text.substr(text.size() - ending.size())) == ending;
}

using SizeNumbers = std::pair<std::string_view, std::string_view>;

// True when the character run starting at `at` carries on a number written before it: an
// exponent ("1e1" then "x6", "1e+1" then "x6") is no place for a size to start.
bool continues_a_number(std::string_view text, std::size_t at) {
    if (at > 0 && (text[at - 1] == '+' || text[at - 1] == '-')) --at;
    return at >= 2 && (text[at - 1] == 'e' || text[at - 1] == 'E') && is_size_char(text[at - 2]);
}

// The first "number x number" made of whole runs of digits and points, neither one glued to an
// exponent: "Label4x6" holds 4 x 6, "Label1e1x6" no size at all.
std::optional<SizeNumbers> size_in_runs(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!is_size_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_size_char(text[end])) ++end;
        const std::string_view first = text.substr(i, end - i);
        if (is_digit(first[0]) && end < text.size() && (text[end] == 'x' || text[end] == 'X') &&
            !continues_a_number(text, i)) {
            std::size_t second_end = end + 1;
            while (second_end < text.size() && is_size_char(text[second_end])) ++second_end;
            const std::string_view second = text.substr(end + 1, second_end - end - 1);
            const bool exponent_follows =
                second_end < text.size() && (text[second_end] == 'e' || text[second_end] == 'E');
            if (is_plain_decimal(first) && is_plain_decimal(second) && !exponent_follows) {
                return SizeNumbers{first, second};
            }
        }
        i = end;
    }
    return std::nullopt;
}

// A size written whole: the text split at its one "x" into two numbers of the label model's
// own grammar ("4x.5", "2e1x3"), so the filter and the window read the same text alike.
std::optional<SizeNumbers> size_in_halves(std::string_view lower) {
    const auto x = lower.find('x');
    if (x == std::string_view::npos || lower.find('x', x + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view w = lower.substr(0, x);
    const std::string_view h = lower.substr(x + 1);
    if (!sorvane_core::is_decimal_number(w) || !sorvane_core::is_decimal_number(h)) return std::nullopt;
    return SizeNumbers{w, h};
}

// A digit or point on both sides of an "x": what a size looks like, read or not.
bool looks_like_a_size(std::string_view lower) {
    for (std::size_t x = lower.find('x'); x != std::string_view::npos; x = lower.find('x', x + 1)) {
        if (x > 0 && x + 1 < lower.size() && is_size_char(lower[x - 1]) && is_size_char(lower[x + 1])) return true;
    }
    return false;
}

// How many of a unit make an inch. Endings are tested in this order, first match only, so
// "inches" is never read as "in" with "ches" left over.
struct SizeUnit {
    std::string_view ending;
    double per_inch;
};
constexpr SizeUnit size_units[] = {{"inches", 1}, {"inch", 1}, {"in", 1}, {"mm", 25.4}, {"cm", 2.54}, {"pt", 72}};
// CUPS writes custom sizes without a unit, and its "wNNNhNNN" names, in PostScript points.
constexpr double points_per_inch = 72;
// IPP's media-size dimensions.
constexpr double hundredths_of_mm_per_inch = 2540;

// Inch numbers stay as written, so "2.25x1.25" reaches the label model unchanged; others
// become the 32-bit float inches the label model reads back exactly.
std::string size_text(SizeNumbers size, double per_inch) {
    if (per_inch == 1) return std::string(size.first) + "x" + std::string(size.second);
    const auto inches = [&](std::string_view number) {
        const double value = std::strtod(std::string(number).c_str(), nullptr);
        return sorvane_core::trim_float(static_cast<float>(value / per_inch));
    };
    return inches(size.first) + "x" + inches(size.second);
}

// CUPS' own page-size names: "w162h90" (points).
std::optional<SizeNumbers> points_name(std::string_view text) {
    if (text.size() < 4 || (text[0] != 'w' && text[0] != 'W')) return std::nullopt;
    const auto h = text.find_first_of("hH", 1);
    if (h == std::string_view::npos) return std::nullopt;
    const SizeNumbers size{text.substr(1, h - 1), text.substr(h + 1)};
    if (!is_plain_decimal(size.first) || !is_plain_decimal(size.second)) return std::nullopt;
    return size;
}

// PWG self-describing names, "class_name_WxHunit": the size is the third part, in "in" or "mm".
std::optional<std::string> pwg_name_size(std::string_view text) {
    const auto first = text.find('_');
    const auto second = first == std::string_view::npos ? first : text.find('_', first + 1);
    if (first == 0 || second == std::string_view::npos || text.find('_', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view dims = text.substr(second + 1);
    double per_inch = 0;
    if (ends_with_ignoring_case(dims, "in")) per_inch = 1;
    else if (ends_with_ignoring_case(dims, "mm")) per_inch = 25.4;
    else return std::nullopt;
    dims.remove_suffix(2);
    const auto x = dims.find_first_of("xX");
    if (x == std::string_view::npos) return std::nullopt;
    const SizeNumbers size{dims.substr(0, x), dims.substr(x + 1)};
    if (!is_plain_decimal(size.first) || !is_plain_decimal(size.second)) return std::nullopt;
    return size_text(size, per_inch);
}

// media-col as CUPS passes it: "{media-size={x-dimension=5715 y-dimension=3175} ...}".
std::optional<std::string> media_col_size(std::string_view text) {
    const auto digits_after = [&](std::string_view key) -> std::string_view {
        const auto at = text.find(key);
        if (at == std::string_view::npos) return {};
        const std::size_t start = at + key.size();
        std::size_t end = start;
        while (end < text.size() && is_digit(text[end])) ++end;
        return text.substr(start, end - start);
    };
    const SizeNumbers size{digits_after("x-dimension="), digits_after("y-dimension=")};
    if (size.first.empty() || size.second.empty()) return std::nullopt;
    // "5715.5" or "5e3" would be read as its first digits only: left as written, for the label
    // model to refuse.
    for (const std::string_view key : {"x-dimension=", "y-dimension="}) {
        const auto after = text.find(key) + key.size() + digits_after(key).size();
        if (after < text.size() && text[after] != ' ' && text[after] != '}') return std::string(text);
    }
    return size_text(size, hundredths_of_mm_per_inch);
}

}  // namespace

std::string read_label(std::string_view value) {
    std::string_view text = sorvane_core::trim_unicode(value);
    if (text.empty()) return "4x6";
    if (auto size = media_col_size(text)) return *size;
    if (auto size = points_name(text)) return size_text(*size, points_per_inch);
    if (auto size = pwg_name_size(text)) return *size;

    double per_inch = 1;
    if (text.size() >= 7 && (text.starts_with("Custom.") || text.starts_with("custom."))) {
        text.remove_prefix(7);
        per_inch = points_per_inch;
    }
    for (const auto& unit : size_units) {
        if (ends_with_ignoring_case(text, unit.ending)) {
            text.remove_suffix(unit.ending.size());
            per_inch = unit.per_inch;
            break;
        }
    }
    std::string compact;
    for (char c : text)
        if (c != ' ') compact += c;

    const std::string lower = sorvane_core::ascii_lower(compact);
    if (auto size = size_in_halves(lower)) return size_text(*size, per_inch);
    if (auto size = size_in_runs(compact)) return size_text(*size, per_inch);
    // Shaped like a size but read by neither rule ("1.2.3x4", "Label1e1x6"): handed on as
    // written, so the label model refuses it with its own message instead of a guess
    // printing some other size.
    if (looks_like_a_size(lower)) return std::string(sorvane_core::trim_unicode(value));
    return "4x6";
}

}  // namespace sorvane_filter
