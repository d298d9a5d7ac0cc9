/*
 * Turns the raw bytes a printer received into a grid of dots that tests can inspect. A payload is
 * first cut into documents, and each document gives its size commands and then its graphic field.
 * The field's data goes either through a CRC check, base64 and zlib or through the run-length hex
 * expander, and both roads end in one flat byte array that is unpacked into rows. The ink box is
 * measured on such a finished label. No state is kept between calls, and a failed check gives an
 * empty result, with its reason in `why` when the caller passed one.
 */
#pragma once
// An independent reader of ZPL label documents for tests: it reads ^PW, ^LL, ^MN and the ^GFA
// graphic field the way a printer does (hex digits, run-length letters, "," "!" ":" and
// ":Z64:" data) and gives the printed bitmap back. It shares no code with the encoder.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane_test {

struct DecodedLabel {
    std::uint32_t print_width = 0;   // ^PW
    std::uint32_t label_length = 0;  // ^LL
    char media_tracking = 0;         // ^MN's letter (N continuous, M mark...), 0 when not set
    // The third number of the ^GFA header, while total_bytes is the first; the second is read past
    // and not kept.
    std::uint32_t bytes_per_row = 0;
    std::uint32_t total_bytes = 0;
    std::string encoding;                  // "z64", "hex"
    std::vector<std::vector<bool>> dots;   // rows of black (true) dots, width = bytes_per_row * 8
    std::uint32_t rows() const { return static_cast<std::uint32_t>(dots.size()); }
    // Throws std::out_of_range outside the grid, whose width is the padded row and not
    // print_width.
    bool black(std::uint32_t x, std::uint32_t y) const { return dots.at(y).at(x); }
};

namespace detail {

// Collects six bits per character and emits a byte once eight are there: 'T' (19) and 'W' (22)
// give 'M' (77) and leave four bits over. The first '=' ends the text, and a character outside the
// alphabet, even a line break, fails it.
inline std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') break;
        else return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// CRC-16 with polynomial 0x1021, start value 0 and the highest bit first. The caller runs it over
// the base64 text, not over the bytes that text decodes to.
inline std::uint16_t crc_ccitt_zero(std::string_view text) {
    std::uint16_t crc = 0;
    for (unsigned char c : text) {
        crc ^= static_cast<std::uint16_t>(c << 8);
        for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Uses the first occurrence of the command, and the digits must follow it directly: "^PW812" gives
// 812, "^PW 812" gives nothing.
inline std::optional<std::uint32_t> number_after(std::string_view doc, std::string_view command) {
    const auto at = doc.find(command);
    if (at == std::string_view::npos) return std::nullopt;
    std::uint32_t v = 0;
    std::size_t i = at + command.size();
    if (i >= doc.size() || doc[i] < '0' || doc[i] > '9') return std::nullopt;
    for (; i < doc.size() && doc[i] >= '0' && doc[i] <= '9'; ++i) v = v * 10 + static_cast<std::uint32_t>(doc[i] - '0');
    return v;
}

// Expands ZPL's ASCII hexadecimal with compression into whole rows of nibbles.
inline std::optional<std::vector<std::uint8_t>> expand_hex(std::string_view data, std::uint32_t row_bytes,
                                                           std::uint32_t total) {
    const std::size_t row_nibbles = std::size_t(row_bytes) * 2;
    std::vector<std::uint8_t> bytes;
    std::vector<int> row;       // nibbles of the current row
    std::vector<int> previous;  // last completed row
    std::size_t count = 0;
    // Pads the row with `fill`, packs nibble pairs with the high one first, and keeps the row for
    // a later ':'. With two-byte rows, "F," becomes F0 00; a full row gets no padding.
    const auto finish_row = [&](int fill) {
        while (row.size() < row_nibbles) row.push_back(fill);
        for (std::size_t i = 0; i < row_nibbles; i += 2) bytes.push_back(static_cast<std::uint8_t>(row[i] << 4 | row[i + 1]));
        previous = row;
        row.clear();
    };
    for (char c : data) {
        // Repeat letters add up until a digit uses them: G to Y stand for 1 to 19 and g to z for
        // 20 to 400 in steps of 20, so "hM7" is 40 + 7 = 47 sevens.
        if (c >= 'G' && c <= 'Y') {
            count += static_cast<std::size_t>(c - 'G' + 1);
        } else if (c >= 'g' && c <= 'z') {
            count += static_cast<std::size_t>(c - 'g' + 1) * 20;
        } else if (c == ',') {
            finish_row(0);
        } else if (c == '!') {
            finish_row(15);
        } else if (c == ':') {
            // A repeat is only valid at the start of a row and after at least one finished row,
            // otherwise there is nothing whole to copy.
            if (!row.empty() || previous.empty()) return std::nullopt;
            row = previous;
            finish_row(0);
        } else if (hex_value(c) >= 0) {
            for (std::size_t k = 0; k < (count ? count : 1); ++k) {
                row.push_back(hex_value(c));
                // A run may cross the row's end: with four nibbles to a row, "L7" (six sevens)
                // finishes one row and starts the next with two.
                if (row.size() == row_nibbles) finish_row(0);
            }
            count = 0;
        } else if (c == '\n' || c == '\r') {
            continue;
        } else {
            return std::nullopt;
        }
    }
    if (!row.empty()) return std::nullopt;  // a printer would wait for the rest of the row
    if (bytes.size() != total) return std::nullopt;
    return bytes;
}

}  // namespace detail

// Reads one label document; nothing when it is malformed or the data does not add up.
inline std::optional<DecodedLabel> decode_zpl_label(std::string_view doc, std::string* why = nullptr) {
    const auto fail = [&](const char* reason) -> std::optional<DecodedLabel> {
        if (why) *why = reason;
        return std::nullopt;
    };
    DecodedLabel out;
    const auto pw = detail::number_after(doc, "^PW");
    const auto ll = detail::number_after(doc, "^LL");
    if (!pw || !ll) return fail("no ^PW or ^LL");
    out.print_width = *pw;
    out.label_length = *ll;
    if (const auto mn = doc.find("^MN"); mn != std::string_view::npos && mn + 3 < doc.size()) {
        out.media_tracking = doc[mn + 3];
    }
    const auto gf = doc.find("^GFA,");
    if (gf == std::string_view::npos) return fail("no ^GFA");
    std::size_t pos = gf + 5;
    std::uint32_t fields[3];
    // Each of the three numbers must end in a comma; "800,800,10," means 800 bytes in rows of 10,
    // so 80 rows.
    for (auto& f : fields) {
        const auto comma = doc.find(',', pos);
        if (comma == std::string_view::npos) return fail("short ^GFA header");
        f = static_cast<std::uint32_t>(std::stoul(std::string(doc.substr(pos, comma - pos))));
        pos = comma + 1;
    }
    out.total_bytes = fields[0];
    out.bytes_per_row = fields[2];
    const auto end = doc.find('^', pos);
    if (end == std::string_view::npos) return fail("graphic field not closed");
    std::string_view data = doc.substr(pos, end - pos);
    while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.remove_suffix(1);

    std::vector<std::uint8_t> bytes;
    if (data.starts_with(":Z64:")) {
        out.encoding = "z64";
        const auto colon = data.rfind(':');
        // The colon that closes ":Z64:" is at index 4, so a last colon before index 5 means that
        // none sets off a CRC.
        if (colon < 5) return fail("no CRC");
        const std::string_view b64 = data.substr(5, colon - 5);
        const std::string crc(data.substr(colon + 1));
        if (std::stoul(crc, nullptr, 16) != detail::crc_ccitt_zero(b64)) return fail("CRC mismatch");
        const auto compressed = detail::base64_decode(b64);
        if (!compressed) return fail("bad base64");
        bytes.resize(out.total_bytes);
        uLongf len = out.total_bytes;
        // The buffer has exactly the size the header promises: longer data makes uncompress fail,
        // and shorter data is caught by comparing `len`.
        if (uncompress(bytes.data(), &len, compressed->data(), static_cast<uLong>(compressed->size())) != Z_OK ||
            len != out.total_bytes) {
            return fail("zlib data does not inflate to the byte count");
        }
    } else {
        out.encoding = "hex";
        auto expanded = detail::expand_hex(data, out.bytes_per_row, out.total_bytes);
        if (!expanded) return fail("hex data does not fill whole rows of the byte count");
        bytes = std::move(*expanded);
    }
    // The zero test must come first, because it guards the modulo here and the division in the
    // loop below.
    if (out.bytes_per_row == 0 || bytes.size() % out.bytes_per_row != 0) return fail("ragged rows");
    for (std::size_t r = 0; r < bytes.size() / out.bytes_per_row; ++r) {
        std::vector<bool> row(std::size_t(out.bytes_per_row) * 8);
        // The highest bit is the leftmost dot: dot 10 is in byte 1 at shift 5, mask 0x20.
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = (bytes[r * out.bytes_per_row + i / 8] >> (7 - i % 8)) & 1;
        out.dots.push_back(std::move(row));
    }
    return out;
}

// Splits a payload of several documents at each "^XZ".
inline std::vector<std::string> split_documents(std::string_view payload) {
    std::vector<std::string> docs;
    std::size_t start = 0;
    for (;;) {
        const auto end = payload.find("^XZ", start);
        // Text after the last "^XZ" is dropped, so a payload without one yields no documents.
        if (end == std::string_view::npos) break;
        docs.emplace_back(payload.substr(start, end + 3 - start));
        start = end + 3;
    }
    return docs;
}

// Every document of a payload, decoded; the reason of the first that does not decode.
inline std::vector<DecodedLabel> decode_zpl_payload(std::string_view payload, std::string* why = nullptr) {
    std::vector<DecodedLabel> labels;
    for (const auto& doc : split_documents(payload)) {
        auto label = decode_zpl_label(doc, why);
        // One bad document discards the labels already decoded. A payload with no documents also
        // returns an empty list, but leaves `why` untouched.
        if (!label) return {};
        labels.push_back(std::move(*label));
    }
    return labels;
}

// The smallest box holding every black dot of a label (columns and rows, inclusive).
struct InkExtent {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
    // Both edges count, so left 3 and right 5 give a width of 3.
    std::uint32_t width() const { return right - left + 1; }
    std::uint32_t height() const { return bottom - top + 1; }
};

// Where a label's black dots lie; nothing when it prints no dot.
inline std::optional<InkExtent> ink_extent(const DecodedLabel& label) {
    std::optional<InkExtent> e;
    for (std::uint32_t y = 0; y < label.rows(); ++y) {
        // Stops at print_width because rows are whole bytes: a width of 812 in 102-byte rows
        // leaves four padding dots that must not count as ink.
        for (std::uint32_t x = 0; x < label.print_width && x < label.dots[y].size(); ++x) {
            if (!label.black(x, y)) continue;
            // The first black dot seeds all four edges; starting from zeros would pin left and top
            // to 0.
            if (!e) e = InkExtent{x, y, x, y};
            e->left = std::min(e->left, x), e->right = std::max(e->right, x);
            e->top = std::min(e->top, y), e->bottom = std::max(e->bottom, y);
        }
    }
    return e;
}

}  // namespace sorvane_test
