/*
 * Checks the pixel operations on images small enough to work out by hand: turning, finding the
 * content box, cropping, resizing, pasting and dropping alpha. The tests share no state; each
 * builds its own image and compares exact bytes or coordinates. Box edges are inclusive, and a box
 * from the search goes straight into the crop. Two helpers serve the turning test, one making a
 * patterned image and the other reading a pixel.
 */
#include <gtest/gtest.h>

#include "image_ops.hpp"

using namespace sorvane_zpl;

namespace {

// A small RGB image whose every pixel differs, so any misplaced pixel shows.
sorvane_core::Image numbered(std::uint32_t w, std::uint32_t h) {
    // Since 7 is odd, i * 7 + 1 repeats modulo 256 only after 256 bytes. The 45 bytes of a 5 x 3
    // image therefore all differ, and comparing one channel is enough to identify a pixel.
    sorvane_core::Image img(w, h, PixelFormat::Rgb8);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return img;
}

// Points at the pixel's first channel inside the image's own buffer, so the image must outlive the
// pointer.
const std::uint8_t* at(const sorvane_core::Image& img, std::uint32_t x, std::uint32_t y) {
    return img.row(y) + std::size_t(x) * img.channels();
}

}  // namespace

TEST(ImageOps, TurnsMoveCornersWhereExpected) {
    const sorvane_core::Image img = numbered(5, 3);
    const sorvane_core::Image left = rotate_left(img);
    ASSERT_EQ(std::make_pair(left.width, left.height), std::make_pair(3u, 5u));
    // Counter-clockwise: the top-right corner comes to the top-left.
    EXPECT_EQ(*at(left, 0, 0), *at(img, 4, 0));
    EXPECT_EQ(*at(left, 0, 4), *at(img, 0, 0));
    const sorvane_core::Image right = rotate_right(img);
    EXPECT_EQ(*at(right, 2, 0), *at(img, 0, 0));  // top-left goes to the top-right
    EXPECT_EQ(*at(rotate_half(img), 4, 2), *at(img, 0, 0));

    // Only the bytes are compared here, so the swapped sides are covered by the size check above.
    EXPECT_EQ(rotate_left(rotate_left(rotate_left(rotate_left(img)))).pixels, img.pixels);
    EXPECT_EQ(rotate_right(left).pixels, img.pixels);
    EXPECT_EQ(rotate_half(rotate_half(img)).pixels, img.pixels);
    EXPECT_EQ(rotate_left(rotate_left(img)).pixels, rotate_half(img).pixels);
}

TEST(ImageOps, ContentBoxUsesTheWhiteLimitOnAnyChannel) {
    sorvane_core::Image img(6, 4, PixelFormat::Rgb8, 255);
    EXPECT_FALSE(content_box(img));
    // Offset 2 * 3 + 1 is the second channel of pixel 2.
    img.row(1)[2 * 3 + 1] = 243;  // still white
    EXPECT_FALSE(content_box(img));
    img.row(1)[2 * 3 + 2] = 242;  // one channel at 242 is content
    img.row(3)[4 * 3 + 0] = 0;
    const auto box = content_box(img);
    ASSERT_TRUE(box);
    // Pixels (2, 1) and (4, 3) are the only content, and both lie inside the box, so its width is
    // 4 - 2 + 1 = 3.
    EXPECT_EQ(std::make_tuple(box->left, box->top, box->right, box->bottom), std::make_tuple(2u, 1u, 4u, 3u));
    const sorvane_core::Image cut = crop(img, *box);
    EXPECT_EQ(std::make_pair(cut.width, cut.height), std::make_pair(3u, 3u));
    EXPECT_EQ(at(cut, 0, 0)[2], 242);
}

// The search looks at eight bytes at a time: content is found at every place in a row,
// whatever the white around it (243 to 255) and whatever the content's value.
TEST(ImageOps, ContentBoxFindsContentAtEveryPlace) {
    // The widths fall below, on and just past multiples of eight, so content lands in whole blocks
    // as well as in the leftover bytes.
    for (std::uint32_t width : {1u, 7u, 8u, 9u, 17u, 24u}) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint8_t white : {std::uint8_t{243}, std::uint8_t{255}}) {
                // 127 and 128 differ in the top bit, which a test on several bytes at once could
                // mistake for a carry or a sign.
                for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{127}, std::uint8_t{128}, std::uint8_t{242}}) {
                    SCOPED_TRACE(std::to_string(width) + " wide, content at " + std::to_string(x) + ", white " +
                                 std::to_string(white) + ", value " + std::to_string(value));
                    sorvane_core::Image img(width, 2, PixelFormat::Gray8, white);
                    img.row(1)[x] = value;
                    const auto box = content_box(img);
                    ASSERT_TRUE(box);
                    EXPECT_EQ(std::make_tuple(box->left, box->top, box->right, box->bottom), std::make_tuple(x, 1u, x, 1u));
                }
            }
        }
    }
}

TEST(ImageOps, ResizeGivesExactSizesAndKeepsFlatAreas) {
    const sorvane_core::Image grey(37, 23, PixelFormat::Gray8, 90);
    for (auto filter : {ResizeFilter::Nearest, ResizeFilter::Lanczos3}) {
        for (auto [w, h] : {std::pair{1u, 1u}, {100u, 7u}, {12u, 90u}, {37u, 23u}}) {
            const sorvane_core::Image out = resize(grey, w, h, filter);
            ASSERT_EQ(std::make_pair(out.width, out.height), std::make_pair(w, h));
            // A flat area keeps its value only if the filter weights still sum to one where the
            // image edge cuts them off.
            for (auto v : out.pixels) ASSERT_EQ(v, 90);
        }
    }
    // Nearest keeps hard edges: the left half black stays exactly the left half.
    sorvane_core::Image half(4, 1, PixelFormat::Gray8, 255);
    half.row(0)[0] = half.row(0)[1] = 0;
    EXPECT_EQ(resize(half, 8, 1, ResizeFilter::Nearest).pixels,
              (std::vector<std::uint8_t>{0, 0, 0, 0, 255, 255, 255, 255}));
}

TEST(ImageOps, PasteClipsAtTheCanvasEdges) {
    sorvane_core::Image canvas = white_canvas(4, 3, PixelFormat::Gray8);
    paste(canvas, sorvane_core::Image(3, 3, PixelFormat::Gray8, 0), 2, 1);
    // Columns 2 and 3 of rows 1 and 2 are all that remains of the 3 x 3 square.
    EXPECT_EQ(canvas.pixels, (std::vector<std::uint8_t>{255, 255, 255, 255, 255, 255, 0, 0, 255, 255, 0, 0}));
    paste(canvas, sorvane_core::Image(1, 1, PixelFormat::Gray8, 0), 9, 9);  // entirely outside: nothing happens
}

TEST(ImageOps, WorkingImageDropsAlphaButKeepsStoredColour) {
    sorvane_core::Image rgba(2, 1, PixelFormat::Rgba8);
    rgba.pixels = {0, 0, 0, 0, 255, 255, 255, 0};  // transparent black, transparent white
    const sorvane_core::Image w = to_working(rgba);
    EXPECT_EQ(w.format, PixelFormat::Rgb8);
    // Blending over white would have turned the first pixel white.
    EXPECT_EQ(w.pixels, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255}));
    sorvane_core::Image ga(1, 1, PixelFormat::GrayAlpha8);
    ga.pixels = {17, 0};
    EXPECT_EQ(to_working(ga).pixels, std::vector<std::uint8_t>{17});
}
