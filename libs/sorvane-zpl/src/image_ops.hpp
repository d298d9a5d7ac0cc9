#pragma once
// Pixel operations on working images: Gray8 (one channel standing for equal R, G and B)
// or Rgb8. Every operation works per channel, so a grey working image gives exactly the
// bytes its RGB twin would, at a third of the cost.

#include <cstdint>
#include <optional>

#include "sorvane/image_codecs.hpp"

namespace sorvane_zpl {

struct Box {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;  // inclusive
    std::uint32_t width() const { return right - left + 1; }
    std::uint32_t height() const { return bottom - top + 1; }
};

enum class ResizeFilter { Nearest, Lanczos3 };

// Drops alpha (stored colour kept); grey sources stay one channel, colour ones become Rgb8.
Image to_working(const Image& source);
// As to_working, in the image's own memory.
void drop_alpha_in_place(Image& image);
// Smallest box holding every pixel with a channel of 242 or less.
std::optional<Box> content_box(const Image& img);
Image crop(const Image& img, const Box& box);
// Counter-clockwise: the top edge becomes the left edge.
Image rotate_left(const Image& img);
// Clockwise: the top edge becomes the right edge.
Image rotate_right(const Image& img);
Image rotate_half(const Image& img);
Image resize(const Image& img, std::uint32_t width, std::uint32_t height, ResizeFilter filter);
// White canvas of the image's own format.
Image white_canvas(std::uint32_t width, std::uint32_t height, PixelFormat format);
// Pastes `img` with its top-left corner at (x, y); whatever falls outside is clipped.
void paste(Image& canvas, const Image& img, std::uint32_t x, std::uint32_t y);

}  // namespace sorvane_zpl
