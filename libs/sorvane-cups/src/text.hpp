#pragma once
// Text helpers for reading the CUPS tools' output and matching queue names.

#include <string>
#include <string_view>

namespace sorvane_cups::text {

// Decodes bytes as UTF-8; each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Removes code points with the Unicode White_Space property at both ends. Expects UTF-8.
std::string_view trim(std::string_view text);
// Lower-cases A-Z only; every other byte, UTF-8 included, is kept.
std::string ascii_lower(std::string_view text);
// Keeps the letters and digits (Alphabetic property, Number categories), each lower-cased with
// its full Unicode mapping, so "Zebra ZP-500" and "zebra_zp500" compare equal.
std::string normalize_name(std::string_view text);

bool is_unicode_space(char32_t c);
bool is_alphanumeric(char32_t c);

}  // namespace sorvane_cups::text
