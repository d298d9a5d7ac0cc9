/*
 * Checks the image decoders, the PNG encoders, the resizer and the file opener against small
 * images whose pixels are known in advance. Builders turn a plain description of a PNG, GIF or
 * TIFF into file bytes, while JPEG input comes from fixed arrays or a helper library. Those bytes
 * go through decode_image or open_image, and expect_image compares the result with an Expected
 * value. The failure tests reuse the same builders with oversized headers, cut data or single
 * changed bytes, and check the error text. Most tests are tables of named cases, with SCOPED_TRACE
 * putting the case name into a failure report.
 */
#include "sorvane/image_codecs.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane_test/jpeg_writer.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace sorvane_zpl {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Copies as many bytes as the view spans. A plain literal converts to a view that stops at its
// first NUL, so text with a NUL inside, such as the TIFF signatures, must be passed as a
// string_view with an explicit length.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Cases fill this by position as width, height, format, pixels, so the field order is part of how
// the tables below read. The pixels are interleaved channels, top row first, with no padding
// between rows.
struct Expected {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format = PixelFormat::Gray8;
    Bytes pixels;
};

// Compares every field; JPEG is lossy, so its pixels may differ by `tolerance`.
void expect_image(const ImageResult<sorvane_core::Image>& got, const Expected& want, int tolerance = 0) {
    // A failed ASSERT leaves only this helper, not the calling test, so a table loop goes on to
    // its next case. It must come first because the lines below dereference the result.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->width, want.width);
    EXPECT_EQ(got->height, want.height);
    // Both sides are cast to int so that a mismatch prints as two plain numbers.
    EXPECT_EQ(static_cast<int>(got->format), static_cast<int>(want.format));
    // This has to stop the helper on a mismatch: the loop is bounded by want's size and would
    // otherwise index past the end of a shorter result.
    ASSERT_EQ(got->pixels.size(), want.pixels.size());
    for (std::size_t i = 0; i < want.pixels.size(); ++i) {
        // With the default tolerance of 0 this demands equal bytes. The JPEG cases pass 3, so a
        // stored 128 may come back as anything from 125 to 131.
        EXPECT_NEAR(got->pixels[i], want.pixels[i], tolerance) << "byte " << i;
    }
}

// PNG stores its integers with the high byte first: 0x01020304 is appended as 01 02 03 04.
void put_be32(Bytes& out, std::uint32_t v) {
    // The shift runs 24, 16, 8, 0 and ends the loop at -8, so it has to be a signed type.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// ---------------------------------------------------------------------------------------------
// PNG files are assembled chunk by chunk, so a test can state exactly what is stored,
// including headers that lie.

struct PngParts {
    // Tests name these fields in designated initialisers, which must follow declaration order, and
    // the resolution test fills all nine by position. Moving a field breaks the first kind and may
    // silently change the second.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bit_depth = 8;
    std::uint8_t color_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    // Must hold at least height times the packed row size, since png_scanlines slices it without a
    // check. Extra bytes at the end are ignored; the PNG in fixtures() relies on that.
    Bytes samples{};              // rows as stored, packed, without filter bytes
    Bytes palette{};              // PLTE: R, G, B per entry
    // The meaning depends on the colour type. For a palette it is one alpha byte per entry, so {0,
    // 0} makes entries 0 and 1 transparent; for grey it is one 16-bit sample value, so the same
    // two bytes make grey level 0 transparent.
    Bytes transparency{};         // tRNS
    bool interlaced = false;      // Adam7; only for 8- and 16-bit samples
    // Nine bytes when present: pixels per unit in x and in y as big-endian 32-bit numbers, then a
    // unit byte. Empty leaves the chunk out.
    Bytes physical{};             // pHYs
};

// Writes length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data together, which is why both are first joined in body. An empty data vector
// gives a valid chunk of length 0, as IEND needs.
void add_chunk(Bytes& out, std::string_view type, const Bytes& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    Bytes body = bytes_of(type);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// Samples per pixel for a PNG colour type. Grey (0) and palette (3) both fall to the default,
// because a palette pixel stores a single index.
unsigned png_channels(std::uint8_t color_type) {
    switch (color_type) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;
    }
}

// Filter byte 0 before every row; an interlaced image is stored as its seven Adam7 passes.
Bytes png_scanlines(const PngParts& parts) {
    // Rows are packed in bits and rounded up to whole bytes. Three 1-bit grey pixels give (3 * 1 *
    // 1 + 7) / 8 = 1 byte, and five 8-bit RGB pixels give (5 * 3 * 8 + 7) / 8 = 15 bytes. Widening
    // the width first keeps the product from wrapping in 32 bits.
    const std::size_t row_bytes = (std::size_t(parts.width) * png_channels(parts.color_type) * parts.bit_depth + 7) / 8;
    Bytes out;
    if (!parts.interlaced) {
        for (std::uint32_t y = 0; y < parts.height; ++y) {
            // Each stored row starts with its filter type. Type 0 means the bytes are stored
            // unchanged, so the samples given in a test are what the decoder reads.
            out.push_back(0);
            out.insert(out.end(), parts.samples.begin() + y * row_bytes, parts.samples.begin() + (y + 1) * row_bytes);
        }
        return out;
    }
    // A depth below 8 would divide down to 0 for a one-channel image and copy nothing, so
    // interlaced parts need whole-byte samples.
    const std::size_t pixel_bytes = png_channels(parts.color_type) * parts.bit_depth / 8;
    struct Pass { std::uint32_t x0, y0, dx, dy; };
    // Each pass takes the pixels at x0, x0 + dx, ... on rows y0, y0 + dy, ... and together the
    // passes cover each pixel once. For a 5 x 5 image they hold 1, 1, 2, 2, 3, 6 and 10 pixels,
    // which adds up to 25.
    constexpr Pass passes[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                               {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const Pass& p : passes) {
        // A pass without pixels must add nothing at all. In an image one pixel wide the second
        // pass starts at x = 4; without this check its rows would still add filter bytes, and the
        // decoder would read the later passes from the wrong place.
        if (p.x0 >= parts.width || p.y0 >= parts.height) continue;
        for (std::uint32_t y = p.y0; y < parts.height; y += p.dy) {
            out.push_back(0);
            for (std::uint32_t x = p.x0; x < parts.width; x += p.dx) {
                // Finds the pixel in the full image, which is stored row by row as for a plain
                // file; only the order of copying differs between the two layouts.
                const auto at = parts.samples.begin() + y * row_bytes + x * pixel_bytes;
                out.insert(out.end(), at, at + pixel_bytes);
            }
        }
    }
    return out;
}

// Writes signature, IHDR, the optional chunks, one IDAT and IEND. The order matters: PNG wants
// PLTE before tRNS, and both of them and pHYs before the image data.
Bytes png_bytes(const PngParts& parts) {
    Bytes out = bytes_of("\x89PNG\r\n\x1a\n");
    Bytes header;
    put_be32(header, parts.width);
    put_be32(header, parts.height);
    // After the size come bit depth, colour type, compression method 0, filter method 0 and the
    // interlace method, where 1 selects Adam7.
    header.insert(header.end(), {parts.bit_depth, parts.color_type, 0, 0, std::uint8_t(parts.interlaced ? 1 : 0)});
    add_chunk(out, "IHDR", header);
    if (!parts.palette.empty()) add_chunk(out, "PLTE", parts.palette);
    if (!parts.transparency.empty()) add_chunk(out, "tRNS", parts.transparency);
    if (!parts.physical.empty()) add_chunk(out, "pHYs", parts.physical);
    const Bytes raw = png_scanlines(parts);
    // compressBound gives the largest size the output can need. compress reads size as the room
    // available and overwrites it with the length used, so the buffer is shortened afterwards;
    // otherwise unused bytes would end up inside IDAT.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes compressed(size);
    compress(compressed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    compressed.resize(size);
    add_chunk(out, "IDAT", compressed);
    add_chunk(out, "IEND", {});
    return out;
}

// ---------------------------------------------------------------------------------------------
// GIF files are assembled the same way. The LZW stream holds literal codes only, with a clear
// code often enough that the decoder's codes stay 9 bits wide.

struct GifFrame {
    // The position and size are written to the file as given, without being compared with the
    // screen or with the number of indices. That lets a test place a frame outside its screen or
    // claim a huge frame with no pixels.
    std::uint16_t left = 0, top = 0, width = 0, height = 0;
    Bytes indices{};        // in display order, top row first
    Bytes local_palette{};  // R, G, B per entry; a power of two entries, or empty
    // An int rather than a byte, because index 0 is a valid transparent entry and absence needs a
    // value of its own. Any negative value leaves the graphic control block out.
    int transparent = -1;
    bool interlaced = false;
};

struct GifParts {
    // The cases fill this struct by position: screen width, screen height, global palette, frames.
    // Only the frames inside it use field names.
    std::uint16_t screen_width = 0, screen_height = 0;
    Bytes palette{};  // global; a power of two entries, or empty
    std::vector<GifFrame> frames{};
};

// GIF stores its 16-bit numbers low byte first: 300, which is 0x012C, becomes 2C 01.
void put_le16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// GIF states a colour table's size as n, meaning 2 to the power n + 1 entries. The loop finds the
// smallest n that fits: 2 entries give 0, 4 give 1 and 16 give 3. An entry count that is not a
// power of two would be announced as larger than the bytes that follow it.
std::uint8_t gif_table_bits(const Bytes& palette) {
    std::uint8_t bits = 0;
    while ((std::size_t(2) << bits) < palette.size() / 3) ++bits;
    return bits;
}

// Spends one 9-bit code on each pixel instead of compressing. Code 256 clears the decoder's table
// and 257 ends the stream, which fits the minimum code size of 8 that gif_bytes writes before it.
// The result still has to be split into sub-blocks.
Bytes gif_literal_lzw(const Bytes& indices) {
    Bytes out;
    std::uint32_t bits = 0;
    int count = 0;
    // Codes are packed from the low bit upwards, and whole bytes leave as soon as they are full.
    // The first clear code sets bits to 0x100 and count to 9: byte 0x00 goes out and a single 1
    // bit stays behind. At most 7 bits wait between calls, so 32 bits are ample.
    const auto put = [&](std::uint32_t code) {
        bits |= code << count;
        for (count += 9; count >= 8; count -= 8, bits >>= 8) out.push_back(static_cast<std::uint8_t>(bits));
    };
    put(256);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        // A decoder adds a table entry for nearly each code and moves to 10-bit codes once the
        // table reaches 512 entries. It starts from 258, so clearing after 100 pixels stays well
        // below that. The test on i > 0 avoids a second clear right after the opening one.
        if (i > 0 && i % 100 == 0) put(256);
        put(indices[i]);
    }
    put(257);
    // The end code rarely finishes on a byte boundary; the leftover bits go out as a last byte
    // with zeros in its upper part.
    if (count > 0) out.push_back(static_cast<std::uint8_t>(bits));
    return out;
}

// Writes the header and screen, the global palette, then each frame as an optional control block,
// a descriptor, an optional local palette and the pixel data. Nothing is checked for consistency,
// so the caller decides whether the file is sound.
Bytes gif_bytes(const GifParts& parts) {
    Bytes out = bytes_of("GIF89a");
    put_le16(out, parts.screen_width);
    put_le16(out, parts.screen_height);
    // The top bit says that a global palette follows, and the low three bits carry its size. With
    // an empty palette that bit stays clear, so the decoder does not take the next bytes for
    // colours.
    out.push_back(parts.palette.empty() ? 0x70 : std::uint8_t(0xF0 | gif_table_bits(parts.palette)));
    // Background colour index 0 and no stated pixel aspect ratio.
    out.insert(out.end(), {0, 0});
    out.insert(out.end(), parts.palette.begin(), parts.palette.end());
    for (const GifFrame& frame : parts.frames) {
        if (frame.transparent >= 0) {
            // The graphic control block applies to the image that follows it, so it has to come
            // before the descriptor. Its flag byte 1 marks the transparent index as in use, the
            // two zeros after it are the delay, and the last zero closes the block.
            out.insert(out.end(), {0x21, 0xF9, 4, 1, 0, 0, std::uint8_t(frame.transparent), 0});
        }
        out.push_back(0x2C);
        for (std::uint16_t v : {frame.left, frame.top, frame.width, frame.height}) put_le16(out, v);
        std::uint8_t packed = frame.interlaced ? 0x40 : 0;
        // Bit 0x80 announces a local palette and shares the byte with the interlace bit 0x40 and
        // the table size in the low bits.
        if (!frame.local_palette.empty()) packed |= 0x80 | gif_table_bits(frame.local_palette);
        out.push_back(packed);
        out.insert(out.end(), frame.local_palette.begin(), frame.local_palette.end());
        Bytes stored;
        if (frame.interlaced) {
            // Rows are stored in four passes. With ten rows that is 0 and 8, then 4, then 2 and 6,
            // then 1, 3, 5, 7 and 9. The decoder must undo this, so a test always states its
            // indices in display order.
            for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
                for (int y = start; y < frame.height; y += step) {
                    const auto row = frame.indices.begin() + y * frame.width;
                    stored.insert(stored.end(), row, row + frame.width);
                }
            }
        } else {
            stored = frame.indices;
        }
        // This value fixes the clear code at 256, the end code at 257 and the first code width at
        // 9 bits, so it must change together with gif_literal_lzw.
        out.push_back(8);  // minimum code size
        const Bytes lzw = gif_literal_lzw(stored);
        // Image data travels in sub-blocks whose length sits in one byte, so 255 is the largest. A
        // length of 0 ends the data, which is why the terminator is written only after the loop.
        for (std::size_t at = 0; at < lzw.size(); at += 255) {
            const std::size_t n = std::min<std::size_t>(255, lzw.size() - at);
            out.push_back(static_cast<std::uint8_t>(n));
            out.insert(out.end(), lzw.begin() + at, lzw.begin() + at + n);
        }
        out.push_back(0);
    }
    out.push_back(0x3B);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Uncompressed, single-strip, 8-bit TIFF files: header, directory, then the pixels.

struct TiffParts {
    // The defaults describe a one-channel grey image, so a grey test only gives the size and the
    // pixels. Width and height are written as stated and not compared with the number of pixel
    // bytes.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t samples = 1;
    std::uint16_t photometric = 1;  // 1 min-is-black, 2 RGB
    std::vector<std::uint16_t> extra{};  // ExtraSamples: 1 associated, 2 unassociated alpha
    Bytes pixels{};                      // interleaved samples, top row first
    // Affects the header, the directory and the values stored outside it. The 8-bit pixels are
    // single bytes and are the same in both orders.
    bool big_endian = false;
    // Two numbers per value, so {600, 2} means 300. Empty leaves the tag out.
    std::vector<std::uint32_t> x_resolution{};  // XResolution as numerator, denominator
    std::vector<std::uint32_t> y_resolution{};
    std::uint16_t resolution_unit = 0;          // 1 none, 2 inch, 3 centimetre; 0 leaves it out
};

// Works in two steps because the directory comes first but has to state where the pixels lie. The
// entries are collected and measured to find that offset, and only then are the bytes written. The
// order is an 8-byte header, the directory, values too long for their entry, and the pixels.
Bytes tiff_bytes(const TiffParts& parts) {
    struct Entry { std::uint16_t tag, type; std::vector<std::uint32_t> values; };
    // Field type codes of the TIFF format: a short takes 2 bytes, a long 4, and a rational is two
    // longs.
    constexpr std::uint16_t short_type = 3, long_type = 4, rational_type = 5;
    std::vector<Entry> entries = {
        {256, long_type, {parts.width}},
        {257, long_type, {parts.height}},
        {258, short_type, std::vector<std::uint32_t>(parts.samples, 8)},
        {259, short_type, {1}},
        {262, short_type, {parts.photometric}},
        {273, long_type, {0}},  // strip offset, filled in below
        {277, short_type, {parts.samples}},
        {278, long_type, {parts.height}},
        {279, long_type, {static_cast<std::uint32_t>(parts.pixels.size())}},
        {284, short_type, {1}},
    };
    // Tags in ascending order, after StripByteCounts (279); the strip offset stays entry 5.
    if (!parts.y_resolution.empty()) entries.insert(entries.begin() + 9, {283, rational_type, parts.y_resolution});
    // Inserting 282 at the same position as 283 pushes 283 back by one, so the order becomes 279,
    // 282, 283, 284. Swapping the two inserts would put them out of order. Both go in behind index
    // 5, which the strip offset relies on.
    if (!parts.x_resolution.empty()) entries.insert(entries.begin() + 9, {282, rational_type, parts.x_resolution});
    // Tags 296 and 338 are above all others, so appending them in this order keeps the directory
    // sorted.
    if (parts.resolution_unit != 0) entries.push_back({296, short_type, {parts.resolution_unit}});
    if (!parts.extra.empty()) entries.push_back({338, short_type, {parts.extra.begin(), parts.extra.end()}});

    Bytes out;
    const auto put = [&](std::uint32_t v, int size) {
        for (int i = 0; i < size; ++i) {
            // For a 2-byte value the shifts are 8 then 0 in big-endian order, and 0 then 8 in
            // little-endian order.
            const int shift = parts.big_endian ? (size - 1 - i) * 8 : i * 8;
            out.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    };
    // A rational already occupies two elements of values, so counting 4 bytes per element gives
    // its full 8 bytes.
    const auto size_of = [&](const Entry& e) { return (e.type == short_type ? 2u : 4u) * e.values.size(); };
    // A 2-byte entry count, 12 bytes per entry and the 4-byte offset of a next directory.
    const std::uint32_t directory_size = 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
    std::uint32_t outside = 8 + directory_size;  // where values too long to sit inline go
    // The pixels follow all long values. With the ten basic entries the directory takes 126 bytes,
    // so outside starts at 134. A grey image keeps everything inline and has its pixels at 134;
    // RGB has three 2-byte bit depths, 6 bytes, which moves them to 140.
    std::uint32_t pixel_offset = outside;
    for (const Entry& e : entries) {
        if (size_of(e) > 4) pixel_offset += static_cast<std::uint32_t>(size_of(e));
    }
    // Replacing the placeholder leaves the layout as measured, since one long takes the same 4
    // inline bytes whatever its value.
    entries[5].values = {pixel_offset};

    // Both signatures contain a NUL, so their length is given explicitly.
    out = bytes_of(parts.big_endian ? std::string_view("MM\0*", 4) : std::string_view("II*\0", 4));
    // The directory starts at offset 8, straight after the header. The directory_size sum above
    // counts on that.
    put(8, 4);
    put(static_cast<std::uint32_t>(entries.size()), 2);
    Bytes long_values;
    for (const Entry& e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        // The count is in units of the type, so the two numbers of a rational count as one value.
        put(static_cast<std::uint32_t>(e.values.size() / (e.type == rational_type ? 2 : 1)), 4);
        if (size_of(e) > 4) {
            // An entry has only 4 bytes for its value, so longer ones are replaced by an offset.
            // It advances in entry order, and the later loop must write the long values in that
            // same order for the offsets to hold.
            put(outside, 4);
            outside += static_cast<std::uint32_t>(size_of(e));
            continue;
        }
        std::size_t written = 0;
        for (std::uint32_t v : e.values) {
            put(v, e.type == short_type ? 2 : 4);
            written += e.type == short_type ? 2 : 4;
        }
        // A single short fills half of the 4-byte field. It sits at the front in both byte orders,
        // and the rest is padding that keeps each entry at 12 bytes.
        for (; written < 4; ++written) out.push_back(0);
    }
    put(0, 4);  // no further directory
    for (const Entry& e : entries) {
        if (size_of(e) <= 4) continue;
        for (std::uint32_t v : e.values) put(v, e.type == short_type ? 2 : 4);
    }
    out.insert(out.end(), parts.pixels.begin(), parts.pixels.end());
    return out;
}

// ---------------------------------------------------------------------------------------------
// JPEG fixtures, written once with libjpeg at quality 100 without chroma subsampling: 16 x 8
// pixels, the left 8 x 8 block one flat colour, the right block another.

// Greyscale: black | white.
const std::uint8_t jpeg_grey[] = {
    0xff, 0xd8, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0xff, 0xc0, 0x00, 0x0b, 0x08, 0x00, 0x08, 0x00, 0x10,
    0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0xff, 0xc4, 0x00, 0x14, 0x10, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x3f, 0xf3, 0xfc, 0x3f, 0xff, 0xd9,
};

// YCbCr: red | blue.
const std::uint8_t jpeg_rgb[] = {
    0xff, 0xd8, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0xff, 0xc0, 0x00, 0x11,
    0x08, 0x00, 0x08, 0x00, 0x10, 0x03, 0x01, 0x11, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xff,
    0xc4, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x09, 0xff, 0xc4, 0x00, 0x14, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xc4, 0x00, 0x16, 0x01,
    0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x0b, 0x09, 0x0a, 0xff, 0xc4, 0x00, 0x14, 0x11, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00,
    0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00, 0x17, 0xd2, 0x9d, 0xbf, 0x81, 0x0e, 0x55, 0x01, 0xaf,
    0xbf, 0xff, 0xd9,
};

// CMYK with an Adobe marker, so inverted: stored (255,0,0,255) red | (255,255,255,128) grey.
const std::uint8_t jpeg_cmyk_adobe[] = {
    0xff, 0xd8, 0xff, 0xee, 0x00, 0x0e, 0x41, 0x64, 0x6f, 0x62, 0x65, 0x00, 0x64, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0xff, 0xc0, 0x00, 0x14, 0x08, 0x00, 0x08, 0x00, 0x10,
    0x04, 0x43, 0x11, 0x00, 0x4d, 0x11, 0x00, 0x59, 0x11, 0x00, 0x4b, 0x11, 0x00, 0xff, 0xc4, 0x00,
    0x16, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x0b, 0x0a, 0x00, 0xff, 0xc4, 0x00, 0x14, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xda, 0x00, 0x0e, 0x04,
    0x43, 0x00, 0x4d, 0x00, 0x59, 0x00, 0x4b, 0x00, 0x00, 0x3f, 0x00, 0xbf, 0x81, 0xff, 0x00, 0x8f,
    0xfd, 0x7f, 0x0c, 0x7f, 0x83, 0xfc, 0x20, 0x1d, 0xff, 0xd9,
};

// The same CMYK values stored as YCCK.
const std::uint8_t jpeg_ycck_adobe[] = {
    0xff, 0xd8, 0xff, 0xee, 0x00, 0x0e, 0x41, 0x64, 0x6f, 0x62, 0x65, 0x00, 0x64, 0x00, 0x00, 0x00,
    0x00, 0x02, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0xff, 0xc0, 0x00, 0x14,
    0x08, 0x00, 0x08, 0x00, 0x10, 0x04, 0x01, 0x11, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0x04,
    0x11, 0x00, 0xff, 0xc4, 0x00, 0x16, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x09, 0x0b, 0xff, 0xc4, 0x00, 0x14, 0x10, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xff, 0xc4, 0x00, 0x15, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x0b, 0xff, 0xc4, 0x00, 0x14, 0x11, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xda, 0x00,
    0x0e, 0x04, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x04, 0x00, 0x00, 0x3f, 0x00, 0xb3, 0x05, 0x61,
    0x3f, 0xf3, 0xf8, 0x64, 0xce, 0x29, 0xd4, 0x00, 0x00, 0x77, 0xff, 0xd9,
};

// CMYK without an Adobe marker, plain ink amounts: (0,255,255,0) red | (0,0,0,127) grey.
const std::uint8_t jpeg_cmyk_plain[] = {
    0xff, 0xd8, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0xff, 0xc0, 0x00, 0x14, 0x08, 0x00, 0x08, 0x00, 0x10,
    0x04, 0x43, 0x11, 0x00, 0x4d, 0x11, 0x00, 0x59, 0x11, 0x00, 0x4b, 0x11, 0x00, 0xff, 0xc4, 0x00,
    0x16, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x0b, 0x0a, 0x00, 0xff, 0xc4, 0x00, 0x14, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xda, 0x00, 0x0e, 0x04,
    0x43, 0x00, 0x4d, 0x00, 0x59, 0x00, 0x4b, 0x00, 0x00, 0x3f, 0x00, 0x3f, 0xf5, 0xfc, 0x2f, 0xe0,
    0x7f, 0xec, 0x00, 0x70, 0x03, 0xaf, 0xe1, 0xff, 0xd9,
};

// Builds the expected pixels for the two-colour JPEG fixtures. The length of left and right sets
// the channel count: {0} gives one byte per pixel, a three-byte colour gives RGB. At width 16 the
// split falls at x = 8, where the two 8 x 8 blocks meet, so no block mixes colours.
Bytes halves(std::uint32_t width, std::uint32_t height, const Bytes& left, const Bytes& right) {
    Bytes out;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const Bytes& colour = x < width / 2 ? left : right;
            out.insert(out.end(), colour.begin(), colour.end());
        }
    }
    return out;
}

// Index 0 is black and index 1 is white. Each entry has equal red, green and blue, so cases using
// this palette expect a grey result.
const Bytes grey_palette = {0, 0, 0, 255, 255, 255};
// Four entries, because gif_table_bits can only describe a power of two.
const Bytes colour_palette = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255};  // black white red blue

// Repeats the decoder's size message word for word, so a change of wording or limit has to be made
// here too. The limit of 100000000 pixels equals 10000 x 10000.
std::string too_large(std::uint64_t width, std::uint64_t height) {
    return "The image is too large: " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels (at most 100000000 pixels are supported).";
}

// A PNG that states a size and carries almost no image data: enough to reach the size check.
Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
    Bytes out = bytes_of("\x89PNG\r\n\x1a\n");
    Bytes header;
    put_be32(header, width);
    put_be32(header, height);
    // Describes 8-bit grey without interlacing. Because add_chunk computes matching checksums, the
    // stated size is the only unusual thing in the header.
    header.insert(header.end(), {8, 0, 0, 0, 0});
    add_chunk(out, "IHDR", header);
    add_chunk(out, "IDAT", {0x78, 0x01, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
    add_chunk(out, "IEND", {});
    return out;
}

TEST(DetectImageFormat, ReadsTheLeadingSignature) {
    struct Case { const char* name; Bytes bytes; std::optional<ImageFormat> expected; };
    // The near misses mark where each signature ends: a PNG needs all eight bytes, a JPEG three, a
    // GIF one of two versions, and a TIFF a number that agrees with its byte order. The TIFF views
    // carry explicit lengths because of the NUL inside them.
    const Case cases[] = {
        {"png", bytes_of("\x89PNG\r\n\x1a\n rest"), ImageFormat::Png},
        {"png cut short", bytes_of("\x89PNG\r\n\x1a"), std::nullopt},
        {"jpeg", {0xFF, 0xD8, 0xFF, 0xE0}, ImageFormat::Jpeg},
        {"jpeg needs three bytes", {0xFF, 0xD8}, std::nullopt},
        {"gif87a", bytes_of("GIF87a..."), ImageFormat::Gif},
        {"gif89a", bytes_of("GIF89a"), ImageFormat::Gif},
        {"other gif version", bytes_of("GIF88a"), std::nullopt},
        {"little-endian tiff", bytes_of(std::string_view("II*\0\x08", 5)), ImageFormat::Tiff},
        {"big-endian tiff", bytes_of(std::string_view("MM\0*", 4)), ImageFormat::Tiff},
        {"mixed tiff order", bytes_of(std::string_view("II\0*", 4)), std::nullopt},
        {"pdf", bytes_of("%PDF-1.7"), std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect_image_format(c.bytes), c.expected);
    }
}

TEST(ImageFormatFromExtension, AcceptsTheFourFormatsInAnyLetterCase) {
    struct Case { const char* path; std::optional<ImageFormat> expected; };
    // Only the last extension of the file name counts: "label.png.zip" is refused, and so is
    // "folder.png/label", where the extension belongs to the directory. A bare ".png" has no
    // extension by the rules of std::filesystem, which treats it as a name.
    const Case cases[] = {
        {"label.png", ImageFormat::Png},     {"/tmp/LABEL.PNG", ImageFormat::Png},
        {"photo.jpg", ImageFormat::Jpeg},    {"photo.JpEg", ImageFormat::Jpeg},
        {"anim.Gif", ImageFormat::Gif},      {"scan.tif", ImageFormat::Tiff},
        {"scan.TIFF", ImageFormat::Tiff},    {"label.bmp", std::nullopt},
        {"label", std::nullopt},             {"label.png.zip", std::nullopt},
        {"folder.png/label", std::nullopt},  {".png", std::nullopt},
        {"label.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(image_format_from_extension(c.path), c.expected);
    }
}

TEST(DecodePng, KeepsTheLayoutTheFileHas) {
    struct Case { const char* name; PngParts parts; Expected expected; };
    // The input is what the file stores and the output is always 8 bits per channel. In the 2-bit
    // case, 0b11100100 holds the indices 3, 2, 1, 0 from the high bits down, giving green, red,
    // white and black. In the 16-bit case 0x1234 becomes 0x12. A palette with three entries but
    // two alpha bytes leaves the third at 255.
    const Case cases[] = {
        {"grey", {.width = 3, .height = 2, .color_type = 0, .samples = {0, 100, 200, 50, 150, 250}},
         {3, 2, PixelFormat::Gray8, {0, 100, 200, 50, 150, 250}}},
        {"grey with alpha", {.width = 2, .height = 1, .color_type = 4, .samples = {10, 20, 30, 40}},
         {2, 1, PixelFormat::GrayAlpha8, {10, 20, 30, 40}}},
        {"rgb", {.width = 2, .height = 2, .color_type = 2, .samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
         {2, 2, PixelFormat::Rgb8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}},
        {"rgba", {.width = 2, .height = 1, .color_type = 6, .samples = {1, 2, 3, 4, 5, 6, 7, 255}},
         {2, 1, PixelFormat::Rgba8, {1, 2, 3, 4, 5, 6, 7, 255}}},
        {"1-bit grey widens to 0 and 255",
         {.width = 3, .height = 2, .bit_depth = 1, .color_type = 0, .samples = {0b1010'0000, 0b0100'0000}},
         {3, 2, PixelFormat::Gray8, {255, 0, 255, 0, 255, 0}}},
        {"palette becomes rgb",
         {.width = 3, .height = 1, .color_type = 3, .samples = {2, 0, 1}, .palette = {255, 0, 0, 0, 255, 0, 0, 0, 255}},
         {3, 1, PixelFormat::Rgb8, {0, 0, 255, 255, 0, 0, 0, 255, 0}}},
        {"2-bit palette",
         {.width = 4, .height = 1, .bit_depth = 2, .color_type = 3, .samples = {0b11'10'01'00},
          .palette = {0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 0}},
         {4, 1, PixelFormat::Rgb8, {0, 255, 0, 255, 0, 0, 255, 255, 255, 0, 0, 0}}},
        {"palette transparency gives alpha, entries past it stay opaque",
         {.width = 3, .height = 1, .color_type = 3, .samples = {0, 1, 2}, .palette = {0, 0, 0, 255, 255, 255, 255, 0, 0},
          .transparency = {0, 0}},
         {3, 1, PixelFormat::Rgba8, {0, 0, 0, 0, 255, 255, 255, 0, 255, 0, 0, 255}}},
        {"grey transparency gives alpha",
         {.width = 2, .height = 1, .color_type = 0, .samples = {0, 255}, .transparency = {0, 0}},
         {2, 1, PixelFormat::GrayAlpha8, {0, 0, 255, 255}}},
        {"16-bit keeps the high byte",
         {.width = 1, .height = 1, .bit_depth = 16, .color_type = 2, .samples = {0x12, 0x34, 0xAB, 0xCD, 0xFF, 0x00}},
         {1, 1, PixelFormat::Rgb8, {0x12, 0xAB, 0xFF}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_image(decode_image(png_bytes(c.parts), ImageFormat::Png), c.expected);
    }
}

TEST(DecodePng, ReassemblesAllSevenInterlacePasses) {
    Bytes values;
    // The 25 values 0, 10, ... 240 all differ, so a pixel put in the wrong place shows up. At 5 x
    // 5 each of the seven passes has at least one pixel, since the latest starts are x = 4 and y =
    // 4.
    for (int i = 0; i < 25; ++i) values.push_back(static_cast<std::uint8_t>(i * 10));
    const PngParts parts{.width = 5, .height = 5, .color_type = 0, .samples = values, .interlaced = true};
    expect_image(decode_image(png_bytes(parts), ImageFormat::Png), {5, 5, PixelFormat::Gray8, values});
}

TEST(DecodePng, TransparentPixelsKeepTheirStoredColour) {
    // The second pixel is white with alpha 0. A decoder that multiplied colour by alpha or cleared
    // hidden pixels would return 0, 0, 0 for it.
    const Bytes transparent_black_then_white = {0, 0, 0, 0, 255, 255, 255, 0};
    const PngParts parts{.width = 2, .height = 1, .color_type = 6, .samples = transparent_black_then_white};
    expect_image(decode_image(png_bytes(parts), ImageFormat::Png),
                 {2, 1, PixelFormat::Rgba8, transparent_black_then_white});
}

TEST(DecodeJpeg, ConvertsEachColourSpace) {
    struct Case { const char* name; std::span<const std::uint8_t> bytes; Expected expected; };
    // The grey follows from the black ink alone: an ink amount of 127 leaves 255 - 127 = 128. The
    // Adobe files store the inverse, 128, which means the same ink, so the three CMYK-based cases
    // share one expected picture.
    const Bytes red = {255, 0, 0}, blue = {0, 0, 255}, grey = {128, 128, 128};
    const Case cases[] = {
        {"grey stays one channel", jpeg_grey, {16, 8, PixelFormat::Gray8, halves(16, 8, {0}, {255})}},
        {"ycbcr", jpeg_rgb, {16, 8, PixelFormat::Rgb8, halves(16, 8, red, blue)}},
        {"adobe cmyk is inverted", jpeg_cmyk_adobe, {16, 8, PixelFormat::Rgb8, halves(16, 8, red, grey)}},
        {"adobe ycck", jpeg_ycck_adobe, {16, 8, PixelFormat::Rgb8, halves(16, 8, red, grey)}},
        {"plain cmyk", jpeg_cmyk_plain, {16, 8, PixelFormat::Rgb8, halves(16, 8, red, grey)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The span refers to a static array, so no copy is made for the decoder.
        expect_image(decode_image(c.bytes, ImageFormat::Jpeg), c.expected, 3);
    }
}

// Repeated scans cost decoding time and no memory; past the bound the file is refused.
TEST(DecodeJpeg, RefusesThousandsOfProgressiveScans) {
    const std::string progressive = sorvane_test::progressive_jpeg(16, 16);
    struct Case { const char* name; int scans; bool ok; };
    // The pair 1,000 and 1,001 pins the bound exactly, with the lower one still accepted. The
    // other two cases stand well clear of it on either side.
    const Case cases[] = {{"six scans", 6, true}, {"1,000 scans", 1000, true}, {"1,001 scans", 1001, false},
                          {"5,000 scans", 5000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jpeg = sorvane_test::with_scans(progressive, c.scans);
        const auto decoded = decode_image(Bytes(jpeg.begin(), jpeg.end()), ImageFormat::Jpeg);
        if (c.ok) {
            ASSERT_TRUE(decoded) << decoded.error().message();
            // Only the width is looked at here; this test is about whether the file is accepted,
            // not about its pixels.
            EXPECT_EQ(decoded->width, 16u);
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().message(), "Could not decode the JPEG image: the image has too many progressive scans");
        }
    }
}

TEST(DecodeGif, GivesTheFirstFrameAlone) {
    const GifFrame black = {.width = 1, .height = 1, .indices = {0}};
    const GifFrame white = {.width = 1, .height = 1, .indices = {1}};
    Bytes ten_greys;
    // Sixteen greys from 0 to 150, three equal bytes each. The interlace case uses only ten of
    // them, but the table size must be a power of two.
    for (int k = 0; k < 16; ++k) ten_greys.insert(ten_greys.end(), 3, static_cast<std::uint8_t>(k * 10));

    struct Case { const char* name; GifParts parts; Expected expected; };
    // The expected layout follows the pixels that are drawn rather than the palette: a colour
    // palette gives Gray8 if only its greys appear, and a transparent index gives an alpha channel
    // only if some pixel uses it. The expected size is that of the first frame, not that of the
    // screen.
    const Case cases[] = {
        {"grey palette gives grey",
         {3, 2, grey_palette, {{.width = 3, .height = 2, .indices = {0, 1, 0, 1, 0, 1}}}},
         {3, 2, PixelFormat::Gray8, {0, 255, 0, 255, 0, 255}}},
        {"colour palette gives rgb",
         {2, 1, colour_palette, {{.width = 2, .height = 1, .indices = {2, 3}}}},
         {2, 1, PixelFormat::Rgb8, {255, 0, 0, 0, 0, 255}}},
        {"transparent index keeps its colour",
         {3, 1, colour_palette, {{.width = 3, .height = 1, .indices = {0, 1, 2}, .transparent = 1}}},
         {3, 1, PixelFormat::Rgba8, {0, 0, 0, 255, 255, 255, 255, 0, 255, 0, 0, 255}}},
        {"transparent black stays black",
         {2, 1, grey_palette, {{.width = 2, .height = 1, .indices = {0, 1}, .transparent = 0}}},
         {2, 1, PixelFormat::GrayAlpha8, {0, 0, 255, 255}}},
        {"local palette wins",
         {2, 1, colour_palette, {{.width = 2, .height = 1, .indices = {0, 1}, .local_palette = {0, 255, 0, 9, 9, 9}}}},
         {2, 1, PixelFormat::Rgb8, {0, 255, 0, 9, 9, 9}}},
        {"interlaced rows come back in display order",
         {1, 10, ten_greys,
          {{.width = 1, .height = 10, .indices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, .interlaced = true}}},
         {1, 10, PixelFormat::Gray8, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}}},
        {"a frame inside a larger screen is the picture, without the screen around it",
         {3, 2, colour_palette, {{.left = 1, .top = 1, .width = 2, .height = 1, .indices = {0, 2}}}},
         {2, 1, PixelFormat::Rgb8, {0, 0, 0, 255, 0, 0}}},
        {"a frame reaching past its screen is kept whole",
         {1, 1, grey_palette, {{.left = 1, .width = 2, .height = 1, .indices = {0, 1}}}},
         {2, 1, PixelFormat::Gray8, {0, 255}}},
        // A few bytes declaring a screen of the whole pixel budget cost one pixel, not 100 million.
        {"a one-pixel frame on a 10000 x 10000 screen",
         {10000, 10000, grey_palette, {{.left = 5000, .top = 5000, .width = 1, .height = 1, .indices = {0}}}},
         {1, 1, PixelFormat::Gray8, {0}}},
        {"later frames are ignored", {1, 1, grey_palette, {black, white}}, {1, 1, PixelFormat::Gray8, {0}}},
        // The canvas is made as narrow as the palette allows; the result is the same as from four channels.
        {"colour palette, grey pixels on the whole screen",
         {2, 1, colour_palette, {{.width = 2, .height = 1, .indices = {1, 0}}}},
         {2, 1, PixelFormat::Gray8, {255, 0}}},
        {"grey palette, transparent index never drawn",
         {2, 1, grey_palette, {{.width = 2, .height = 1, .indices = {1, 1}, .transparent = 0}}},
         {2, 1, PixelFormat::Gray8, {255, 255}}},
        {"local grey palette over a colour one",
         {2, 1, colour_palette, {{.width = 2, .height = 1, .indices = {0, 1}, .local_palette = {7, 7, 7, 9, 9, 9}}}},
         {2, 1, PixelFormat::Gray8, {7, 9}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_image(decode_image(gif_bytes(c.parts), ImageFormat::Gif), c.expected);
    }
}

TEST(DecodeGif, ReadsLongLzwStreams) {
    // 300 x 2 pixels: several clear codes and sub-blocks.
    Bytes indices;
    // Runs of seven equal pixels do not divide the width of 300, so the second row starts inside a
    // run and differs from the first. The stream has 600 pixel codes, 6 clear codes and an end
    // code; 607 codes of 9 bits fill 683 bytes, split into sub-blocks of 255, 255 and 173.
    for (int i = 0; i < 600; ++i) indices.push_back(static_cast<std::uint8_t>((i / 7) % 2));
    Bytes expected;
    // Translates the indices through grey_palette, where 0 is black and 1 is white.
    for (std::uint8_t i : indices) expected.push_back(i == 0 ? 0 : 255);
    const GifParts parts{300, 2, grey_palette, {{.width = 300, .height = 2, .indices = indices}}};
    expect_image(decode_image(gif_bytes(parts), ImageFormat::Gif), {300, 2, PixelFormat::Gray8, expected});
}

TEST(DecodeTiff, ReadsCommonLayoutsTopRowFirst) {
    // Four different pixels in a 2 x 2 image: red and green above, blue and a dark mixed colour
    // below. Swapped rows, columns or channels would each change the result.
    const Bytes rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
    struct Case { const char* name; TiffParts parts; Expected expected; };
    // Where a file has alpha, ExtraSamples value 2 marks it as unassociated, so colours must come
    // back as stored even at alpha 0. When each alpha byte is 255 the channel is expected to
    // vanish, turning a four-sample file into Rgb8.
    const Case cases[] = {
        {"grey", {.width = 3, .height = 2, .pixels = {0, 100, 200, 50, 150, 250}},
         {3, 2, PixelFormat::Gray8, {0, 100, 200, 50, 150, 250}}},
        {"rgb", {.width = 2, .height = 2, .samples = 3, .photometric = 2, .pixels = rgb},
         {2, 2, PixelFormat::Rgb8, rgb}},
        {"big-endian rgb", {.width = 2, .height = 2, .samples = 3, .photometric = 2, .pixels = rgb, .big_endian = true},
         {2, 2, PixelFormat::Rgb8, rgb}},
        {"unassociated alpha keeps the stored colour",
         {.width = 2, .height = 2, .samples = 4, .photometric = 2, .extra = {2},
          .pixels = {0, 0, 0, 0, 255, 255, 255, 0, 255, 0, 0, 128, 0, 0, 255, 255}},
         {2, 2, PixelFormat::Rgba8, {0, 0, 0, 0, 255, 255, 255, 0, 255, 0, 0, 128, 0, 0, 255, 255}}},
        {"grey with alpha",
         {.width = 3, .height = 1, .samples = 2, .extra = {2}, .pixels = {0, 0, 255, 0, 128, 255}},
         {3, 1, PixelFormat::GrayAlpha8, {0, 0, 255, 0, 128, 255}}},
        {"opaque alpha is dropped",
         {.width = 1, .height = 2, .samples = 4, .photometric = 2, .extra = {2}, .pixels = {1, 2, 3, 255, 4, 5, 6, 255}},
         {1, 2, PixelFormat::Rgb8, {1, 2, 3, 4, 5, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_image(decode_image(tiff_bytes(c.parts), ImageFormat::Tiff), c.expected);
    }
}

// Size fields of the grey JPEG's frame header, found by walking its markers.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height) {
    Bytes out(std::begin(jpeg_grey), std::end(jpeg_grey));
    // Starts after the two-byte start-of-image marker. The loop then steps from segment to
    // segment: the stated length includes its own two bytes but not the marker, so a length of 67
    // moves at by 69. It stops at marker 0xC0, the baseline frame header, which the fixture must
    // contain.
    std::size_t at = 2;
    while (out[at + 1] != 0xC0) at += 2 + (std::size_t(out[at + 2]) << 8 | out[at + 3]);
    // In a frame header the marker, the length and one precision byte come first, so the height is
    // at offset 5 and the width at offset 7. Height comes before width, and both are big-endian.
    out[at + 5] = static_cast<std::uint8_t>(height >> 8);
    out[at + 6] = static_cast<std::uint8_t>(height);
    out[at + 7] = static_cast<std::uint8_t>(width >> 8);
    out[at + 8] = static_cast<std::uint8_t>(width);
    return out;
}

TEST(DecodeImage, RefusesSizesFromTheHeaderBeforeDecoding) {
    struct Case { const char* name; ImageFormat format; Bytes bytes; std::string message; };
    // Each file claims a size its data cannot fill, so the expected message can only come from the
    // header check. 10000 x 10001 is 100010000 pixels, one row past the limit, and 200000 x 200000
    // needs a 64-bit product to be seen as too large. For GIF the frame's size counts, even on a 1
    // x 1 screen, and a frame without indices stores just a clear and an end code.
    const Case cases[] = {
        {"png", ImageFormat::Png, png_claiming(200000, 200000), too_large(200000, 200000)},
        {"png just past the limit", ImageFormat::Png, png_claiming(10000, 10001), too_large(10000, 10001)},
        {"jpeg", ImageFormat::Jpeg, jpeg_claiming(65000, 65000), too_large(65000, 65000)},
        {"gif", ImageFormat::Gif, gif_bytes({60000, 60000, grey_palette, {{.width = 60000, .height = 60000}}}),
         too_large(60000, 60000)},
        {"gif frame just past the limit, off a small screen", ImageFormat::Gif,
         gif_bytes({1, 1, grey_palette, {{.left = 65535, .top = 65535, .width = 10000, .height = 10001}}}),
         too_large(10000, 10001)},
        {"empty gif frame", ImageFormat::Gif, gif_bytes({2, 2, grey_palette, {{.width = 0, .height = 2}}}),
         "The image is empty: 0 x 2 pixels."},
        {"tiff", ImageFormat::Tiff, tiff_bytes({.width = 200000, .height = 200000, .pixels = {0}}),
         too_large(200000, 200000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = decode_image(c.bytes, c.format);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
    }
}

TEST(DecodeImage, AcceptsExactlyTheLargestSize) {
    // 10000 x 10000 passes the size check; the missing image data is what fails.
    const auto result = decode_image(png_claiming(10000, 10000), ImageFormat::Png);
    ASSERT_FALSE(result);
    // Only the prefix is compared, as the rest of the text depends on how decoding fails. Its
    // presence shows that the size was let through.
    EXPECT_TRUE(result.error().message().starts_with("Could not decode the PNG image: ")) << result.error().message();
}

// One sound file per format. The tests below first decode it whole, then cut it short or change
// bytes in it.
struct Fixture {
    const char* name;
    ImageFormat format;
    Bytes bytes;
    std::size_t cut;  // a length that ends inside the image data
};

std::vector<Fixture> fixtures() {
    // 192 bytes, the size of the 8 x 8 RGB TIFF, with the values 0 to 191. The 5 x 5 PNG uses only
    // the first 75 of them.
    Bytes tiff_pixels(8 * 8 * 3);
    for (std::size_t i = 0; i < tiff_pixels.size(); ++i) tiff_pixels[i] = static_cast<std::uint8_t>(i);
    std::vector<Fixture> out;
    Bytes png = png_bytes({.width = 5, .height = 5, .color_type = 2, .samples = tiff_pixels, .interlaced = true});
    out.push_back({"png", ImageFormat::Png, png, png.size() / 2});
    out.push_back({"jpeg", ImageFormat::Jpeg, Bytes(std::begin(jpeg_rgb), std::end(jpeg_rgb)), sizeof jpeg_rgb - 20});
    // All sixteen pixels are red, index 2, so the transparent index 0 is not drawn. Naming it
    // still puts a graphic control block in the file, and the cuts and byte changes then reach
    // that block as well.
    Bytes gif = gif_bytes({4, 4, colour_palette, {{.width = 4, .height = 4, .indices = Bytes(16, 2), .transparent = 0}}});
    // Sixteen pixels make 21 bytes of LZW data, followed by a terminator and the trailer. Removing
    // 8 bytes takes both of those and the last 6 data bytes.
    out.push_back({"gif", ImageFormat::Gif, gif, gif.size() - 8});
    Bytes tiff = tiff_bytes({.width = 8, .height = 8, .samples = 3, .photometric = 2, .pixels = tiff_pixels});
    // The pixels are the last 192 bytes, so 92 of them remain and the directory stays complete.
    out.push_back({"tiff", ImageFormat::Tiff, tiff, tiff.size() - 100});
    return out;
}

// The start of the message for a failed decode, one per format. The tests append the exact reason
// or compare only this part, so it must match the decoder's wording, including the trailing space.
std::string decode_prefix(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png: return "Could not decode the PNG image: ";
        case ImageFormat::Jpeg: return "Could not decode the JPEG image: ";
        case ImageFormat::Gif: return "Could not decode the GIF image: ";
        case ImageFormat::Tiff: return "Could not decode the TIFF image: ";
    }
    return {};
}

// Gives the next two tests their meaning: if a fixture were broken to begin with, they would see
// errors for the wrong reason.
TEST(DecodeImage, FixturesDecodeWhole) {
    for (const auto& f : fixtures()) {
        SCOPED_TRACE(f.name);
        const auto result = decode_image(f.bytes, f.format);
        EXPECT_TRUE(result) << result.error().message();
    }
}

TEST(DecodeImage, CutDataIsAnErrorNeverACrash) {
    for (const auto& f : fixtures()) {
        SCOPED_TRACE(f.name);
        const std::string prefix = decode_prefix(f.format);
        // An empty span is reported by the same words for each format, before any format-specific
        // reason could appear.
        const auto empty = decode_image({}, f.format);
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().message(), prefix + "the data is empty");

        // The span refers to the fixture's own bytes, so nothing is copied. The cut position lies
        // inside the image data, which makes the reason predictable enough to compare in full.
        const auto cut = decode_image(std::span(f.bytes).first(f.cut), f.format);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().message(), prefix + "unexpected end of data");

        // Every other length either still holds a whole image (trailing chunks are not
        // needed) or fails with this format's message.
        for (std::size_t length = 1; length < f.bytes.size(); ++length) {
            const auto result = decode_image(std::span(f.bytes).first(length), f.format);
            if (!result) {
                EXPECT_TRUE(result.error().message().starts_with(prefix)) << length << ": " << result.error().message();
            }
        }
    }
}

TEST(DecodeImage, DamagedBytesAreAnErrorNeverACrash) {
    for (const auto& f : fixtures()) {
        SCOPED_TRACE(f.name);
        for (std::size_t at = 0; at < f.bytes.size(); ++at) {
            for (std::uint8_t value : {0x00, 0x7F, 0xFF}) {
                // A fresh copy each time, so exactly one position is overwritten and earlier
                // changes do not add up.
                Bytes damaged = f.bytes;
                damaged[at] = value;
                const auto result = decode_image(damaged, f.format);
                // Success is allowed: a changed pixel or an unused field still leaves a readable
                // file, and sometimes the new value equals the old one.
                if (result) continue;
                const std::string& message = result.error().message();
                // A changed size field can make the image too large or empty, and those messages
                // begin with "The image is " instead of the format's prefix.
                EXPECT_TRUE(message.starts_with(decode_prefix(f.format)) || message.starts_with("The image is "))
                    << at << ": " << message;
            }
        }
    }
}

TEST(DecodeImageWithResolution, ReadsTheResolutionTheFileStates) {
    const Bytes grey_pixels = {0, 255, 255, 0};
    // Fills PngParts by position: 2 x 2 pixels, 8-bit grey, no palette, no transparency, not
    // interlaced, then the pHYs bytes. An empty argument leaves that chunk out.
    const auto png = [&](Bytes physical) { return png_bytes({2, 2, 8, 0, grey_pixels, {}, {}, false, physical}); };
    // Unit 1 means pixels per metre. Unit 0 gives only the ratio of the two axes, which is not a
    // resolution.
    const auto phys = [](std::uint32_t x, std::uint32_t y, std::uint8_t unit) {
        Bytes out;
        put_be32(out, x);
        put_be32(out, y);
        out.push_back(unit);
        return out;
    };
    // JFIF's APP0 segment right after the start of image: version 1.1, unit, densities.
    const auto jfif = [](std::uint8_t unit, std::uint16_t x, std::uint16_t y) {
        // Keeps the two-byte start-of-image marker, inserts the new segment, then appends the rest
        // of the fixture unchanged. The segment's length field of 0x10 counts the 16 bytes from
        // itself to the two zeros for an empty thumbnail.
        Bytes out(std::begin(jpeg_grey), std::begin(jpeg_grey) + 2);
        const Bytes app0 = {0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, unit,
                            std::uint8_t(x >> 8), std::uint8_t(x), std::uint8_t(y >> 8), std::uint8_t(y), 0x00, 0x00};
        out.insert(out.end(), app0.begin(), app0.end());
        out.insert(out.end(), std::begin(jpeg_grey) + 2, std::end(jpeg_grey));
        return out;
    };
    const auto tiff = [&](std::vector<std::uint32_t> x, std::vector<std::uint32_t> y, std::uint16_t unit) {
        // By position: 2 x 2, one sample, min-is-black, no extra samples, then the pixels. A unit
        // of 0 makes tiff_bytes omit the tag, which is how the default of inches is tested.
        TiffParts parts{2, 2, 1, 1, {}, grey_pixels};
        parts.x_resolution = std::move(x);
        parts.y_resolution = std::move(y);
        parts.resolution_unit = unit;
        return tiff_bytes(parts);
    };
    struct Case {
        const char* name;
        Bytes bytes;
        ImageFormat format;
        std::optional<ImageResolution> resolution;
    };
    // Results are in dots per inch. 11811 pixels per metre times 0.0254 is 299.9994 and 7992 gives
    // 202.9968, both within 0.01 of the round figures. 118 per centimetre times 2.54 is 299.72,
    // and 80 gives 203.2. A zero on one axis discards the resolution as a whole.
    const Case cases[] = {
        {"PNG without pHYs", png({}), ImageFormat::Png, std::nullopt},
        {"PNG pixels per metre", png(phys(11811, 11811, 1)), ImageFormat::Png, ImageResolution{300, 300}},
        {"PNG axes apart", png(phys(11811, 7992, 1)), ImageFormat::Png, ImageResolution{300, 203}},
        {"PNG aspect ratio only", png(phys(11811, 11811, 0)), ImageFormat::Png, std::nullopt},
        {"PNG zero density", png(phys(0, 11811, 1)), ImageFormat::Png, std::nullopt},
        {"JPEG without JFIF", Bytes(std::begin(jpeg_grey), std::end(jpeg_grey)), ImageFormat::Jpeg, std::nullopt},
        {"JPEG dots per inch", jfif(1, 300, 300), ImageFormat::Jpeg, ImageResolution{300, 300}},
        {"JPEG dots per centimetre", jfif(2, 118, 80), ImageFormat::Jpeg, ImageResolution{299.72, 203.2}},
        {"JPEG aspect ratio only", jfif(0, 1, 1), ImageFormat::Jpeg, std::nullopt},
        {"TIFF without resolution", tiff({}, {}, 0), ImageFormat::Tiff, std::nullopt},
        {"TIFF inches by default", tiff({600, 2}, {600, 2}, 0), ImageFormat::Tiff, ImageResolution{300, 300}},
        {"TIFF centimetres", tiff({118, 1}, {80, 1}, 3), ImageFormat::Tiff, ImageResolution{299.72, 203.2}},
        {"TIFF without a unit", tiff({300, 1}, {300, 1}, 1), ImageFormat::Tiff, std::nullopt},
        {"GIF states none", gif_bytes({2, 2, grey_palette, {{.width = 2, .height = 2, .indices = {0, 1, 1, 0}}}}),
         ImageFormat::Gif, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_image_with_resolution(c.bytes, c.format);
        ASSERT_TRUE(decoded) << decoded.error().message();
        // Both entry points must give the same picture; reading the resolution may not alter the
        // pixels or the layout.
        EXPECT_EQ(decoded->image, decode_image(c.bytes, c.format).value());
        // Has to be fatal, because the lines below dereference both optionals. The case without a
        // resolution is finished once both are known to be empty.
        ASSERT_EQ(decoded->resolution.has_value(), c.resolution.has_value());
        if (!c.resolution) continue;
        EXPECT_NEAR(decoded->resolution->x, c.resolution->x, 0.01);
        EXPECT_NEAR(decoded->resolution->y, c.resolution->y, 0.01);
    }
}

TEST(DecodeImage, DataOfAnotherFormatIsAnError) {
    const Bytes png = png_bytes({.width = 1, .height = 1, .color_type = 0, .samples = {0}});
    for (ImageFormat format : {ImageFormat::Jpeg, ImageFormat::Gif, ImageFormat::Tiff}) {
        const auto result = decode_image(png, format);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message().starts_with(decode_prefix(format))) << result.error().message();
        // The message must be longer than the prefix, so the decoder has to give some reason after
        // it.
        EXPECT_GT(result.error().message().size(), decode_prefix(format).size());
    }
}

TEST(EncodePngGray, RoundTripsThroughDecodeImage) {
    for (auto [width, height] : {std::pair{7u, 5u}, {1u, 1u}, {640u, 480u}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        sorvane_core::Image gray(width, height, PixelFormat::Gray8);
        for (std::uint32_t y = 0; y < height; ++y) {
            // The pattern varies along both axes and wraps at 256, for example x = 7, y = 0 gives
            // 259, stored as 3. Swapped or shifted rows therefore change the image.
            for (std::uint32_t x = 0; x < width; ++x) gray.row(y)[x] = static_cast<std::uint8_t>(x * 37 + y * 11);
        }
        const auto png = encode_png_gray(gray);
        ASSERT_TRUE(png) << png.error().message();
        // Ties the encoder to the signature check: its output must be recognised as PNG from the
        // bytes alone.
        EXPECT_EQ(detect_image_format(*png), ImageFormat::Png);
        expect_image(decode_image(*png, ImageFormat::Png), {width, height, PixelFormat::Gray8, gray.pixels});
    }
}

TEST(EncodePngImage, KeepsEveryFormatsChannels) {
    for (auto format : {PixelFormat::Gray8, PixelFormat::GrayAlpha8, PixelFormat::Rgb8, PixelFormat::Rgba8}) {
        SCOPED_TRACE(channels_of(format));
        sorvane_core::Image image(9, 4, format);
        // A step of 29 gives neighbouring channels and pixels different values, so a lost or
        // swapped channel is noticed. It also makes alpha vary, and colours with low alpha must
        // survive the round trip.
        for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 29);
        const auto png = encode_png_image(image);
        ASSERT_TRUE(png) << png.error().message();
        expect_image(decode_image(*png, ImageFormat::Png), {9, 4, format, image.pixels});
    }
    sorvane_core::Image short_data(3, 3, PixelFormat::Rgb8);
    // 3 x 3 RGB pixels need 27 bytes, so this is short by a single byte.
    short_data.pixels.resize(26);
    EXPECT_EQ(encode_png_image(short_data).error().message(),
              "Could not encode the PNG image: the pixel data does not match the image size");
    // One zero side is enough to count as empty, even though the height is 3.
    EXPECT_EQ(encode_png_image(sorvane_core::Image(0, 3, PixelFormat::Rgba8)).error().message(),
              "Could not encode the PNG image: the image is empty");
}

TEST(ResizeLanczos3, GivesExactSizesKeepsFormatAndFlatAreas) {
    for (auto format : {PixelFormat::Gray8, PixelFormat::Rgba8}) {
        SCOPED_TRACE(channels_of(format));
        // Every byte is 77, alpha included. Any weighted average of equal values gives that value
        // back as long as the weights add up to one, also at the borders.
        const sorvane_core::Image flat(4000, 30, format, 77);
        const sorvane_core::Image smaller = resize_lanczos3(flat, 1200, 9);
        EXPECT_EQ(smaller.width, 1200u);
        EXPECT_EQ(smaller.height, 9u);
        EXPECT_EQ(smaller.format, format);
        // Counting the matching bytes and comparing with the total requires all of them to be
        // exactly 77; a rounding error of one step would fail.
        EXPECT_EQ(std::count(smaller.pixels.begin(), smaller.pixels.end(), 77), std::ptrdiff_t(smaller.pixels.size()));
    }
}

TEST(EncodePngGray, RefusesWhatIsNotAGreyImage) {
    sorvane_core::Image short_data(3, 3, PixelFormat::Gray8);
    // 3 x 3 grey pixels need 9 bytes and only 4 are left, while width and height still claim the
    // full size.
    short_data.pixels.resize(4);
    struct Case { const char* name; sorvane_core::Image image; std::string message; };
    const Case cases[] = {
        {"colour", sorvane_core::Image(2, 2, PixelFormat::Rgb8),
         "Could not encode the PNG image: the image is not 8-bit greyscale"},
        {"no pixels", sorvane_core::Image(0, 0, PixelFormat::Gray8),
         "Could not encode the PNG image: the image is empty"},
        {"short pixel data", short_data, "Could not encode the PNG image: the pixel data does not match the image size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = encode_png_gray(c.image);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
    }
}

// Gives each test a temporary directory and a way to put files into it. GoogleTest builds a new
// fixture object per test, so files from one test are not visible through dir_ in another.
class OpenImage : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test writes into a
    // directory that could not be made.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    fs::path write(const std::string& name, std::span<const std::uint8_t> bytes) {
        const fs::path path = dir_ / name;
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before the path is returned. Binary mode keeps the bytes from being translated
        // on platforms that alter line ends.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    sorvane_test::TempDir dir_{"sorvane-codecs"};
};

TEST_F(OpenImage, ChoosesTheDecoderByExtensionInAnyLetterCase) {
    struct Case { const char* name; Bytes bytes; PixelFormat format; std::uint32_t width; };
    // The names mix upper and lower case on purpose, and each format has its own width, so a
    // result from the wrong file would show. Bytes(6, 9) is six bytes of value 9, which is two RGB
    // pixels.
    const Case cases[] = {
        {"LABEL.PNG", png_bytes({.width = 2, .height = 1, .color_type = 2, .samples = Bytes(6, 9)}), PixelFormat::Rgb8, 2},
        {"photo.JpEg", Bytes(std::begin(jpeg_grey), std::end(jpeg_grey)), PixelFormat::Gray8, 16},
        {"anim.gif", gif_bytes({3, 1, colour_palette, {{.width = 3, .height = 1, .indices = {1, 2, 3}}}}),
         PixelFormat::Rgb8, 3},
        {"scan.Tif", tiff_bytes({.width = 4, .height = 1, .pixels = {0, 1, 2, 3}}), PixelFormat::Gray8, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = open_image(write(c.name, c.bytes));
        ASSERT_TRUE(image) << image.error().message();
        EXPECT_EQ(static_cast<int>(image->format), static_cast<int>(c.format));
        EXPECT_EQ(image->width, c.width);
    }
}

TEST_F(OpenImage, ReportsWhatWentWrong) {
    // A directory with an image extension passes the check on the name and fails only when it is
    // read.
    fs::create_directory(dir_ / "folder.png");
    const Bytes png = png_bytes({.width = 1, .height = 1, .color_type = 0, .samples = {0}});
    // Valid PNG data under a GIF name. The extension alone chooses the decoder, so the GIF decoder
    // gets it and reports an error, although the content could have been recognised.
    const fs::path misnamed = write("label.gif", png);
    const fs::path empty = write("empty.tiff", {});
    // This file and the next hold a readable PNG, so their refusal comes from the name alone.
    const fs::path bitmap = write("label.bmp", png);
    const fs::path bare = write("label", png);
    struct Case { fs::path path; std::string message; };
    // Errors about reading or about the file type name the path, while decoding errors do not. The
    // reasons after the path are the operating system's own texts, spelled as on POSIX systems.
    const Case cases[] = {
        {dir_ / "missing.png", "Could not read " + (dir_ / "missing.png").string() + ": No such file or directory"},
        {dir_ / "folder.png", "Could not read " + (dir_ / "folder.png").string() + ": Is a directory"},
        {bitmap, "Unsupported image file type: " + bitmap.string() + " (use PNG, JPEG, GIF or TIFF)."},
        {bare, "Unsupported image file type: " + bare.string() + " (use PNG, JPEG, GIF or TIFF)."},
        {misnamed, "Could not decode the GIF image: Data is not in GIF format"},
        {empty, "Could not decode the TIFF image: the data is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto result = open_image(c.path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
    }
}

}  // namespace
}  // namespace sorvane_zpl
