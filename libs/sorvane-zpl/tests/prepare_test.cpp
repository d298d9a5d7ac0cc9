#include <gtest/gtest.h>

#include "image_ops.hpp"
#include "sorvane/zpl.hpp"

using namespace sorvane_zpl;

namespace {

ConvertOptions options(const char* label = "4x6", const char* fit = "", const char* rotate = "", bool crop = false,
                       std::uint8_t threshold = 130, const char* dither = "") {
    return ConvertOptions::from_strings(label, 203, threshold, fit, rotate, crop, 15, 4, "", dither, "").value();
}

struct Extent {
    std::uint32_t left, top, right, bottom;
    friend bool operator==(const Extent&, const Extent&) = default;
};

// Where the black dots of a prepared label are.
std::optional<Extent> black_extent(const sorvane_core::Image& label) {
    const auto box = content_box(label);
    if (!box) return std::nullopt;
    return Extent{box->left, box->top, box->right, box->bottom};
}

void expect_binary_label(const sorvane_core::Image& label, std::uint32_t w, std::uint32_t h) {
    EXPECT_EQ(label.format, PixelFormat::Gray8);
    EXPECT_EQ(std::make_pair(label.width, label.height), std::make_pair(w, h));
    for (auto v : label.pixels) ASSERT_TRUE(v == 0 || v == 255);
}

}  // namespace

TEST(PrepareLabelImage, WhitePagesStayWhite) {
    for (bool crop : {false, true}) {
        for (auto [w, h] : {std::pair{812u, 1218u}, {300u, 200u}, {1u, 1u}}) {
            const sorvane_core::Image label = prepare_label_image(sorvane_core::Image(w, h, PixelFormat::Rgb8, 250),
                                                                  options("4x6", "", "",
                                                                          crop));
            expect_binary_label(label, 812, 1218);
            EXPECT_FALSE(black_extent(label));
        }
    }
}

TEST(PrepareLabelImage, FullCentredLabelPassesUnchanged) {
    // Content covering 98 % of both sides, centred within 4 dots: no resampling, no re-centring.
    sorvane_core::Image page(812, 1218, PixelFormat::Gray8, 255);
    for (std::uint32_t y = 10; y < 1208; ++y)
        for (std::uint32_t x = 8; x < 804; x += 3) page.row(y)[x] = 0;
    const sorvane_core::Image label = prepare_label_image(page, options());
    EXPECT_EQ(label.pixels, page.pixels);
}

TEST(PrepareLabelImage, OffCentreContentIsCentredAtItsScale) {
    // A small black square in the top-left corner of a 4x6 page is centred, not enlarged.
    sorvane_core::Image page(812, 1218, PixelFormat::Gray8, 255);
    for (std::uint32_t y = 20; y < 120; ++y)
        for (std::uint32_t x = 30; x < 130; ++x) page.row(y)[x] = 0;
    const sorvane_core::Image label = prepare_label_image(page, options());
    expect_binary_label(label, 812, 1218);
    EXPECT_EQ(black_extent(label), (Extent{356, 559, 455, 658}));

    // Content beyond the 4-dot tolerance is moved; within it, left alone.
    sorvane_core::Image shifted(812, 1218, PixelFormat::Gray8, 0);
    for (std::uint32_t y = 0; y < 1218; ++y)
        for (std::uint32_t x = 0; x < 6; ++x) shifted.row(y)[x] = 255;  // margins 6 and 0
    EXPECT_EQ(black_extent(prepare_label_image(shifted, options())), (Extent{3, 0, 808, 1217}));
    for (std::uint32_t y = 0; y < 1218; ++y) shifted.row(y)[4] = shifted.row(y)[5] = 0;  // margins 4 and 0: kept
    EXPECT_EQ(black_extent(prepare_label_image(shifted, options())), (Extent{4, 0, 811, 1217}));
}

TEST(PrepareLabelImage, RotationAndFit) {
    struct Case {
        const char* name;
        std::uint32_t w, h;
        const char* label;
        const char* fit;
        const char* rotate;
        Extent black;
    };
    const Case cases[] = {
        // 100 x 50 on a portrait label turns to 50 x 100, then fits 609 x 1218 at column 101.
        {"auto turns landscape onto portrait", 100, 50, "4x6", "", "", {101, 0, 709, 1217}},
        {"none keeps it landscape", 100, 50, "4x6", "", "none", {0, 406, 811, 811}},
        {"contain centres", 50, 100, "4x6", "", "", {101, 0, 709, 1217}},
        {"square on a landscape label turns", 10, 10, "6x4", "", "", {203, 0, 1014, 811}},
        {"square on a square label stays", 10, 10, "2x2", "", "", {0, 0, 405, 405}},
        {"stretch fills the label", 50, 100, "4x6", "stretch", "", {0, 0, 811, 1217}},
        {"cover fills the label", 50, 100, "4x6", "cover", "", {0, 0, 811, 1217}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = options(c.label, c.fit, c.rotate);
        const sorvane_core::Image label = prepare_label_image(sorvane_core::Image(c.w, c.h, PixelFormat::Rgb8, 0), o);
        const auto [lw, lh] = o.label_dots();
        expect_binary_label(label, lw, lh);
        EXPECT_EQ(black_extent(label), c.black);
    }
}

TEST(PrepareLabelImage, ActualSizePlacesTheContentUnscaledAndCentred) {
    // A white page with one black block; the label is 4x6 at 203 dpi (812 x 1218 dots).
    struct Case {
        const char* name;
        std::uint32_t block_w, block_h;
        const char* rotate;
        SourceScale scale;
        std::optional<Extent> black;
    };
    const Case cases[] = {
        {"fits as it is", 200, 300, "", {}, Extent{306, 459, 505, 758}},
        {"the whole label width fits", 812, 1218, "", {}, Extent{0, 0, 811, 1217}},
        {"fits only turned", 1000, 600, "", {}, Extent{106, 109, 705, 1108}},
        // Turned as Auto turns a landscape image, then s = 812 / 1300 as Contain computes it.
        {"fits neither way: shrunk as contain", 1700, 1300, "", {}, Extent{0, 78, 811, 1139}},
        {"one dot too large either way", 813, 1219, "", {}, Extent{0, 0, 811, 1217}},
        {"small content is never enlarged", 10, 10, "", {}, Extent{401, 604, 410, 613}},
        {"no turn: shrunk to the width", 1000, 600, "none", {}, Extent{0, 365, 811, 851}},
        {"a quarter turn when asked", 200, 300, "left", {}, Extent{256, 509, 555, 708}},
        {"300 dpi pixels printed at 203 dpi", 300, 600, "", {203.0f / 300, 203.0f / 300}, Extent{304, 406, 506, 811}},
        {"100 dpi pixels printed at 203 dpi", 100, 200, "", {2.03f, 2.03f}, Extent{304, 406, 506, 811}},
        {"an empty page gives a blank label", 0, 0, "", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sorvane_core::Image page(c.block_w + 37, c.block_h + 23, PixelFormat::Gray8, 255);
        for (std::uint32_t y = 0; y < c.block_h; ++y)
            for (std::uint32_t x = 0; x < c.block_w; ++x) page.row(y + 11)[x + 29] = 0;
        const sorvane_core::Image label = prepare_label_image(page, options("4x6", "actual", c.rotate), c.scale);
        expect_binary_label(label, 812, 1218);
        EXPECT_EQ(black_extent(label), c.black);
    }
}

TEST(PrepareLabelImage, ActualSizeKeepsTheContentsPixels) {
    // A page at the printer's resolution that fits: the label holds its content dot for dot.
    sorvane_core::Image page(1726, 2233, PixelFormat::Gray8, 255);
    for (std::uint32_t y = 100; y < 700; ++y)
        for (std::uint32_t x = 300; x < 900; ++x) page.row(y)[x] = ((x * 7 + y * 3) % 11 < 5) ? 0 : 255;
    const auto box = content_box(page);
    ASSERT_TRUE(box);
    const sorvane_core::Image label = prepare_label_image(page, options("4x6", "actual", "none"));
    const std::uint32_t left = (812 - box->width()) / 2, top = (1218 - box->height()) / 2;
    for (std::uint32_t y = 0; y < box->height(); ++y)
        for (std::uint32_t x = 0; x < box->width(); ++x)
            ASSERT_EQ(label.row(top + y)[left + x], page.row(box->top + y)[box->left + x]) << x << "," << y;
}

TEST(PrepareLabelImage, ActualSizeOfALabelSizedSourceIsContain) {
    // Off-centre content on a page of the label's size: Actual leaves it where Contain does.
    sorvane_core::Image page(812, 1218, PixelFormat::Gray8, 255);
    for (std::uint32_t y = 3; y < 1210; ++y)
        for (std::uint32_t x = 2; x < 800; x += 5) page.row(y)[x] = 0;
    EXPECT_EQ(prepare_label_image(page, options("4x6", "actual")), prepare_label_image(page, options()));
    // The same label as a 300 dpi image printed at 203 dpi.
    sorvane_core::Image fine(1200, 1800, PixelFormat::Gray8, 255);
    for (std::uint32_t y = 5; y < 1790; ++y)
        for (std::uint32_t x = 3; x < 1180; x += 7) fine.row(y)[x] = 0;
    EXPECT_EQ(prepare_label_image(fine, options("4x6", "actual"), {203.0f / 300, 203.0f / 300}),
              prepare_label_image(fine, options()));
}

TEST(PrepareLabelImage, ExplicitTurnsPlaceTheTopEdge) {
    // A 40 x 60 page with a black top band; after each turn the band lies along the named edge.
    sorvane_core::Image page(40, 60, PixelFormat::Gray8, 255);
    for (std::uint32_t y = 0; y < 6; ++y)
        for (std::uint32_t x = 0; x < 40; ++x) page.row(y)[x] = 0;
    page.row(59)[39] = 0;  // a dot in the far corner keeps the content box the whole page
    struct Case { const char* rotate; const char* edge; };
    for (const Case c : {Case{"left", "left"}, Case{"right", "right"}, Case{"180", "bottom"}, Case{"none", "top"}}) {
        SCOPED_TRACE(c.rotate);
        const sorvane_core::Image label = prepare_label_image(page, options("4x6", "stretch", c.rotate));
        const std::string edge = c.edge;
        const auto dot = [&](std::uint32_t x, std::uint32_t y) { return label.row(y)[x] == 0; };
        const std::uint32_t mx = label.width / 2, my = label.height / 2;
        EXPECT_EQ(dot(2, my), edge == "left");
        EXPECT_EQ(dot(label.width - 3, my), edge == "right");
        EXPECT_EQ(dot(mx, 2), edge == "top");
        EXPECT_EQ(dot(mx, label.height - 3), edge == "bottom");
    }
}

TEST(PrepareLabelImage, CropContentRemovesMarginsFirst) {
    sorvane_core::Image page(400, 400, PixelFormat::Gray8, 255);
    for (std::uint32_t y = 300; y < 400; ++y)
        for (std::uint32_t x = 300; x < 350; ++x) page.row(y)[x] = 0;
    // Cropped to 50 x 100, then contain-fitted: the same as a 50 x 100 black source.
    EXPECT_EQ(black_extent(prepare_label_image(page, options("4x6", "", "", true))), (Extent{101, 0, 709, 1217}));
}

TEST(PrepareLabelImage, ThresholdBoundaries) {
    // Grey 130 has luminance 130 (rounded): equal to the threshold prints white.
    struct Case { std::uint8_t grey, threshold, expected; };
    const Case cases[] = {{130, 130, 255}, {130, 131, 0}, {254, 255, 0}, {255, 255, 255}, {0, 0, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.grey) + " vs " + std::to_string(c.threshold));
        // The grey fills the whole label, so no step but the threshold touches it.
        for (auto format : {PixelFormat::Gray8, PixelFormat::Rgb8}) {
            const sorvane_core::Image label = prepare_label_image(sorvane_core::Image(812, 1218, format, c.grey),
                                                                  options("4x6", "", "", false,
                                                                          c.threshold));
            EXPECT_EQ(label.row(600)[400], c.expected);
        }
    }
    // Colour luminance: pure red is 76.245, rounded 76.
    sorvane_core::Image red(812, 1218, PixelFormat::Rgb8, 0);
    for (std::size_t i = 0; i < red.pixels.size(); i += 3) red.pixels[i] = 255;
    EXPECT_EQ(prepare_label_image(red, options("4x6", "", "", false, 76)).row(0)[0], 255);
    EXPECT_EQ(prepare_label_image(red, options("4x6", "", "", false, 77)).row(0)[0], 0);
}

TEST(PrepareLabelImage, ErrorDiffusionKeepsTheAverageTone) {
    const sorvane_core::Image label = prepare_label_image(sorvane_core::Image(812, 1218, PixelFormat::Gray8, 128),
                                                          options("4x6", "", "", false, 128,
                                                                  "photo"));
    expect_binary_label(label, 812, 1218);
    std::size_t black = 0;
    for (auto v : label.pixels) black += v == 0;
    const double share = double(black) / label.pixels.size();
    EXPECT_NEAR(share, 0.5, 0.02);
    // Neighbouring dots alternate instead of forming solid areas.
    EXPECT_NE(label.row(600)[400], label.row(600)[401]);
}

TEST(PrepareLabelImage, TransparentPixelsKeepTheirStoredColour) {
    sorvane_core::Image rgba(812, 1218, PixelFormat::Rgba8, 0);  // transparent black everywhere
    for (std::uint32_t y = 0; y < 1218; ++y)
        for (std::uint32_t x = 400; x < 412; ++x) std::fill_n(rgba.row(y) + x * 4, 3, 255);  // a transparent white band
    const sorvane_core::Image label = prepare_label_image(rgba, options("4x6", "", "none"));
    EXPECT_EQ(label.row(10)[10], 0);
    EXPECT_EQ(label.row(10)[405], 255);
}

// One converter for a run of different pages gives each the document the one-shot functions
// give it: the buffers it keeps from label to label carry nothing over.
TEST(LabelConverter, EachDocumentIsTheOneShotOne) {
    const auto page = [](std::uint32_t w, std::uint32_t h, PixelFormat format, std::uint32_t seed) {
        sorvane_core::Image img(w, h, format, 255);
        // A few dark bands and a grey ramp, different for every seed.
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::size_t i = 0; i < img.stride(); ++i) {
                const std::uint32_t x = static_cast<std::uint32_t>(i / img.channels());
                if ((x / (3 + seed) + y / (5 + seed)) % 4 == 0) img.row(y)[i] = static_cast<std::uint8_t>((x * 7 + y * seed) % 256);
            }
        }
        return img;
    };
    const auto with = [](const char* label, const char* compression, const char* dither, std::uint8_t threshold) {
        return ConvertOptions::from_strings(label, 203, threshold, "contain", "auto", false, 15, 4, compression, dither, "")
            .value();
    };
    struct Case { const char* name; sorvane_core::Image page; ConvertOptions options; };
    const Case cases[] = {
        {"label-sized grey page", page(812, 1218, PixelFormat::Gray8, 1), with("4x6", "z64", "barcode", 130)},
        {"another label-sized page", page(812, 1218, PixelFormat::Gray8, 2), with("4x6", "z64", "barcode", 200)},
        {"smaller colour page", page(300, 500, PixelFormat::Rgb8, 3), with("4x6", "z64", "barcode", 130)},
        {"landscape page with alpha", page(600, 400, PixelFormat::Rgba8, 4), with("4x6", "rle", "photo", 130)},
        {"small label", page(812, 1218, PixelFormat::Gray8, 5), with("2x1", "plain", "none", 90)},
        {"back to the first", page(812, 1218, PixelFormat::Gray8, 1), with("4x6", "z64", "barcode", 130)},
        {"odd width", page(457, 254, PixelFormat::GrayAlpha8, 6), with("2.25x1.25", "z64", "photo", 140)},
    };
    LabelConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expected = image_to_zpl(prepare_label_image(c.page, c.options), c.options);
        ASSERT_TRUE(expected);
        const auto document = converter.convert(c.page, c.options);
        ASSERT_TRUE(document);
        EXPECT_EQ(*document, *expected);
    }
}
