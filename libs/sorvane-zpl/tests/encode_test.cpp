/*
 * Checks the ZPL writer from its smallest parts up to whole documents. Small pictures drawn as
 * text are encoded and compared with exact strings, which pins the header, the run-length rules
 * and the checksum. Larger generated images go through sorvane_test's decoder and are compared dot
 * by dot, so an encoding may change its text only if it still yields the same bitmap. The last
 * test compares bit packing with a plain rule, without any ZPL text.
 */
#include <gtest/gtest.h>

#include <random>

#include "sorvane_test/zpl_decoder.hpp"
#include "encode_internal.hpp"
#include "sorvane/zpl.hpp"

using namespace sorvane_zpl;

namespace {

// Speed comes before darkness here but after it in from_strings; both are std::uint8_t, so a swap
// would compile unnoticed. The 4x6 label does not set the document's size: the 20 x 4 sample still
// gives ^PW20 and ^LL4.
ConvertOptions options_with(const char* compression, std::uint8_t speed = 4, std::uint8_t darkness = 15) {
    return ConvertOptions::from_strings("4x6", 203, 130, "", "", false, darkness, speed, compression, "", "").value();
}

// Rows of 'X' (black) and '.' (white).
sorvane_core::Image picture(const std::vector<std::string>& rows) {
    // The first row sets the width, so there must be at least one row and no later row may be
    // shorter.
    sorvane_core::Image img(static_cast<std::uint32_t>(rows[0].size()), static_cast<std::uint32_t>(rows.size()),
                            PixelFormat::Gray8);
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x) img.row(y)[x] = rows[y][x] == 'X' ? 0 : 255;
    return img;
}

// The 20 x 4 sample: dots 0-7, the same again, none, dots 4-19.
sorvane_core::Image sample_20x4() {
    // Twenty dots take three bytes a row with four padding bits, so the rows pack to FF0000,
    // FF0000, 000000 and 0FFFF0, twelve bytes in all.
    return picture({"XXXXXXXX............", "XXXXXXXX............", "....................",
                    "....XXXXXXXXXXXXXXXX"});
}

// Returns the graphic data alone. The data can hold commas itself, as in "F0,", so the start is
// found by counting four commas from ^GFA: the one after the command and those after its three
// numbers. Both markers must be present, as a failed search is not handled.
std::string data_text(const std::string& doc) {
    const auto lines_end = doc.rfind("\n^XZ\n");
    std::size_t start = doc.find("^GFA,");
    for (int i = 0; i < 4; ++i) start = doc.find(',', start) + 1;
    return doc.substr(start, lines_end - start);
}

}  // namespace

TEST(HexAndRunLength, HelpersFollowZplCountLetters) {
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(hex_upper(bytes), "000FA5FF");

    struct Case { std::size_t run; const char* prefix; };
    // G to Y count 1 to 19 and g to z count 20 to 400 in twenties, and letters add up: 39 is g
    // (20) plus Y (19), 819 is zz (800) plus Y, and 1000 is zz plus p (200). The cases sit on both
    // sides of each change of letter.
    const Case cases[] = {{2, "H"},   {19, "Y"},  {20, "g"},   {21, "gG"}, {39, "gY"}, {40, "h"}, {399, "yY"},
                          {400, "z"}, {401, "zG"}, {420, "zg"}, {800, "zz"}, {819, "zzY"}, {1000, "zzp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        EXPECT_EQ(compress_repeated_characters(std::string(c.run, 'F')), std::string(c.prefix) + "F");
    }
    // A single character gets no count letter, since "GA" would be longer than "A".
    EXPECT_EQ(compress_repeated_characters("A"), "A");
    EXPECT_EQ(compress_repeated_characters("AABCCC0"), "HABIC0");
    EXPECT_EQ(compress_repeated_characters(""), "");
}

TEST(ImageToZpl, WritesTheElevenLineDocument) {
    // The data reads row by row: "HF," is FF with the rest blank, ":" repeats that row, "," is a
    // blank row, and "0JF0" is 0, four Fs and 0.
    const auto doc = image_to_zpl(sample_20x4(), options_with("rle"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc,
              "CT~~CD,~CC^~CT~\n^XA\n^CI27\n^JMA\n^PW20\n^LL4\n^LH0,0\n^PR4\n^MD15\n"
              "^FO0,0^GFA,12,12,3,HF,:,0JF0\n^XZ\n");
    EXPECT_EQ(data_text(image_to_zpl(sample_20x4(), options_with("plain")).value()), "FF0000FF00000000000FFFF0");
}

// Continuous and black-mark media carry the media-tracking command after the header's other
// settings; gap media (the default) carries none, so its documents stay the eleven lines.
TEST(ImageToZpl, MediaTrackingForContinuousAndMarkMedia) {
    struct Case { MediaSense::Value media; const char* line; };
    const Case cases[] = {{MediaSense::Gap, ""}, {MediaSense::Continuous, "^MNN\n"}, {MediaSense::Mark, "^MNM\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The medium is set directly on the options, so this test does not depend on how
        // MediaSense reads text.
        auto options = options_with("rle");
        options.media_sense = c.media;
        EXPECT_EQ(image_to_zpl(sample_20x4(), options).value(),
                  std::string("CT~~CD,~CC^~CT~\n^XA\n^CI27\n^JMA\n^PW20\n^LL4\n^LH0,0\n^PR4\n^MD15\n") + c.line +
                      "^FO0,0^GFA,12,12,3,HF,:,0JF0\n^XZ\n");
    }
}

// The filter repeats a job's documents back to back for copies, and relies on this line feed
// to keep one copy's ^XZ from running into the next copy's first line.
TEST(ImageToZpl, EveryDocumentEndsInALineFeed) {
    for (const char* compression : {"z64", "rle", "plain"}) {
        for (const auto media : {MediaSense::Gap, MediaSense::Continuous, MediaSense::Mark}) {
            SCOPED_TRACE(compression);
            auto options = options_with(compression);
            options.media_sense = media;
            // Covers an ordinary picture, an all-white 4x6 label at 203 dpi and a single black
            // dot, since each encoding ends its data differently for these.
            for (const auto& image : {sample_20x4(), sorvane_core::Image(812, 1218, PixelFormat::Gray8, 255),
                                      sorvane_core::Image(1, 1, PixelFormat::Gray8, 0)}) {
                EXPECT_TRUE(image_to_zpl(image, options).value().ends_with("^XZ\n"));
            }
        }
    }
}

TEST(ImageToZpl, RunLengthRows) {
    struct Case { const char* name; std::vector<std::string> rows; const char* data; };
    // The comma replaces whole zero bytes only: F000 becomes "F0,", not "F,", and the lone closing
    // zero of F0F0 stays written out. Nine black dots pack to FF80, giving "HF80".
    const Case cases[] = {
        // A full row needs no "," (a printer would read it as one more blank row).
        {"full row FFFF", {"XXXXXXXXXXXXXXXX"}, "JF"},
        {"F0F0 is re-padded to the full row", {"XXXX....XXXX...."}, "F0F0"},
        {"trailing zeros close the row", {"XXXX............"}, "F0,"},
        {"blank row after blank row repeats", {"................", "................"}, ",:"},
        {"identical rows repeat", {"XXXX............", "XXXX............", "X..............."}, "F0,:80,"},
        {"odd width pads the last byte", {"XXXXXXXXX"}, "HF80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(data_text(image_to_zpl(picture(c.rows), options_with("rle")).value()), c.data);
    }
    const auto blank = image_to_zpl(sorvane_core::Image(812, 1218, PixelFormat::Gray8, 255),
                                    options_with("rle")).value();
    // One comma for the first blank row and a colon for each of the other 1217 rows.
    EXPECT_EQ(data_text(blank), "," + std::string(1217, ':'));
}

TEST(ImageToZpl, SpeedAndDarknessAreLimited) {
    struct Case { std::uint8_t speed, darkness; const char* pr; const char* md; };
    // Speed is held to 1 to 14 and darkness to 0 to 30. The expected strings include the line
    // feed, because "^PR1" alone would also be found in "^PR14".
    const Case cases[] = {{0, 40, "^PR1\n", "^MD30\n"}, {20, 30, "^PR14\n", "^MD30\n"}, {14, 0, "^PR14\n", "^MD0\n"}};
    for (const auto& c : cases) {
        const auto doc = image_to_zpl(sample_20x4(), options_with("plain", c.speed, c.darkness)).value();
        EXPECT_NE(doc.find(c.pr), std::string::npos) << doc;
        EXPECT_NE(doc.find(c.md), std::string::npos) << doc;
    }
}

TEST(ImageToZpl, Z64CarriesAnXmodemCrcOfItsText) {
    // 0x31C3 is the standard check value of this CRC for the digits 1 to 9, so it tests the
    // function independently of the encoder.
    EXPECT_EQ(crc16_xmodem("123456789"), 0x31C3);
    const auto data = data_text(image_to_zpl(sample_20x4(), options_with("z64")).value());
    ASSERT_TRUE(data.starts_with(":Z64:"));
    // Ten characters are not Base64: ":Z64:" in front, and a colon with four hex digits behind.
    // The checksum covers the Base64 text, not the compressed bytes beneath it.
    const auto b64 = data.substr(5, data.size() - 10);
    // Room for four hex digits and the closing null.
    char crc[5];
    std::snprintf(crc, sizeof crc, "%04X", crc16_xmodem(b64));
    EXPECT_EQ(data.substr(data.size() - 5), std::string(":") + crc);
}

// Every encoding must give back exactly the bitmap it was given, read the way a printer reads it.
TEST(ImageToZpl, EveryEncodingDecodesToTheSameDots) {
    // The fixed seed gives the same images on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<sorvane_core::Image> images = {sample_20x4(), sorvane_core::Image(1, 1, PixelFormat::Gray8, 0),
                                               sorvane_core::Image(9, 3, PixelFormat::Gray8,
                                                                   0)};
    // Widths 8 and 64 fill their bytes exactly, while 13 and 203 leave three and five padding
    // bits.
    for (std::uint32_t w : {8u, 13u, 64u, 203u}) {
        sorvane_core::Image noisy(w, 37, PixelFormat::Gray8);
        // Blocks of runs and repeated rows, like a label with bars and text.
        for (std::uint32_t y = 0; y < noisy.height; ++y) {
            // About a third of the rows copy the one above, to exercise the repeat marker; the
            // first row has nothing to copy.
            const bool repeat = y > 0 && rng() % 3 == 0;
            // The != works as an exclusive or: stripes seven dots wide alternate black and white,
            // and about one dot in five is flipped.
            for (std::uint32_t x = 0; x < w; ++x)
                noisy.row(y)[x] = repeat ? noisy.row(y - 1)[x] : ((rng() % 5 == 0) != ((x / 7) % 2 == 0)) ? 0 : 255;
        }
        images.push_back(noisy);
    }
    for (const char* mode : {"z64", "rle", "plain"}) {
        for (const auto& img : images) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(img.width) + "x" + std::to_string(img.height));
            std::string why;
            const auto decoded = sorvane_test::decode_zpl_label(image_to_zpl(img, options_with(mode)).value(), &why);
            // Must stop the test on failure, as the lines below dereference the decoded label.
            ASSERT_TRUE(decoded) << why;
            EXPECT_EQ(decoded->print_width, img.width);
            EXPECT_EQ(decoded->label_length, img.height);
            ASSERT_EQ(decoded->rows(), img.height);
            // Runs past the image to the end of the last byte, so padding must decode as white;
            // the width test comes first and prevents a read beyond the row.
            for (std::uint32_t y = 0; y < img.height; ++y)
                for (std::uint32_t x = 0; x < decoded->bytes_per_row * 8; ++x)
                    ASSERT_EQ(decoded->black(x, y), x < img.width && img.row(y)[x] == 0) << x << "," << y;
        }
    }
}

TEST(PackBitmap, OnlyZeroDotsAreBlack) {
    // Every byte value in every position of a row, against the plain one-dot-at-a-time rule.
    sorvane_core::Image img(77, 256, PixelFormat::Gray8);
    // Values such as 1 and 2 are nearly black but must still pack as white: the packer tests for
    // zero, not for darkness.
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x) img.row(y)[x] = static_cast<std::uint8_t>((x * 131 + y * 7) % 256 == 0 ? 0 : (x + y) % 256);
    // A diagonal of zeros gives each row at least one black dot and, over 256 rows, visits all 77
    // columns.
    for (std::uint32_t y = 0; y < img.height; ++y) img.row(y)[y % img.width] = 0;
    const PackedBitmap packed = pack_bitmap(img);
    // 77 dots need ten bytes, with three bits left over.
    ASSERT_EQ(packed.row_bytes, 10u);
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < packed.row_bytes * 8; ++x) {
            // The leftmost dot is the highest bit: dot 0 is bit 7 of byte 0, and dot 9 is bit 6 of
            // byte 1.
            const bool bit = (packed.bytes[y * packed.row_bytes + x / 8] >> (7 - x % 8)) & 1;
            ASSERT_EQ(bit, x < img.width && img.row(y)[x] == 0) << x << "," << y;
        }
}
