#pragma once
// The characters and numbers that CUPS option values are read by, shared by the media-name
// and job-option readers.

#include <cstddef>
#include <string_view>

namespace sorvane_filter::detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool is_size_char(char c) { return is_digit(c) || c == '.'; }

// Digits with at most one point and at least one digit: the only numbers a size run holds.
inline bool is_plain_decimal(std::string_view s) {
    std::size_t digits = 0, points = 0;
    for (char c : s) {
        if (is_digit(c)) ++digits;
        else if (c == '.') ++points;
        else return false;
    }
    return digits > 0 && points <= 1;
}

}  // namespace sorvane_filter::detail
