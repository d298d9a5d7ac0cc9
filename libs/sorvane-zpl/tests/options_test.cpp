/*
 * Checks how text and numbers become conversion options: the parsing of choices, the printer
 * limits, the label size in dots and the refusal of bad labels. Most tests are tables whose rows
 * run through one loop, with a trace naming the failing row. Building options settles the
 * resolution at once but stores darkness and speed as given; separate functions limit those. A
 * label that can't be read or is too large yields an error with an exact message instead of
 * options.
 */
#include <gtest/gtest.h>

#include "sorvane/zpl.hpp"

using namespace sorvane_zpl;

namespace {

// Empty texts select the default of every choice, so a test varies only the label and the
// resolution.
ZplResult<ConvertOptions> options_for(const char* label, std::uint32_t dpi = 203) {
    return ConvertOptions::from_strings(label, dpi, 130, "", "", false, 15, 4, "", "", "");
}

}  // namespace

TEST(ChoiceParsing, TrimsLowerCasesAndFallsBackToTheDefault) {
    struct Case { const char* text; FitMode::Value fit; RotateMode::Value rotate; CompressionMode::Value compression;
                  DitherMode::Value dither; MediaSense::Value media; };
    // Every text goes to all five parsers, so a word that belongs to one setting must leave the
    // others at their defaults. Some texts count in several: "none" turns off both rotation and
    // dithering, and "1" means photo dithering and continuous media. A row that expects a default
    // can't tell a recognised word from an unknown one. Degrees work for "180" but not for "90",
    // and trimming also removes a non-breaking space.
    const Case cases[] = {
        {"", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Gap},
        {" Cover ", FitMode::Cover, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Gap},
        {"STRETCH", FitMode::Stretch, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Gap},
        {" Actual\n", FitMode::Actual, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Gap},
        {"actual size", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Gap},
        {"180", FitMode::Contain, RotateMode::Rotate180, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Gap},
        {"none", FitMode::Contain, RotateMode::None, CompressionMode::Z64, DitherMode::None, MediaSense::Gap},
        {"\u00a0Left\t", FitMode::Contain, RotateMode::Left, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Gap},
        {"right", FitMode::Contain, RotateMode::Right, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Gap},
        {"RLE", FitMode::Contain, RotateMode::Auto, CompressionMode::Rle, DitherMode::Barcode, MediaSense::Gap},
        {"Plain", FitMode::Contain, RotateMode::Auto, CompressionMode::Plain, DitherMode::None, MediaSense::Gap},
        {"1", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Photo, MediaSense::Continuous},
        {"2", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::None, MediaSense::Gap},
        {"3", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Mark},
        {"Photo", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Photo, MediaSense::Gap},
        {"dither", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Photo, MediaSense::Gap},
        {"image", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Photo, MediaSense::Gap},
        {"ROLL", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Continuous},
        {"Black-Mark", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Mark},
        {"blackmark", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Mark},
        {"90", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Gap},
        {"upside-down", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Gap},
        {"zlib", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Gap},
        {"fit", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Gap},
        {"threshold", FitMode::Contain, RotateMode::Auto, CompressionMode::Z64, DitherMode::Barcode, MediaSense::Gap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FitMode::from_str(c.text), c.fit);
        EXPECT_EQ(RotateMode::from_str(c.text), c.rotate);
        EXPECT_EQ(CompressionMode::from_str(c.text), c.compression);
        EXPECT_EQ(DitherMode::from_str(c.text), c.dither);
        EXPECT_EQ(MediaSense::from_str(c.text), c.media);
    }
}

TEST(PrinterSettings, EachRuleAtItsEdges) {
    struct Case { std::uint32_t dpi, dpi_used; std::uint8_t darkness, darkness_used, speed, speed_used; };
    // Each input is followed by the value it becomes. Resolution must match 203, 300 or 600
    // exactly, and anything else becomes 203, so 299 does not go to the nearer 300. Darkness is
    // capped at 30, while speed is held between 2 and 6, which lifts 0 to 2 and lowers 255 to 6.
    const Case cases[] = {
        {203, 203, 0, 0, 0, 2},     {300, 300, 15, 15, 1, 2},     {600, 600, 30, 30, 2, 2},
        {0, 203, 31, 30, 4, 4},     {299, 203, 255, 30, 6, 6},    {601, 203, 29, 29, 7, 6},
        {1200, 203, 1, 1, 255, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dpi);
        EXPECT_EQ(printer_dpi(c.dpi), c.dpi_used);
        EXPECT_EQ(printer_darkness(c.darkness), c.darkness_used);
        EXPECT_EQ(printer_speed(c.speed), c.speed_used);
    }
}

TEST(ConvertOptions, FromStringsNormalisesResolutionAndKeepsNumbers) {
    // Each choice differs from what an empty text gives, so an argument that is ignored or lands
    // in the wrong field breaks the comparison.
    const auto o = ConvertOptions::from_strings("4x6", 600, 7, "cover", "left", true, 200, 0, "rle", "photo", "mark");
    ASSERT_TRUE(o);
    ConvertOptions expected;
    expected.label = {4, 6};
    expected.dpi = 600;
    expected.threshold = 7;
    expected.darkness = 200;  // limits are applied by the caller and the encoder
    expected.speed = 0;
    expected.crop_content = true;
    expected.fit = FitMode::Cover;
    expected.rotate = RotateMode::Left;
    expected.compression = CompressionMode::Rle;
    expected.dither = DitherMode::Photo;
    expected.media_sense = MediaSense::Mark;
    EXPECT_EQ(*o, expected);

    // An unsupported resolution is replaced, not refused: the result still holds options.
    for (std::uint32_t dpi : {203u, 204u, 0u, 150u, 1200u}) EXPECT_EQ(options_for("4x6", dpi)->dpi, 203u) << dpi;
    EXPECT_EQ(options_for("4x6", 300)->dpi, 300u);
}

TEST(ConvertOptions, LabelDotsAndRenderSize) {
    struct Case { const char* label; std::uint32_t dpi; std::uint32_t w, h; std::uint32_t rw, rh; };
    // Dots are inches times dpi, rounded to nearest: 2.25 x 203 = 456.75 gives 457. A side never
    // drops below one dot, so 0.001 inch, which is 0.203 dots, still gives 1. The render size
    // raises each side separately to at least 64, so 1 x 203 dots is requested as 64 x 203.
    const Case cases[] = {
        {"4x6", 203, 812, 1218, 812, 1218},     {"4x6", 300, 1200, 1800, 1200, 1800},
        {"4x6", 600, 2400, 3600, 2400, 3600},   {"4x3", 203, 812, 609, 812, 609},
        {"4x8", 203, 812, 1624, 812, 1624},     {"2.25x1.25", 203, 457, 254, 457, 254},
        {"0.1x0.1", 203, 20, 20, 64, 64},       {"0.001x0.001", 203, 1, 1, 64, 64},
        {"0.0025x1", 203, 1, 203, 64, 203},     // 0.5075 rounds to 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " @" + std::to_string(c.dpi));
        const auto o = options_for(c.label, c.dpi);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->label_dots(), std::make_pair(c.w, c.h));
        EXPECT_EQ(o->render_request_size(), std::make_pair(c.rw, c.rh));
    }
}

TEST(ConvertOptions, RejectsBadAndUnprintableLabels) {
    struct Case { const char* label; std::uint32_t dpi; const char* message; };
    // The checks differ by how far the text gets: without an "x" there is no size at all, with one
    // the parts must be numbers, and then they must be positive. Size limits come last and apply
    // to dots, so the resolution matters: 50 inches at 600 dpi is 30000 dots, within the side
    // limit, but 30000 x 30000 is 900 million in all. For 1e30 the message shows a capped dot
    // count in place of the real 2.03e32.
    const Case cases[] = {
        {"abc", 203, "Label size must look like 4x6."},
        {"4x6x8", 203, "Label size must use numbers, for example 4x6."},
        {"0x6", 203, "Label size must be positive."},
        {"288x432", 203,
         "Label size 288x432 is too large to print: 58464 x 87696 dots at 203 dpi. Labels can be at most 32000 "
         "dots along each side and 100000000 dots in all."},
        {"1000x1000", 600,
         "Label size 1000x1000 is too large to print: 600000 x 600000 dots at 600 dpi. Labels can be at most "
         "32000 dots along each side and 100000000 dots in all."},
        {"50x50", 600,  // each side fits, the whole does not
         "Label size 50x50 is too large to print: 30000 x 30000 dots at 600 dpi. Labels can be at most 32000 "
         "dots along each side and 100000000 dots in all."},
        {"1e30x1", 203,
         "Label size 1000000000000000000000000000000x1 is too large to print: 1000000000000000000 x 203 dots at "
         "203 dpi. Labels can be at most 32000 dots along each side and 100000000 dots in all."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto o = options_for(c.label, c.dpi);
        ASSERT_FALSE(o);
        // The whole text is compared, so rewording a message or changing a limit it quotes means
        // updating the table.
        EXPECT_EQ(o.error().message(), c.message);
    }
    // The error for unreadable text also carries an underlying cause.
    EXPECT_NE(options_for("abc").error().cause(), nullptr);
    // The largest sizes that fit still pass.
    EXPECT_TRUE(options_for("4x53.33", 600));
    // 157 x 203 is 31871 dots, while 158 inches would give 32074 and pass the side limit of 32000.
    // Likewise 53.33 x 600 is 31998, and with 2400 dots across the total stays near 77 million.
    EXPECT_TRUE(options_for("157x3", 203));
}
