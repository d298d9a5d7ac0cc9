#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "sorvane/text.hpp"

namespace sorvane_cups::text {
namespace {

void encode(char32_t c, std::string& out) {
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
    out.append(bytes, static_cast<std::size_t>(length));
}

// The full lower-case mapping of one code point in the root locale. One code point at a time,
// as the name matching lower-cases each: a whole-string mapping would apply context rules such
// as the Greek final sigma.
void append_lower(char32_t c, std::string& out) {
    UChar source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
    UChar lower[8];  // full mappings are at most three code points
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(lower, 8, source, source_length, "", &status);
    if (U_FAILURE(status)) {
        encode(c, out);
        return;
    }
    for (int32_t i = 0; i < length;) {
        UChar32 unit = 0;
        U16_NEXT_UNSAFE(lower, i, unit);
        encode(static_cast<char32_t>(unit), out);
    }
}

}  // namespace

// A letter or digit of a queue name: the Alphabetic property, or a Number category (so "²"
// and Chinese numerals count).
bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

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
