// The reader against our own encoder (every encoding, odd widths, random dots), against
// hand-written ZPL in the forms a printer takes and our encoder never writes, and against a
// table of broken graphic fields.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "sorvane/base64.hpp"
#include "sorvane/vprinter.hpp"
#include "sorvane/zpl.hpp"
#include "sorvane_test/label_png.hpp"
#include "sorvane_test/temp_dir.hpp"

using namespace sorvane_vprinter;

namespace {

sorvane_zpl::ConvertOptions options_with(const char* compression) {
    return sorvane_zpl::ConvertOptions::from_strings("4x6", 203, 130, "", "", false, 15, 4, compression, "", "").value();
}

// Rows of 'X' (black) and '.' (white) as the dots a label prints.
std::vector<std::string> rows_of(const DotBitmap& dots) {
    std::vector<std::string> rows;
    for (std::uint32_t y = 0; y < dots.height; ++y) {
        std::string row;
        for (std::uint32_t x = 0; x < dots.width; ++x) row += dots.black(x, y) ? 'X' : '.';
        rows.push_back(row);
    }
    return rows;
}

sorvane_core::Image image_of(const std::vector<std::string>& rows) {
    sorvane_core::Image img(static_cast<std::uint32_t>(rows[0].size()), static_cast<std::uint32_t>(rows.size()),
                           sorvane_zpl::PixelFormat::Gray8);
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x) img.row(y)[x] = rows[y][x] == 'X' ? 0 : 255;
    return img;
}

std::string crc_of(std::string_view text) {
    char crc[5];
    std::snprintf(crc, sizeof crc, "%04X", sorvane_zpl::crc16_xmodem(text));
    return crc;
}

std::string graphic_doc(const std::string& fields) { return "^XA^PW16^LL2^FO0,0^GFA," + fields + "^FS^XZ"; }

}  // namespace

TEST(DrawLabel, ReadsEveryEncodingOfOurEncoderDotForDot) {
    std::mt19937 random(7);
    for (const std::uint32_t width : {1u, 7u, 8u, 20u, 61u, 812u}) {
        for (const std::uint32_t height : {1u, 5u, 33u}) {
            std::vector<std::string> rows(height, std::string(width, '.'));
            // Runs, repeated rows, blank rows and full rows: every branch of the run-length form.
            for (std::uint32_t y = 0; y < height; ++y) {
                if (y % 5 == 1 && y > 0) rows[y] = rows[y - 1];
                else if (y % 5 == 2) rows[y] = std::string(width, 'X');
                else if (y % 5 != 3)
                    for (auto& c : rows[y]) c = random() % 3 == 0 ? 'X' : '.';
            }
            for (const char* compression : {"z64", "rle", "plain"}) {
                SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " " + compression);
                const auto doc = sorvane_zpl::image_to_zpl(image_of(rows), options_with(compression));
                ASSERT_TRUE(doc);
                const auto label = draw_label(*doc);
                ASSERT_TRUE(label) << label.error().message();
                EXPECT_EQ(rows_of(label->dots), rows);
                const std::string expected = compression == std::string("z64") ? "z64"
                                             : compression == std::string("plain") ? "hex"
                                                                                   : "rle";
                // A label of only hex digits reads as plain whatever it was meant as.
                if (expected == "rle" && label->encodings == std::vector<std::string>{"hex"}) continue;
                EXPECT_EQ(label->encodings, std::vector<std::string>{expected});
                EXPECT_EQ(label->copies, 1u);
                EXPECT_TRUE(label->not_drawn.empty());
            }
        }
    }
}

TEST(DrawLabel, FollowsThePrintersRulesBeyondWhatOurEncoderWrites) {
    struct Case {
        const char* name;
        std::string doc;
        std::vector<std::string> rows;
        std::vector<std::string> not_drawn;
        std::uint32_t copies;
    };
    const std::string b64 = sorvane_core::base64_encode(std::vector<std::uint8_t>{0xF0, 0x0F, 0x81, 0x18});
    const Case cases[] = {
        {"hex runs on from row to row", graphic_doc("4,4,2,F00F8118"),
         {"XXXX........XXXX", "X......X...XX..."}, {}, 1},
        {"count letters, '!' and ','", graphic_doc("4,4,2,HF!,"), {"XXXXXXXXXXXXXXXX", "................"}, {}, 1},
        {"a count across the row end", graphic_doc("4,4,2,LF00"), {"XXXXXXXXXXXXXXXX", "XXXXXXXX........"}, {}, 1},
        {"':' repeats the row above, lower-case hex", graphic_doc("4,4,2,a5a5:"), {"X.X..X.XX.X..X.X", "X.X..X.XX.X..X.X"}, {}, 1},
        {"B64 with its CRC", graphic_doc("4,4,2,:B64:" + b64 + ":" + crc_of(b64)),
         {"XXXX........XXXX", "X......X...XX..."}, {}, 1},
        {"B64 without its padding", graphic_doc("4,4,2,:B64:8A+BGA:" + crc_of("8A+BGA")),
         {"XXXX........XXXX", "X......X...XX..."}, {}, 1},
        {"B64 broken by spaces, without its padding", graphic_doc("4,4,2,:B64:8A+B\r\n G A:" + crc_of("8A+BGA")),
         {"XXXX........XXXX", "X......X...XX..."}, {}, 1},
        {"field origin and label home add up, clipped at the print width",
         "^XA^PW16^LL3^LH4,1^FO8,0^GFA,2,2,1,FF:^FS^XZ", {"................", "............XXXX", "............XXXX"}, {}, 1},
        {"text, barcodes and boxes listed once, ^PQ copies",
         "^XA^PW8^LL1^FO0,0^A0N,30,30^FDHi^FS^BCN,50^FD123^FS^FO0,0^A0N,20,20^FDx^FS^GB8,1,1^FS^PQ3,0,1,Y^XZ",
         {"........"}, {"^A0", "^BC", "^GB"}, 3},
        {"no ^PW or ^LL: the graphic's extent", "^XA^FO0,1^GFA,1,1,1,80^FS^XZ", {"........", "X......."}, {}, 1},
        {"changed delimiter", "^XA^PW8^LL1^GFA;1;1;1;C0^XZ", {"XX......"}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Prefixes prefixes = std::string(c.name) == "changed delimiter" ? Prefixes{'^', '~', ';'} : Prefixes{};
        const auto label = draw_label(c.doc, prefixes);
        ASSERT_TRUE(label) << label.error().message();
        EXPECT_EQ(rows_of(label->dots), c.rows);
        EXPECT_EQ(label->not_drawn, c.not_drawn);
        EXPECT_EQ(label->copies, c.copies);
    }
}

TEST(DrawLabel, RefusesBrokenGraphicFieldsWithOneClearMessage) {
    const std::string good = sorvane_core::base64_encode(std::vector<std::uint8_t>{0xF0, 0x0F, 0x81, 0x18});
    std::string z64;
    {
        const auto doc = sorvane_zpl::image_to_zpl(image_of({"XXXX........XXXX", "X......X...XX..."}), options_with("z64"));
        z64 = doc->substr(doc->find(":Z64:"));
        z64 = z64.substr(0, z64.find('\n'));
    }
    std::string flipped = z64;
    flipped[7] = flipped[7] == 'A' ? 'B' : 'A';
    const std::string z64_text = z64.substr(5, z64.size() - 10);
    struct Case {
        const char* name;
        std::string doc;
        std::string message;
    };
    const Case cases[] = {
        {"CRC does not match", graphic_doc("4,4,2," + flipped),
         "Graphic field CRC " + z64.substr(z64.size() - 4) + " does not match its data (" +
             crc_of(flipped.substr(5, flipped.size() - 10)) + ")."},
        {"no CRC", graphic_doc("4,4,2,:Z64:" + z64_text), "Graphic field data is not valid: no CRC after the base64 data."},
        {"Z64 inflates short", graphic_doc("6,6,2," + z64),
         "Graphic field data is short: 4 of 6 bytes."},
        {"Z64 inflates long", graphic_doc("2,2,2," + z64),
         "Graphic field counts disagree: the data inflates to more than the field's 2 bytes."},
        {"hex short", graphic_doc("4,4,2,F00F81"), "Graphic field data is short: 3 of 4 bytes."},
        {"hex long", graphic_doc("4,4,2,F00F811800"),
         "Graphic field counts disagree: the data holds more than the field's 4 bytes."},
        {"bytes not whole rows", graphic_doc("5,5,2,F00F811800"),
         "Graphic field counts disagree: the field's 5 bytes are not whole rows of 2."},
        {"row bytes zero", graphic_doc("4,4,0,F00F8118"),
         "Graphic field counts disagree: the field's byte count and row bytes must be whole numbers above 0."},
        {"B64 short", graphic_doc("6,6,2,:B64:" + good + ":" + crc_of(good)), "Graphic field data is short: 4 of 6 bytes."},
        {"':' first", graphic_doc("4,4,2,:F00F"), "Graphic field data is not valid: \":\" repeats a row before the first one."},
        {"':' mid-row", graphic_doc("4,4,2,F0:"), "Graphic field data is not valid: \":\" in the middle of a row."},
        {"stray character", graphic_doc("4,4,2,F0#F8118"),
         "Graphic field data is not valid: unexpected character 0x23 in the hexadecimal data."},
        {"a NUL in the data", graphic_doc(std::string("4,4,2,F00F\0" "8118", 15)),
         "Graphic field data is not valid: unexpected character 0x00 in the hexadecimal data."},
        {"binary graphic", "^XA^PW8^LL1^GFB,1,1,1,\x01^XZ",
         "Graphic field data is not valid: only ASCII graphic fields (^GFA) are drawn, not ^GFB."},
        {"huge ^PW", "^XA^PW99999^LL10^XZ",
         "Label too large: 99999 x 10 dots (at most 32000 a side and 100000000 in all)."},
        {"too many dots", "^XA^PW20000^LL20000^XZ",
         "Label too large: 20000 x 20000 dots (at most 32000 a side and 100000000 in all)."},
        {"huge graphic", graphic_doc("900000000,900000000,4000,,"),
         "Label too large: 32000 x 225000 dots (at most 32000 a side and 100000000 in all)."},
        {"nothing to size", "^XA^FDhello^FS^XZ", "Label has no size: no ^PW, ^LL or graphic field."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto label = draw_label(c.doc);
        ASSERT_FALSE(label);
        EXPECT_EQ(label.error().message(), c.message);
    }
}

TEST(EncodeLabelPng, WritesOneBitGreyWithTheResolution) {
    const auto label = draw_label(graphic_doc("4,4,2,F00F8118"));
    ASSERT_TRUE(label);
    const auto png = encode_label_png(label->dots, 300);
    ASSERT_TRUE(png) << png.error().message();
    sorvane_test::TempDir dir;
    std::ofstream(dir / "label.png", std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                             static_cast<std::streamsize>(png->size()));
    const auto read = sorvane_test::read_label_png(dir / "label.png");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->bit_depth, 1);
    EXPECT_EQ(read->color_type, 0);
    EXPECT_EQ(read->dpi, 300u);
    EXPECT_EQ(rows_of(label->dots), (std::vector<std::string>{"XXXX........XXXX", "X......X...XX..."}));
    ASSERT_EQ(read->label.rows(), 2u);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 16; ++x) EXPECT_EQ(read->label.black(x, y), label->dots.black(x, y));
    // pHYs: 11811 dots a metre both ways (300 dpi), unit metre.
    const std::string bytes(png->begin(), png->end());
    const auto phys = bytes.find("pHYs");
    ASSERT_NE(phys, std::string::npos);
    EXPECT_EQ(bytes.substr(phys + 4, 9), std::string("\x00\x00\x2e\x23\x00\x00\x2e\x23\x01", 9));
}
