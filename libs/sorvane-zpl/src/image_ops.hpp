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
sorvane_core::Image to_working(const sorvane_core::Image& source);
// As to_working, in the image's own memory.
void drop_alpha_in_place(sorvane_core::Image& image);
// Smallest box holding every pixel with a channel of 242 or less.
std::optional<Box> content_box(const sorvane_core::Image& img);
sorvane_core::Image crop(const sorvane_core::Image& img, const Box& box);
// Counter-clockwise: the top edge becomes the left edge.
sorvane_core::Image rotate_left(const sorvane_core::Image& img);
// Clockwise: the top edge becomes the right edge.
sorvane_core::Image rotate_right(const sorvane_core::Image& img);
sorvane_core::Image rotate_half(const sorvane_core::Image& img);
sorvane_core::Image resize(const sorvane_core::Image& img, std::uint32_t width, std::uint32_t height,
                           ResizeFilter filter);
// White canvas of the image's own format.
sorvane_core::Image white_canvas(std::uint32_t width, std::uint32_t height, PixelFormat format);
// Pastes `img` with its top-left corner at (x, y); whatever falls outside is clipped.
void paste(sorvane_core::Image& canvas, const sorvane_core::Image& img, std::uint32_t x, std::uint32_t y);

}  // namespace sorvane_zpl
