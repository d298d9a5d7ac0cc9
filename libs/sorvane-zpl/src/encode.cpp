/*
 * Turns a prepared one-byte-per-dot label into a ZPL document. The dots are packed to one bit
 * each, the packed bytes become graphic data text in one of three forms (zlib with base64,
 * run-length hex or plain hex), and that text is set between the printer commands. LabelConverter
 * runs the same path as image_to_zpl but keeps its buffers and zlib stream between labels, so each
 * step has to overwrite or reset what the previous label left behind.
 */
#include <zlib.h>

#include <array>
#include <bit>
#include <cstring>

#include "convert_internal.hpp"
#include "sorvane/base64.hpp"
#include "sorvane/zpl.hpp"

namespace sorvane_zpl {

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// Letters that stand for a count in ZPL's ASCII run-length form: 400 per "z",
// 20..380 as "g".."y", 1..19 as "G".."Y".
void append_count(std::string& out, std::size_t e) {
    // Largest unit first: 845 gives "zz" and leaves 45, which gives "h" (102 + 2) and leaves 5,
    // which gives "K" (70 + 5), so "zzhK". A count of 0 appends nothing.
    out.append(e / 400, 'z');
    e %= 400;
    if (e >= 20) {
        out += static_cast<char>(102 + e / 20);
        e %= 20;
    }
    if (e >= 1) out += static_cast<char>(70 + e);
}

void append_compressed(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i + 1;
        while (j < text.size() && text[j] == text[i]) ++j;
        // A single character goes out without a count, so "FFF0" becomes "IF0".
        if (j - i >= 2) append_count(out, j - i);
        out += text[i];
        i = j;
    }
}

std::string rle_data(const PackedBitmap& bitmap) {
    const std::size_t r = bitmap.row_bytes;
    std::string out;
    std::string previous;
    std::string current;
    for (std::size_t y = 0; y < bitmap.height; ++y) {
        current = hex_upper(std::span(bitmap.bytes).subspan(y * r, r));
        // Tested before the blank-row case, so a second blank row in a row is also written as ":".
        // The first row has no predecessor to repeat.
        if (y > 0 && current == previous) {
            out += ':';
        } else if (current.find_first_not_of('0') == std::string::npos) {
            out += ',';
        } else if (current.back() != '0') {
            append_compressed(out, current);
        } else {
            std::string_view kept(current);
            // The blank-row branch has already taken rows of zeros alone, so a non-zero digit is
            // always found here.
            kept.remove_suffix(kept.size() - (kept.find_last_not_of('0') + 1));
            std::string padded(kept);
            // Two digits make one byte, so an odd cut gets one zero back: "F000" is cut to "F" and
            // sent as "F0,", while "FFF0" is cut to "FFF", grows back to full length and needs no
            // comma.
            if (padded.size() % 2 == 1) padded += '0';
            append_compressed(out, padded);
            // A "," tells the printer to fill the rest of the row with zeros; after a row
            // that is already full it would start a blank row and shift the label down.
            if (padded.size() < current.size()) out += ',';
        }
        std::swap(previous, current);
    }
    return out;
}

}  // namespace

struct EncodeBuffers::Deflater {
    z_stream stream{};
    // Also tells the destructor whether there is a stream to end.
    bool ready = false;
    std::string error;
    Deflater() {
        ready = deflateInit(&stream, 6) == Z_OK;
        if (!ready) error = stream.msg ? stream.msg : "deflateInit failed";
    }
    ~Deflater() {
        if (ready) deflateEnd(&stream);
    }
    // zlib's internal state points back to its z_stream, so the struct must stay at one address.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

// Defined below Deflater because destroying the unique_ptr needs the complete type, which the
// header only declares.
EncodeBuffers::EncodeBuffers() = default;
EncodeBuffers::~EncodeBuffers() = default;

namespace {

// ":Z64:" + base64 of the zlib stream (level 6) + ":" + CRC, into `out`.
std::expected<void, std::string> z64_data(const PackedBitmap& bitmap, EncodeBuffers& buffers, std::string& out) {
    // Created by the first Z64 label, so the other modes never pay for it. A failed setup is kept
    // and reported again for later labels using the same buffers.
    if (!buffers.deflater) buffers.deflater = std::make_unique<EncodeBuffers::Deflater>();
    auto& d = *buffers.deflater;
    if (!d.ready) return std::unexpected(d.error);
    z_stream& zs = d.stream;
    // A reset stream compresses exactly as a new one: same level, window and strategy.
    if (deflateReset(&zs) != Z_OK) return std::unexpected(std::string(zs.msg ? zs.msg : "deflateReset failed"));
    // deflateBound leaves room for the whole result, so one deflate call with Z_FINISH must reach
    // Z_STREAM_END; any other code is an error.
    buffers.compressed.resize(deflateBound(&zs, static_cast<uLong>(bitmap.bytes.size())));
    zs.next_in = const_cast<Bytef*>(bitmap.bytes.data());
    zs.avail_in = static_cast<uInt>(bitmap.bytes.size());
    zs.next_out = buffers.compressed.data();
    zs.avail_out = static_cast<uInt>(buffers.compressed.size());
    const int rc = deflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END) {
        const std::string error = zs.msg ? zs.msg : "";
        return std::unexpected(error.empty() ? "deflate did not finish the stream" : error);
    }
    // The buffer keeps its worst-case size; only this many bytes of it are output.
    const std::size_t produced = zs.total_out;

    const std::string text =
        sorvane_core::base64_encode(std::span<const std::uint8_t>(buffers.compressed.data(), produced));
    char crc[5];
    // The CRC covers the base64 text, not the compressed bytes or the ":Z64:" prefix.
    const std::uint16_t value = crc16_xmodem(text);
    // Highest digit first with leading zeros kept, so 0x0A3F is written "0A3F".
    for (int i = 0; i < 4; ++i) crc[i] = hex_digits[(value >> (12 - 4 * i)) & 0xF];
    crc[4] = '\0';
    out.clear();
    out.reserve(text.size() + 10);
    out += ":Z64:";
    out += text;
    out += ':';
    out += crc;
    return {};
}

// Bit-reversed bytes: the gathered bits come out leftmost-pixel-lowest and must be flipped.
constexpr std::array<std::uint8_t, 256> reversed_bits = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (int b = 0; b < 8; ++b) r |= ((v >> b) & 1u) << (7 - b);
        t[v] = static_cast<std::uint8_t>(r);
    }
    return t;
}();

// Eight dots at once: the high bit of each byte of the mask is set exactly where the dot
// is 0 (black), then the eight high bits are gathered into one byte.
std::uint8_t pack_eight(const std::uint8_t* dots) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    std::uint64_t v;
    std::memcpy(&v, dots, 8);
    // Adding 0x7F to a byte's low seven bits carries into its high bit unless they are all 0, and
    // never beyond, since the sum is at most 0xFE. OR-ing in v catches values from 0x80 up, and
    // OR-ing in low7 leaves just the high bits after the inversion.
    const std::uint64_t zero_high = ~(((v & low7) + low7) | v | low7);
    // The multiplication moves the high bit of byte i, counted from the lowest, to bit 56 + i. On
    // a little-endian machine a black first dot therefore gives 0x01, which the table turns into
    // 0x80.
    const auto gathered = static_cast<std::uint8_t>((zero_high * 0x0002040810204081ULL) >> 56);
    if constexpr (std::endian::native == std::endian::little) {
        return reversed_bits[gathered];
    } else {
        return gathered;
    }
}

}  // namespace

void pack_bitmap_into(const sorvane_core::Image& label, PackedBitmap& out) {
    out.width = label.width;
    out.height = label.height;
    out.row_bytes = (label.width + 7) / 8;
    // A reused buffer can still hold the last label's bytes, so the loop below must write each
    // byte of every row.
    out.bytes.resize(out.row_bytes * label.height);
    const std::uint32_t whole = label.width / 8;
    for (std::uint32_t y = 0; y < label.height; ++y) {
        const std::uint8_t* in = label.row(y);
        std::uint8_t* o = out.bytes.data() + y * out.row_bytes;
        for (std::uint32_t b = 0; b < whole; ++b) o[b] = pack_eight(in + 8 * b);
        if (whole < out.row_bytes) o[whole] = 0;  // the padded last byte, filled bit by bit
        for (std::uint32_t x = whole * 8; x < label.width; ++x) {
            // With a width of 12, dot 10 lands in byte 1 as 0x80 >> 2 = 0x20, and the four padding
            // bits stay 0 (white).
            if (in[x] == 0) o[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
        }
    }
}

PackedBitmap pack_bitmap(const sorvane_core::Image& label) {
    PackedBitmap out;
    pack_bitmap_into(label, out);
    return out;
}

std::uint16_t crc16_xmodem(std::string_view text) {
    static const auto table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
            t[i] = crc;
        }
        return t;
    }();
    std::uint16_t crc = 0;
    // The table holds the effect of eight shift steps for each top byte, so one lookup consumes a
    // whole character. Empty text gives 0.
    for (unsigned char c : text) crc = static_cast<std::uint16_t>((crc << 8) ^ table[((crc >> 8) ^ c) & 0xFF]);
    return crc;
}

std::string hex_upper(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = hex_digits[bytes[i] >> 4];
        out[2 * i + 1] = hex_digits[bytes[i] & 0xF];
    }
    return out;
}

std::string compress_repeated_characters(std::string_view text) {
    std::string out;
    append_compressed(out, text);
    return out;
}

ZplResult<void> encode_document(const sorvane_core::Image& label, const ConvertOptions& options, EncodeBuffers& buffers,
                                std::string& doc) {
    PackedBitmap& bitmap = buffers.packed;
    pack_bitmap_into(label, bitmap);
    std::string& data = buffers.data;
    switch (options.compression) {
        case CompressionMode::Z64: {
            // A compression failure returns before doc is cleared, so the caller's previous text
            // survives.
            if (auto z = z64_data(bitmap, buffers, data); !z) return std::unexpected(ZplError(ZplError::Compress{z.error()}));
            break;
        }
        case CompressionMode::Rle: data = rle_data(bitmap); break;
        case CompressionMode::Plain: data = hex_upper(bitmap.bytes); break;
    }
    // Out-of-range settings are clamped rather than refused: speed 0 becomes 1, speed 20 becomes
    // 14 and darkness 40 becomes 30.
    const unsigned speed = options.speed == 0 ? 1 : std::min<unsigned>(options.speed, 14);
    const unsigned darkness = std::min<unsigned>(options.darkness, 30);
    // Counts the packed bytes before compression, whichever form the data takes; ^GFA below states
    // it twice.
    const std::string total = std::to_string(bitmap.bytes.size());

    doc.clear();
    doc.reserve(data.size() + 128);
    doc += "CT~~CD,~CC^~CT~\n^XA\n^CI27\n^JMA\n";
    doc += "^PW" + std::to_string(label.width) + "\n";
    doc += "^LL" + std::to_string(label.height) + "\n";
    doc += "^LH0,0\n";
    doc += "^PR" + std::to_string(speed) + "\n";
    doc += "^MD" + std::to_string(darkness) + "\n";
    // Media tracking, for the media that is not the printer's usual die-cut labels: a printer
    // left in gap mode hunts for a gap that continuous media never has, and black-mark media
    // needs the mark sensor. Gap media keeps whatever the printer is set to.
    if (options.media_sense == MediaSense::Continuous) doc += "^MNN\n";
    else if (options.media_sense == MediaSense::Mark) doc += "^MNM\n";
    doc += "^FO0,0^GFA," + total + "," + total + "," + std::to_string(bitmap.row_bytes) + ",";
    doc += data;
    doc += "\n^XZ\n";
    return {};
}

ZplResult<std::string> image_to_zpl(const sorvane_core::Image& label, const ConvertOptions& options) {
    // Fresh buffers for each call, so every Z64 label sets up its own zlib stream here.
    EncodeBuffers buffers;
    std::string doc;
    if (auto done = encode_document(label, options, buffers, doc); !done) return std::unexpected(done.error());
    return doc;
}

struct LabelConverter::Buffers {
    sorvane_core::Image label;
    std::vector<float> diffusion;
    EncodeBuffers encode;
    std::string document;
};

LabelConverter::LabelConverter() : buffers_(std::make_unique<Buffers>()) {}
LabelConverter::LabelConverter(LabelConverter&&) noexcept = default;
LabelConverter& LabelConverter::operator=(LabelConverter&&) noexcept = default;
LabelConverter::~LabelConverter() = default;

ZplResult<std::string_view> LabelConverter::convert(const sorvane_core::Image& page, const ConvertOptions& options,
                                                    SourceScale scale) {
    // A converter that has been moved from must be assigned a new one before this call, since its
    // buffers went with the move.
    Buffers& b = *buffers_;
    prepare_label_image_into(page, options, scale, b.label, b.diffusion);
    if (auto done = encode_document(b.label, options, b.encode, b.document); !done) return std::unexpected(done.error());
    // The view points into the converter's own text, so the caller must copy it before the next
    // convert call or the converter's destruction.
    return std::string_view(b.document);
}

}  // namespace sorvane_zpl
