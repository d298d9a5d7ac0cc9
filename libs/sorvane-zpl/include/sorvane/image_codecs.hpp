#pragma once
// Image decoding (PNG, JPEG, GIF, TIFF) from files and memory, and greyscale PNG encoding,
// into and out of the core's raster.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sorvane/image.hpp"

namespace sorvane_zpl {

// The converter works on the core's raster.
using sorvane_core::channels_of;
using sorvane_core::PixelFormat;

enum class ImageFormat { Png, Jpeg, Gif, Tiff };

// The decoder's and encoder's messages are shown to users as they stand; the codecs' own
// texts vary too much for a closed set of kinds, so the message is the whole error.
class ImageError {
public:
    explicit ImageError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    friend bool operator==(const ImageError&, const ImageError&) = default;

private:
    std::string message_;
};

template <class T>
using ImageResult = std::expected<T, ImageError>;

// Images larger than this many pixels are refused before their pixels are decoded, so a
// file whose header lies about its size cannot exhaust memory.
inline constexpr std::uint64_t max_image_pixels = sorvane_core::max_image_pixels;

// Pixels per inch that a file states for itself along each axis (PNG pHYs in metres, JPEG
// JFIF density in inches or centimetres, TIFF resolution tags in inches or centimetres).
struct ImageResolution {
    double x = 0;
    double y = 0;
    friend bool operator==(const ImageResolution&, const ImageResolution&) = default;
};

// A decoded image with the resolution its file states; nothing when it states none, only an
// aspect ratio, or a value that is not a positive number.
struct DecodedImage {
    sorvane_core::Image image;
    std::optional<ImageResolution> resolution;
};

// Format from the leading bytes (signature); nothing when no supported signature matches.
std::optional<ImageFormat> detect_image_format(std::span<const std::uint8_t> bytes);
// Format from the file name's extension, any letter case: png, jpg, jpeg, gif, tif, tiff.
std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& path);

// Decodes the first image (first frame) of the data in the given format. The result keeps
// the stored colour values of transparent pixels and its alpha channel, if any.
[[nodiscard]] ImageResult<sorvane_core::Image> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format);
// As decode_image, with the resolution the data states (GIF states none).
[[nodiscard]] ImageResult<DecodedImage> decode_image_with_resolution(std::span<const std::uint8_t> bytes,
                                                                     ImageFormat format);
// Opens a file and decodes it, the format chosen by the file name's extension.
[[nodiscard]] ImageResult<sorvane_core::Image> open_image(const std::filesystem::path& path);
// As open_image, with the resolution the file states.
[[nodiscard]] ImageResult<DecodedImage> open_image_with_resolution(const std::filesystem::path& path);
// 8-bit greyscale PNG of a Gray8 image.
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> encode_png_gray(const sorvane_core::Image& gray);
// 8-bit PNG of an image of any format, its channels kept (grey, grey and alpha, RGB, RGBA).
[[nodiscard]] ImageResult<std::vector<std::uint8_t>> encode_png_image(const sorvane_core::Image& image);
// Scaled to exactly width x height (both at least 1) with a Lanczos filter of radius 3, each
// channel on its own; the format is kept.
[[nodiscard]] sorvane_core::Image resize_lanczos3(const sorvane_core::Image& image, std::uint32_t width,
                                                  std::uint32_t height);

}  // namespace sorvane_zpl
