#pragma once
// The raster every module shares: decoded images, rendered PDF pages and label bitmaps.
// Pixels are 8 bits per channel, rows top to bottom, pixels left to right, no padding.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvane_core {

// The most pixels an image may declare, in a file or inside a PDF page: refused from the
// declared size before any pixel is decoded, so a header that lies about its size cannot
// exhaust memory or time. A 4 x 6 inch label at 600 dpi has under 9 million dots.
inline constexpr std::uint64_t max_image_pixels = 100'000'000;

enum class PixelFormat : std::uint8_t { Gray8 = 1, GrayAlpha8 = 2, Rgb8 = 3, Rgba8 = 4 };

constexpr unsigned channels_of(PixelFormat f) { return static_cast<unsigned>(f); }

// Owns its pixels; a plain value, copied and compared whole.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelFormat format = PixelFormat::Gray8;
    std::vector<std::uint8_t> pixels;  // width * height * channels_of(format) bytes

    Image() = default;
    Image(std::uint32_t w, std::uint32_t h, PixelFormat f, std::uint8_t fill = 0)
        : width(w), height(h), format(f), pixels(std::size_t(w) * h * channels_of(f), fill) {}
    unsigned channels() const { return channels_of(format); }
    std::size_t stride() const { return std::size_t(width) * channels(); }
    std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * stride(); }
    const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * stride(); }
    friend bool operator==(const Image&, const Image&) = default;
};

}  // namespace sorvane_core
