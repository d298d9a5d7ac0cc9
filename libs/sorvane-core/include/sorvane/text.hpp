#pragma once
// Small text helpers shared by every module that reads user-written choices.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace sorvane_core {

// Removes Unicode white space (UTF-8) at both ends, as a standard trim does.
std::string_view trim_unicode(std::string_view text);
// Lower-cases A-Z only; every other byte is kept.
std::string ascii_lower(std::string_view text);
// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Decodes one code point at `pos`; returns its length, or 0 for an invalid sequence (overlong
// forms, surrogates and code points past U+10FFFF included), leaving `out` as it was.
std::size_t utf8_decode(std::string_view text, std::size_t pos, char32_t& out);

// The text with each maximal invalid UTF-8 subsequence replaced by one U+FFFD, for showing
// paths and tool output in messages.
std::string lossy_utf8(std::string_view text);
// Decodes the code point at `pos` and moves past it; an invalid sequence gives U+FFFD and
// moves past its maximal invalid prefix, exactly as lossy_utf8 replaces it.
char32_t decode_lossy(std::string_view text, std::size_t& pos);
// An optional sign, digits with at most one point (one digit at least), then an optional
// exponent ("e" or "E", an optional sign, digits): how label sizes write their numbers.
bool is_decimal_number(std::string_view text);
// True when the whole text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// `pattern` with each "{name}" whose name is given replaced by its value. Every other brace
// stays as written, since the patterns are shell, awk and JavaScript that have braces of their
// own; a value goes in as it is, never read again for names.
[[nodiscard]] std::string fill_template(std::string_view pattern,
                                        std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace sorvane_core
