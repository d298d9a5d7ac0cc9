#pragma once
// The character rules the job stream and the label drawing share.

#include <string_view>

namespace sorvane_vprinter {

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The white space a printer passes over in parameters and data.
inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Between labels a NUL is passed over too, not counted as a stray byte: hosts pad jobs with
// NULs and a printer ignores them there. Inside a graphic field's data it is a damaged byte,
// which must fail the field rather than vanish, so is_space does not count it.
inline bool is_space_or_nul(char c) { return is_space(c) || c == '\0'; }

inline std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace sorvane_vprinter
