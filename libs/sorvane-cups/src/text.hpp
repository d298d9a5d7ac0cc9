#pragma once
// Matching queue names; the rest of reading the CUPS tools' text is the core's
// (sorvane/text.hpp).

#include <string>
#include <string_view>

namespace sorvane_cups::text {

// Keeps the letters and digits (Alphabetic property, Number categories), each lower-cased with
// its full Unicode mapping, so "Zebra ZP-500" and "zebra_zp500" compare equal.
std::string normalize_name(std::string_view text);

bool is_alphanumeric(char32_t c);

}  // namespace sorvane_cups::text
