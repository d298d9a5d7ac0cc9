#pragma once
// Label conversion: the converter's options, the label bitmap, and its ZPL document.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sorvane/core.hpp"
#include "sorvane/image_codecs.hpp"

namespace sorvane_zpl {

struct FitMode {
    // Actual prints the source's content at its physical size (see SourceScale), shrunk as
    // Contain only when it does not fit the label either way round.
    enum Value : std::uint8_t { Contain, Cover, Stretch, Actual };
    static Value from_str(std::string_view text);
};
struct RotateMode {
    enum Value : std::uint8_t { Auto, None, Left, Right, Rotate180 };
    static Value from_str(std::string_view text);
};
struct CompressionMode {
    enum Value : std::uint8_t { Z64, Rle, Plain };
    static Value from_str(std::string_view text);
};
struct DitherMode {
    enum Value : std::uint8_t { Barcode, Photo, None };
    static Value from_str(std::string_view text);
};
struct MediaSense {
    enum Value : std::uint8_t { Gap, Continuous, Mark };
    static Value from_str(std::string_view text);
};

// ZPL addresses at most this many dots along either axis (^PW, ^LL, ^FO).
inline constexpr std::uint32_t max_label_dots_per_axis = 32000;
// A label bitmap is held several times over (RGB canvas, floats for dithering); beyond this
// many dots a job would only exhaust memory.
inline constexpr std::uint64_t max_label_dots_total = 100'000'000;

class ZplError {
public:
    struct Core {
        sorvane_core::CoreError inner;
        friend bool operator==(const Core&, const Core&) = default;
    };
    struct Compress {
        std::string text;
        friend bool operator==(const Compress&, const Compress&) = default;
    };
    struct LabelTooLarge {
        std::string label;  // canonical spelling of the size asked for
        std::uint32_t dpi = 0;
        std::uint64_t width_dots = 0;  // saturated, for the message
        std::uint64_t height_dots = 0;
        friend bool operator==(const LabelTooLarge&, const LabelTooLarge&) = default;
    };
    // A page that would have to be rasterised beyond the label bound to print at its size.
    struct PageTooLarge {
        std::uint64_t page = 0;  // 1-based
        std::uint32_t dpi = 0;
        std::uint64_t width_dots = 0;  // saturated, for the message
        std::uint64_t height_dots = 0;
        friend bool operator==(const PageTooLarge&, const PageTooLarge&) = default;
    };
    using Kind = std::variant<Core, Compress, LabelTooLarge, PageTooLarge>;

    ZplError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }
    std::string message() const;
    // The wrapped error, when this one only passes it on.
    const sorvane_core::CoreError* cause() const;
    friend bool operator==(const ZplError&, const ZplError&) = default;

private:
    Kind kind_;
};

template <class T>
using ZplResult = std::expected<T, ZplError>;

// The print-setting rules, each spelled once for every road. The heads are 203, 300 or 600
// dpi, and a resolution no head has prints at 203 rather than at a scale no label matches.
[[nodiscard]] constexpr std::uint32_t printer_dpi(std::uint32_t requested) {
    return requested == 300 || requested == 600 ? requested : 203;
}
// Darkness (^MD) at most 30.
[[nodiscard]] constexpr std::uint8_t printer_darkness(std::uint8_t requested) {
    return std::min<std::uint8_t>(requested, 30);
}
// Speed (^PR) from 2 to 6 inches a second: the range the supported printers print barcodes
// readably at.
[[nodiscard]] constexpr std::uint8_t printer_speed(std::uint8_t requested) {
    return std::clamp<std::uint8_t>(requested, 2, 6);
}

struct ConvertOptions {
    sorvane_core::LabelSize label;
    std::uint32_t dpi = 203;  // always 203, 300 or 600
    std::uint8_t threshold = 130;
    std::uint8_t darkness = 15;
    std::uint8_t speed = 4;
    RotateMode::Value rotate = RotateMode::Auto;
    FitMode::Value fit = FitMode::Contain;
    CompressionMode::Value compression = CompressionMode::Z64;
    DitherMode::Value dither = DitherMode::Barcode;
    MediaSense::Value media_sense = MediaSense::Gap;
    bool crop_content = false;
    friend bool operator==(const ConvertOptions&, const ConvertOptions&) = default;

    // Fails with Core for a bad label text, or LabelTooLarge for a size no printer can address.
    [[nodiscard]] static ZplResult<ConvertOptions> from_strings(
        std::string_view label, std::uint32_t dpi, std::uint8_t threshold, std::string_view fit,
        std::string_view rotate, bool crop_content, std::uint8_t darkness, std::uint8_t speed,
        std::string_view compression, std::string_view dither, std::string_view media_sense);

    // Size of the label bitmap in dots, each axis at least 1.
    std::pair<std::uint32_t, std::uint32_t> label_dots() const;
    // Pixel size to render a PDF page at: the label's dots, each axis at least 64.
    std::pair<std::uint32_t, std::uint32_t> render_request_size() const;
    // Pixel size to render a page of width x height points (1/72 inch) at for FitMode::Actual:
    // its physical size at the printer's dpi, each axis at least 1. Fails with PageTooLarge
    // (naming the 1-based `page`) beyond the bounds on a label bitmap, so that a poster-sized
    // page at 600 dpi is refused before any raster exists.
    [[nodiscard]] ZplResult<std::pair<std::uint32_t, std::uint32_t>> actual_render_size(double width_points,
                                                                                      double height_points,
                                                                                      std::uint64_t page) const;
};

// Printer dots that one source pixel covers along each axis; FitMode::Actual alone reads it.
// 1 for a page rendered at the printer's resolution; printer dpi / stated dpi for an image
// that states its own resolution.
struct SourceScale {
    float x = 1.0f;
    float y = 1.0f;
    friend bool operator==(const SourceScale&, const SourceScale&) = default;
};
// The scale for an image stating `resolution` printed at `dpi`; 1 x 1 when it states none.
SourceScale source_scale(const std::optional<ImageResolution>& resolution, std::uint32_t dpi);

// The exact bitmap to print: Gray8 of label_dots size, every pixel 0 (black dot) or 255.
sorvane_core::Image prepare_label_image(const sorvane_core::Image& source, const ConvertOptions& options,
                                        SourceScale scale = {});
// The same bitmap from a source given up: worked on in place and freed as soon as a step has
// replaced it, so a large picture is never held twice.
sorvane_core::Image prepare_label_image(sorvane_core::Image&& source, const ConvertOptions& options,
                                        SourceScale scale = {});

// One complete ZPL label document (eleven lines, and the media-tracking line on continuous
// or mark media) for a label bitmap of at least 1 x 1.
[[nodiscard]] ZplResult<std::string> image_to_zpl(const sorvane_core::Image& label, const ConvertOptions& options);
// Converts label after label (the pages of a job) into their documents, exactly as
// prepare_label_image then image_to_zpl would, but keeps its page-sized buffers (label
// bitmap, packed bitmap, compressor, document) from one label to the next instead of taking
// fresh memory, which the system hands out zeroed, for every page. Move-only.
class LabelConverter {
public:
    LabelConverter();
    LabelConverter(LabelConverter&&) noexcept;
    LabelConverter& operator=(LabelConverter&&) noexcept;
    ~LabelConverter();
    // The label document of one page; valid until the next call. Fails as image_to_zpl.
    [[nodiscard]] ZplResult<std::string_view> convert(const sorvane_core::Image& page, const ConvertOptions& options,
                                                      SourceScale scale = {});

private:
    struct Buffers;
    std::unique_ptr<Buffers> buffers_;
};

// Two upper-case hexadecimal digits per byte, high nibble first.
std::string hex_upper(std::span<const std::uint8_t> bytes);
// ZPL's run-length letters for runs of equal characters ("FFFF" -> "JF").
std::string compress_repeated_characters(std::string_view text);
// The CRC of a ":Z64:" or ":B64:" graphic's base64 text: CRC-16/XMODEM (polynomial 0x1021,
// initial 0, no reflection, no final XOR).
std::uint16_t crc16_xmodem(std::string_view text);

}  // namespace sorvane_zpl
