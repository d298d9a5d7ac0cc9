// Drawing one label document: the graphic fields placed on a canvas of ^PW x ^LL dots, as a
// Zebra prints them. The decoding follows the printer's rules, not our encoder's habits: hex
// digits run on from row to row, the count letters G-Y and g-z may stand before any digit, ","
// and "!" finish a row with zeros or ones, ":" repeats the row above, and ":Z64:" and ":B64:"
// data carry a CRC-16 that must match.

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "sorvane/base64.hpp"
#include "sorvane/vprinter.hpp"
#include "sorvane/zpl.hpp"
#include "zpl_text.hpp"

namespace sorvane_vprinter {

namespace {

// Turns one label document into a bitmap of black dots in two passes. The first walks the commands
// once, keeping the current prefixes, home and field origin, and decodes each graphic field into
// its own buffer with its position fixed at that moment. Only after the last command is the canvas
// size known, so the second pass allocates the canvas, ORs the graphics into it and clears the
// unused bits at the right edge. Commands that would have drawn something else are listed by name
// rather than refused, while a graphic field that cannot be decoded fails the whole label.
static_assert(max_dots_per_axis == sorvane_zpl::max_label_dots_per_axis);
static_assert(max_dots_total == sorvane_zpl::max_label_dots_total);

// Commands that set up the printer or the format but put nothing on the label themselves.
constexpr std::string_view quiet_commands[] = {
    "XA", "XZ", "CI", "JM", "PR", "MD", "LH", "PW", "LL", "FO", "GF", "FS", "PQ", "MN", "MT", "PO", "LT",
    "LS", "PM", "MM", "JU", "LR", "CF", "FX", "MU", "SZ", "JZ", "PF", "MF", "ML", "SD", "TA", "JS", "JT",
    "CC", "CD", "CT", "JA", "PH",
    // Field data and its encoding belong to the text or barcode command that draws them.
    "FD", "FV", "FH"};

bool is_quiet(std::string_view name) {
    // The comparison is case-sensitive, so callers pass names already upper-cased, as draw_label
    // does.
    return std::find(std::begin(quiet_commands), std::end(quiet_commands), name) != std::end(quiet_commands);
}

// A parameter as a whole number, saturated; nothing when empty or not a number.
std::optional<std::uint64_t> number(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        // Signs and decimal points are refused too, so "-5" and "1.5" give nothing rather than a
        // part of the number.
        if (c < '0' || c > '9') return std::nullopt;
        // The cap of 10^12 is applied at every digit, so v * 10 stays near 10^13 and a long run of
        // digits cannot wrap. It also leaves room for the callers' later "* 8" and additions in 64
        // bits.
        v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(c - '0'), 1'000'000'000'000ull);
    }
    return v;
}

// Cuts at most `at_most` - 1 times; the last piece keeps the rest, delimiters included. With a
// limit of 5, "A,8,8,1,FF,00" gives "A", "8", "8", "1" and "FF,00". There is at least one piece,
// even for empty input, and the pieces are views into the caller's text, so that text must outlive
// them.
std::vector<std::string_view> split(std::string_view params, char delimiter, std::size_t at_most) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < at_most) {
        const auto comma = params.find(delimiter);
        if (comma == std::string_view::npos) break;
        out.push_back(params.substr(0, comma));
        params.remove_prefix(comma + 1);
    }
    out.push_back(params);
    return out;
}

std::string hex4(std::uint16_t v) {
    constexpr char digits[] = "0123456789ABCDEF";
    std::string out(4, '0');
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = digits[(v >> (12 - 4 * i)) & 0xF];
    return out;
}

// The -1 doubles as the test for "not a hex digit". No count letter is mistaken for a digit,
// because the counts start at G and g, right after the last digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Rows lie back to back in `bytes`, `row_bytes` each, with the leftmost dot in the highest bit and
// 1 meaning black. The position is in canvas dots and stays 0 until draw_label adds home and
// origin.
struct Graphic {
    std::uint64_t x = 0, y = 0;
    std::uint32_t row_bytes = 0;
    std::uint32_t rows = 0;
    std::vector<std::uint8_t> bytes;
};

// For malformed data; wrong sizes mostly get the error kinds that carry the numbers.
VprinterError bad(std::string detail) { return VprinterError(VprinterError::BadData{std::move(detail)}); }

// ZPL's ASCII hexadecimal, compressed or not, into exactly `total` bytes.
VprinterResult<void> expand_ascii(std::string_view data, std::uint32_t row_bytes, std::vector<std::uint8_t>& out) {
    // Positions are counted in hex digits (nibbles), two per byte, because a count or a row end
    // may fall in the middle of a byte. `out` must come in zeroed, since digits are ORed in and
    // zero fills only move `pos`, and it must hold a whole number of rows.
    const std::uint64_t row_nibbles = std::uint64_t(row_bytes) * 2;
    const std::uint64_t total_nibbles = std::uint64_t(out.size()) * 2;
    std::uint64_t pos = 0;
    std::uint64_t count = 0;
    const auto over = [&] {
        return VprinterError(VprinterError::CountsDisagree{"the data holds more than the field's " +
                                                           std::to_string(out.size()) + " bytes"});
    };
    const auto fill_row = [&](std::uint8_t nibble) -> VprinterResult<void> {
        if (pos >= total_nibbles) return std::unexpected(over());
        // The end of the row that `pos` is in; at a row boundary that is the whole next row. With
        // 2-byte rows (4 nibbles), pos 5 gives end 8: "!" sets the low half of byte 2, then memset
        // fills byte 3.
        const std::uint64_t end = (pos / row_nibbles + 1) * row_nibbles;
        if (nibble) {
            for (; pos < end && pos % 2 == 1; ++pos) out[pos / 2] |= nibble;
            const std::uint64_t whole = (end - pos) / 2;
            std::memset(out.data() + pos / 2, 0xFF, whole);
        }
        pos = end;
        return {};
    };
    for (char c : data) {
        if (c >= 'G' && c <= 'Y') {
            // Count letters add up until a digit uses them: G to Y are 1 to 19, g to z are 20 to
            // 400 in steps of 20. "hJA" is 40 + 4, so 44 digits of A.
            count += static_cast<std::uint64_t>(c - 'G' + 1);
        } else if (c >= 'g' && c <= 'z') {
            count += static_cast<std::uint64_t>(c - 'g' + 1) * 20;
        } else if (const int v = hex_value(c); v >= 0) {
            const std::uint64_t n = count ? count : 1;
            count = 0;
            // Compared with the room left before anything is written, so even a huge count cannot
            // run past `out`. Subtracting is sound because `pos` never exceeds `total_nibbles`.
            if (n > total_nibbles - pos) return std::unexpected(over());
            for (std::uint64_t k = 0; k < n; ++k, ++pos)
                out[pos / 2] |= static_cast<std::uint8_t>(pos % 2 == 0 ? v << 4 : v);
        } else if (c == ',' || c == '!') {
            if (count) return std::unexpected(bad("a count letter stands before \"" + std::string(1, c) + "\""));
            if (auto done = fill_row(c == '!' ? 0xF : 0); !done) return done;
        } else if (c == ':') {
            if (count) return std::unexpected(bad("a count letter stands before \":\""));
            if (pos % row_nibbles != 0) return std::unexpected(bad("\":\" in the middle of a row"));
            if (pos == 0) return std::unexpected(bad("\":\" repeats a row before the first one"));
            // `pos` is on a row boundary here and the total is whole rows, so passing this test
            // means a full row is free for the copy. The row above exists because pos 0 was
            // refused.
            if (pos >= total_nibbles) return std::unexpected(over());
            const std::size_t at = static_cast<std::size_t>(pos / 2);
            std::memcpy(out.data() + at, out.data() + at - row_bytes, row_bytes);
            pos += row_nibbles;
        } else if (is_space(c)) {
            continue;
        } else {
            // The cast to unsigned char keeps bytes from 0x80 up from turning negative; substr(2)
            // then leaves the two low digits of the four.
            return std::unexpected(bad("unexpected character 0x" + hex4(static_cast<unsigned char>(c)).substr(2) +
                                       " in the hexadecimal data"));
        }
    }
    // A count with no digit after it would otherwise be dropped unnoticed.
    if (count) return std::unexpected(bad("the data ends with a count letter"));
    if (pos < total_nibbles) {
        // Reports whole bytes, so a lone last nibble is not counted.
        return std::unexpected(VprinterError(VprinterError::ShortData{out.size(), pos / 2}));
    }
    return {};
}

// ":Z64:" or ":B64:" data: base64, then its CRC after the last ":".
VprinterResult<void> expand_base64(std::string_view data, bool zlib, std::vector<std::uint8_t>& out) {
    // The caller has already matched the five-character marker, so the text is at least that long.
    data.remove_prefix(5);
    // Base64 has no ":" in its alphabet, so the last one must be the separator before the CRC.
    const auto colon = data.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad("no CRC after the base64 data"));
    const std::string stated(trim(data.substr(colon + 1)));
    // The data is copied only when it must change (spaces out, padding in): a field may be
    // tens of megabytes, and a copy of it more than the printer has to spare.
    std::string_view text = data.substr(0, colon);
    std::string changed;
    if (std::any_of(text.begin(), text.end(), is_space)) {
        // The 3 spare bytes leave room for the padding that may be appended below.
        changed.reserve(text.size() + 3);
        for (char c : text)
            if (!is_space(c)) changed += c;
        text = changed;
    }
    if (stated.size() != 4 || !std::all_of(stated.begin(), stated.end(), [](char c) { return hex_value(c) >= 0; }))
        return std::unexpected(bad("the CRC \"" + stated.substr(0, 16) + "\" is not four hexadecimal digits"));
    // The CRC covers the base64 characters, not the decoded bytes. It has to be taken here, after
    // the spaces are out and before missing padding is added, or the sum would not match the
    // sender's.
    const std::string computed = hex4(sorvane_zpl::crc16_xmodem(text));
    std::string stated_upper = stated;
    for (char& c : stated_upper) c = upper(c);
    if (stated_upper != computed)
        return std::unexpected(VprinterError(VprinterError::CrcMismatch{stated, computed}));
    // Some senders leave the padding off.
    if (text.size() % 4 != 0) {
        // When spaces were removed, `text` already views `changed`, and assigning it again is
        // needless. `text` is pointed at `changed` again after the append because the append may
        // move its storage. Six characters get two "=", seven get one.
        if (text.data() != changed.data()) changed.assign(text);
        changed.append(4 - changed.size() % 4, '=');
        text = changed;
    }
    auto raw = sorvane_core::base64_decode(text);
    if (!raw) return std::unexpected(bad("base64: " + raw.error()));
    if (!zlib) {
        if (raw->size() < out.size())
            return std::unexpected(VprinterError(VprinterError::ShortData{out.size(), raw->size()}));
        if (raw->size() > out.size())
            return std::unexpected(VprinterError(VprinterError::CountsDisagree{
                "the data holds " + std::to_string(raw->size()) + " bytes, the field says " + std::to_string(out.size())}));
        std::copy(raw->begin(), raw->end(), out.begin());
        return {};
    }
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::unexpected(bad("zlib could not start"));
    // Inflates straight into the field's buffer, whose size caps the output whatever the stream
    // claims to hold.
    zs.next_in = raw->data();
    zs.avail_in = static_cast<uInt>(raw->size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_FINISH);
    std::uint8_t extra = 0;
    // A full buffer without Z_STREAM_END is ambiguous: the stream may have more pixels, or only
    // its closing bytes left to read. Offering one byte of room settles it, since only a longer
    // stream fills that byte.
    if ((rc == Z_BUF_ERROR || rc == Z_OK) && zs.avail_out == 0) {
        // The field is full: one more byte tells a longer stream from one that ends here.
        zs.next_out = &extra;
        zs.avail_out = 1;
        rc = inflate(&zs, Z_FINISH);
        if (zs.avail_out == 0) {
            inflateEnd(&zs);
            return std::unexpected(VprinterError(VprinterError::CountsDisagree{
                "the data inflates to more than the field's " + std::to_string(out.size()) + " bytes"}));
        }
    }
    // `produced` counts output from both calls, and the message is copied out before the stream
    // state is released.
    const std::uint64_t produced = zs.total_out;
    const std::string message = zs.msg ? zs.msg : "";
    inflateEnd(&zs);
    if (rc == Z_STREAM_END) {
        if (produced < out.size())
            return std::unexpected(VprinterError(VprinterError::ShortData{out.size(), produced}));
        return {};
    }
    if (rc == Z_BUF_ERROR) {
        // The compressed stream stops before its end.
        return std::unexpected(VprinterError(VprinterError::ShortData{out.size(), produced}));
    }
    return std::unexpected(bad("zlib: " + (message.empty() ? std::string("damaged data") : message)));
}

// ^GFa,b,c,d,data
VprinterResult<Graphic> read_graphic(std::string_view params, char delimiter, std::string& encoding) {
    // The limit of 5 keeps the data in one piece: its own "," characters mean "finish the row" and
    // must not split it.
    const auto fields = split(params, delimiter, 5);
    if (fields.size() < 5) return std::unexpected(bad("^GF needs format, byte counts, row bytes and data"));
    const std::string_view format = trim(fields[0]);
    if (format != "A" && format != "a")
        return std::unexpected(bad("only ASCII graphic fields (^GFA) are drawn, not ^GF" + std::string(format.substr(0, 4))));
    const auto total = number(fields[2]);
    const auto row_bytes = number(fields[3]);
    if (!total || !row_bytes || *total == 0 || *row_bytes == 0)
        return std::unexpected(VprinterError(VprinterError::CountsDisagree{
            "the field's byte count and row bytes must be whole numbers above 0"}));
    if (*total % *row_bytes != 0)
        return std::unexpected(VprinterError(VprinterError::CountsDisagree{
            "the field's " + std::to_string(*total) + " bytes are not whole rows of " + std::to_string(*row_bytes)}));
    const std::uint64_t rows = *total / *row_bytes;
    // A row may carry up to 7 unused bits in its last byte, hence the + 7 per row. These limits
    // are tested before the buffer is allocated, so a short command cannot ask for a huge one.
    if (*row_bytes * 8 > max_dots_per_axis + 7 || rows > max_dots_per_axis || *total * 8 > max_dots_total + 7 * rows)
        return std::unexpected(VprinterError(VprinterError::TooLarge{*row_bytes * 8, rows}));
    Graphic g;
    g.row_bytes = static_cast<std::uint32_t>(*row_bytes);
    g.rows = static_cast<std::uint32_t>(rows);
    g.bytes.assign(static_cast<std::size_t>(*total), 0);
    const std::string_view data = trim(fields[4]);
    if (data.size() >= 5 && (data.substr(0, 5) == ":Z64:" || data.substr(0, 5) == ":B64:")) {
        const bool zlib = data[1] == 'Z';
        encoding = zlib ? "z64" : "b64";
        if (auto done = expand_base64(data, zlib, g.bytes); !done) return std::unexpected(done.error());
    } else {
        // Anything besides hex digits and whitespace, such as a count letter or ",", makes it
        // "rle". The label only affects reporting; both go through expand_ascii. Empty data counts
        // as "hex" and then fails as too short.
        const bool plain = std::all_of(data.begin(), data.end(), [](char c) { return hex_value(c) >= 0 || is_space(c); });
        encoding = plain ? "hex" : "rle";
        if (auto done = expand_ascii(data, g.row_bytes, g.bytes); !done) return std::unexpected(done.error());
    }
    return g;
}

// ORs `g` into the canvas at (x, y), clipped at its edges.
void place(const Graphic& g, DotBitmap& canvas) {
    // Past this test the first column and row are on the canvas, so only the right and bottom
    // edges still need clipping.
    if (g.x >= canvas.width || g.y >= canvas.height) return;
    // A graphic that does not start on a byte boundary spreads each byte over two. At x = 13,
    // first is 1 and shift is 5, so 0xFF puts 0x07 in byte 1 and 0xF8 in byte 2.
    const std::size_t shift = g.x % 8;
    const std::size_t first = g.x / 8;
    const std::uint64_t last_row = std::min<std::uint64_t>(g.y + g.rows, canvas.height);
    for (std::uint64_t y = g.y; y < last_row; ++y) {
        const std::uint8_t* src = g.bytes.data() + (y - g.y) * g.row_bytes;
        std::uint8_t* dst = canvas.bits.data() + y * canvas.row_bytes;
        for (std::size_t k = 0; k < g.row_bytes; ++k) {
            const std::size_t at = first + k;
            if (at >= canvas.row_bytes) break;
            dst[at] |= static_cast<std::uint8_t>(src[k] >> shift);
            if (shift && at + 1 < canvas.row_bytes) dst[at + 1] |= static_cast<std::uint8_t>(src[k] << (8 - shift));
        }
    }
}

}  // namespace

std::uint64_t DotBitmap::black_dots() const {
    std::uint64_t n = 0;
    // Counts every bit in the buffer, so it relies on the unused bits at the end of each row being
    // 0, which draw_label's final mask ensures.
    for (std::uint8_t b : bits) n += static_cast<std::uint64_t>(std::popcount(b));
    return n;
}

// `prefixes` is a copy: changes made inside the label steer the rest of this walk and do not reach
// the caller.
VprinterResult<DrawnLabel> draw_label(std::string_view doc, Prefixes prefixes) {
    DrawnLabel label;
    std::optional<std::uint64_t> width, height;
    std::uint64_t home_x = 0, home_y = 0, origin_x = 0, origin_y = 0;
    std::vector<Graphic> graphics;
    std::uint64_t graphic_bytes = 0;
    // Keeps each name once, in order of first appearance.
    const auto note = [&](std::string name) {
        if (std::find(label.not_drawn.begin(), label.not_drawn.end(), name) == label.not_drawn.end())
            label.not_drawn.push_back(std::move(name));
    };
    std::size_t i = 0;
    while (i < doc.size()) {
        const char prefix = doc[i];
        if (prefix != prefixes.caret && prefix != prefixes.tilde) {
            ++i;
            continue;
        }
        std::size_t at = i + 1;
        // A prefix right after a prefix: the first one stands alone ("CT~~CD,..." in our preamble).
        if (at < doc.size() && (doc[at] == prefixes.caret || doc[at] == prefixes.tilde)) {
            i = at;
            continue;
        }
        std::string name;
        while (name.size() < 2 && at < doc.size() && !is_space(doc[at])) name += upper(doc[at++]);
        // ^A is the one one-letter command that matters here; its font letter makes it "^A0".
        if (name.size() == 2 && name[0] == 'A') name = std::string(1, 'A') + name[1];
        if (name == "CC" || name == "CD" || name == "CT") {
            // The new character follows at once; it takes effect for the rest of the label.
            if (at < doc.size() && doc[at] > ' ' && doc[at] < 0x7F) {
                if (name == "CC") prefixes.caret = doc[at];
                if (name == "CD") prefixes.delimiter = doc[at];
                if (name == "CT") prefixes.tilde = doc[at];
            }
            // Steps over the character even when it was refused. After "^CC+" the "+" is itself
            // the new prefix, and resuming on it would start a bogus command.
            i = at + 1;
            continue;
        }
        std::size_t end = at;
        while (end < doc.size() && doc[end] != prefixes.caret && doc[end] != prefixes.tilde) ++end;
        const std::string_view params = doc.substr(at, end - at);
        i = end;
        // Four pieces are enough for the commands read here and keep the split short on long
        // graphic data; read_graphic splits `params` again in its own way.
        const auto args = split(params, prefixes.delimiter, 4);
        const auto arg = [&](std::size_t k) { return k < args.size() ? number(args[k]) : std::nullopt; };
        if (prefix == prefixes.tilde) {
            if (!is_quiet(name)) note(std::string(1, '~') + name);
            continue;
        }
        if (name == "PW") {
            if (auto v = arg(0)) width = *v;
        } else if (name == "LL") {
            if (auto v = arg(0)) height = *v;
        } else if (name == "LH") {
            // A missing or unreadable coordinate keeps the old home, whereas in ^FO below it means
            // 0.
            home_x = arg(0).value_or(home_x);
            home_y = arg(1).value_or(home_y);
        } else if (name == "FO") {
            origin_x = arg(0).value_or(0);
            origin_y = arg(1).value_or(0);
        } else if (name == "FS") {
            // The origin lasts for one field, so a ^GF after ^FS without a new ^FO lands at the
            // label home.
            origin_x = origin_y = 0;
        } else if (name == "PQ") {
            label.copies = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(arg(0).value_or(1), 1, 99'999'999));
        } else if (name == "GF") {
            std::string encoding;
            auto g = read_graphic(params, prefixes.delimiter, encoding);
            if (!g) return std::unexpected(g.error());
            // Each field passed its own limit, but many together could still use up memory, so the
            // sum is capped as well.
            graphic_bytes += g->bytes.size();
            if (graphic_bytes * 8 > max_dots_total + 7ull * max_dots_per_axis)
                return std::unexpected(bad("the label's graphic fields hold more than " + std::to_string(max_dots_total) + " dots"));
            // Home and origin are added now, so a later ^LH does not move this graphic.
            g->x = home_x + origin_x;
            g->y = home_y + origin_y;
            graphics.push_back(std::move(*g));
            label.encodings.push_back(std::move(encoding));
        } else if (!is_quiet(name)) {
            note(std::string(1, '^') + name);
        }
    }
    std::uint64_t extent_x = 0, extent_y = 0;
    for (const auto& g : graphics) {
        // Used when ^PW or ^LL is missing or 0. Width counts whole bytes: x = 10 with 4 row bytes
        // reaches 42.
        extent_x = std::max<std::uint64_t>(extent_x, g.x + std::uint64_t(g.row_bytes) * 8);
        extent_y = std::max<std::uint64_t>(extent_y, g.y + g.rows);
    }
    const std::uint64_t w = width.value_or(0) ? *width : extent_x;
    const std::uint64_t h = height.value_or(0) ? *height : extent_y;
    if (w == 0 || h == 0) return std::unexpected(VprinterError(VprinterError::NoSize{}));
    // The sides are tested first because a saturated ^PW and ^LL could be 10^12 each, and their
    // product would wrap.
    if (w > max_dots_per_axis || h > max_dots_per_axis || w * h > max_dots_total)
        return std::unexpected(VprinterError(VprinterError::TooLarge{w, h}));
    DotBitmap& canvas = label.dots;
    canvas.width = static_cast<std::uint32_t>(w);
    canvas.height = static_cast<std::uint32_t>(h);
    canvas.row_bytes = (canvas.width + 7) / 8;
    canvas.bits.assign(canvas.row_bytes * canvas.height, 0);
    for (const auto& g : graphics) place(g, canvas);
    // Dots right of the print width are never printed.
    if (canvas.width % 8 != 0) {
        // Keeps the leftmost width % 8 bits of each row's last byte. For 812 dots the remainder is
        // 4, and 0xFF00 >> 4 cut to a byte is 0xF0.
        const auto mask = static_cast<std::uint8_t>(0xFF00u >> (canvas.width % 8));
        for (std::uint32_t y = 0; y < canvas.height; ++y) canvas.bits[y * canvas.row_bytes + canvas.row_bytes - 1] &= mask;
    }
    return label;
}

}  // namespace sorvane_vprinter
