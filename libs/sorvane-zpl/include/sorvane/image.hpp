#pragma once
// A small decoded-image model and the few operations label preparation needs.
// Pixels are 8 bits per channel, rows top to bottom, pixels left to right, no padding.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvane_zpl {

enum class PixelFormat : std::uint8_t { Gray8 = 1, GrayAlpha8 = 2, Rgb8 = 3, Rgba8 = 4 };

constexpr unsigned channels_of(PixelFormat f) { return static_cast<unsigned>(f); }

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
};

enum class ImageFormat { Png, Jpeg, Gif, Tiff };

// The decoder's and encoder's messages are shown to users as they stand.
struct ImageError {
    std::string message;
};

template <class T>
using ImageResult = std::expected<T, ImageError>;

// Images larger than this many pixels are refused before their pixels are decoded, so a
// file whose header lies about its size cannot exhaust memory.
inline constexpr std::uint64_t max_image_pixels = 100'000'000;

// Format from the leading bytes (signature); nothing when no supported signature matches.
std::optional<ImageFormat> detect_image_format(std::span<const std::uint8_t> bytes);
// Format from the file name's extension, any letter case: png, jpg, jpeg, gif, tif, tiff.
std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& path);

// Decodes the first image (first frame) of the data in the given format. The result keeps
// the stored colour values of transparent pixels and its alpha channel, if any.
[[nodiscard]] ImageResult<Image> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format);
// Opens a file and decodes it, the format chosen by the file name's extension.
[[nodiscard]] ImageResult<Image> open_image(const std::filesystem::path& path);
// 8-bit greyscale PNG of a Gray8 image.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> encode_png_gray(const Image& gray);
// 8-bit PNG of an image of any format, its channels kept (grey, grey and alpha, RGB, RGBA).
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> encode_png_image(const Image& image);
// Scaled to exactly width x height (both at least 1) with a Lanczos filter of radius 3, each
// channel on its own; the format is kept.
[[nodiscard]] Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height);

}  // namespace sorvane_zpl
