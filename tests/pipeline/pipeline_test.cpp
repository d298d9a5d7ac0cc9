// End to end: sample shipping labels through the filter and the job functions, decoded
// back to dots by an independent ZPL reader, and scanned by a real barcode reader.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "sorvane_test/barcode_reader.hpp"
#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane_test/zpl_decoder.hpp"
#include "sorvane/job.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path fixtures = SORVANE_FIXTURES_DIR;
const std::string filter_path = SORVANE_FILTER_PATH;

using sorvane_test::Barcode;

std::set<Barcode> expected_barcodes(const std::string& file) { return sorvane_test::expected_barcodes(fixtures, file); }

// Decodes every document of a payload and checks size and barcodes page by page.
void expect_scannable_labels(const std::string& payload, std::uint32_t width, std::uint32_t height,
                             const std::set<Barcode>& expected, const fs::path& work, const std::string& encoding) {
    const auto docs = sorvane_test::split_documents(payload);
    ASSERT_FALSE(docs.empty());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        std::string why;
        const auto label = sorvane_test::decode_zpl_label(docs[i], &why);
        ASSERT_TRUE(label) << why;
        EXPECT_EQ(label->encoding, encoding);
        EXPECT_EQ(label->print_width, width);
        EXPECT_EQ(label->label_length, height);
        ASSERT_EQ(label->rows(), height);
        const fs::path pgm = work / ("page" + std::to_string(i) + ".pgm");
        sorvane_test::write_label_pgm(*label, width, pgm);
        const auto found = sorvane_test::scan_barcodes(pgm);
        std::set<Barcode> read;
        for (const auto& b : found) {
            read.insert(b);
            EXPECT_EQ(b.rotation, "0 deg") << b.symbology << " is not upright";
        }
        EXPECT_EQ(read.size(), expected.size());
        for (const auto& b : expected) EXPECT_TRUE(read.contains(b)) << b.symbology << " " << b.bytes_hex << " not read";
    }
}

// A label of width x height points drawn as a 3-point frame with a block in its top-left
// corner, its bottom-left corner at (x, y) on the page.
std::vector<sorvane_test::PdfRect> framed_label(double x, double y, double width, double height) {
    return {{x, y, width, 3}, {x, y + height - 3, width, 3}, {x, y, 3, height}, {x + width - 3, y, 3, height},
            {x + 20, y + height - 60, 40, 40}};
}

}  // namespace

TEST(Pipeline, ShippingLabelThroughTheFilterScansInEveryEncoding) {
    const auto expected = expected_barcodes("label_4x6.pdf");
    ASSERT_EQ(expected.size(), 4u);
    struct Case { const char* options; std::uint32_t width, height; const char* encoding; };
    const Case cases[] = {
        {"", 812, 1218, "z64"},
        {"svCompression=rle", 812, 1218, "hex"},
        {"svCompression=plain", 812, 1218, "hex"},
        {"svPrinterDpi=300", 1200, 1800, "z64"},
        {"svPrinterDpi=300 svCompression=rle", 1200, 1800, "hex"},
        {"svPrinterDpi=300 svCompression=plain", 1200, 1800, "hex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        sorvane_test::TempDir tmp, work;
        sorvane_test::RunOptions options;
        options.env["TMPDIR"] = tmp.path().string();
        const auto r = sorvane_test::run_program(
            {filter_path, "1", "user", "title", "1", c.options, (fixtures / "label_4x6.pdf").string()}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(tmp.path()));
        // Exactly the eleven-line form.
        const auto docs = sorvane_test::split_documents(r.out);
        ASSERT_EQ(docs.size(), 1u);
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 11);
        expect_scannable_labels(r.out, c.width, c.height, expected, work.path(), c.encoding);
    }
}

TEST(Pipeline, LandscapeGifIsTurnedUpright) {
    sorvane_test::TempDir work;
    const auto job = sorvane_job::prepare_image_print_job(fixtures / "carrier_landscape.gif", {});
    ASSERT_TRUE(job) << job.error().message();
    expect_scannable_labels(job->zpl, 812, 1218, expected_barcodes("carrier_landscape.gif"), work.path(), "z64");
}

TEST(Pipeline, LetterPageLabelScansAtItsPrintedScale) {
    sorvane_test::TempDir work;
    sorvane_job::PrintConfig config;
    config.dpi = 300;
    const auto job = sorvane_job::prepare_pdf_print_job(fixtures / "letter_top_label.pdf", {sorvane_job::PageSelection::All{}}, config);
    ASSERT_TRUE(job) << job.error().message();
    const auto docs = sorvane_test::split_documents(job->zpl);
    ASSERT_EQ(docs.size(), 1u);
    const auto label = sorvane_test::decode_zpl_label(docs[0]);
    ASSERT_TRUE(label);
    sorvane_test::write_label_pgm(*label, 1200, work / "letter.pgm");
    // The label lies turned on the page and is printed at the page's scale, so its codes
    // read at a quarter turn; what matters is that they still read.
    std::set<std::string> formats;
    for (const auto& b : sorvane_test::scan_barcodes(work / "letter.pgm")) formats.insert(b.symbology);
    EXPECT_TRUE(formats.contains("QRCode"));
}

// svFit=actual through the filter program: the label on a larger page comes out at its real
// size (4 x 6 inches give 812 x 1218 dots at 203 dpi, 1200 x 1800 at 300), centred, and its
// codes scan; a page of the label's own size prints exactly as "contain" prints it. The
// sample labels keep 1.4 points of white inside their 4 x 6 inch edge (their 4x6 page prints
// 804 x 1210 dots of ink at 203 dpi), so their ink is 8 dots (12 at 300 dpi) short of the
// label's size and centred: the label itself is 4 inches wide.
TEST(Pipeline, ActualSizeLabelsPrintAtTheirRealSize) {
    sorvane_test::TempDir pages;
    const auto write = [&](const char* name, sorvane_test::PdfPage page) {
        const fs::path path = pages / name;
        sorvane_test::write_file(path, sorvane_test::make_pdf({page}));
        return path;
    };
    // Letter turned landscape with an upright 4x6 label in its left half; A4 with a 6x4
    // label in its top half; letter with 8 x 10 inches of content; a blank letter page.
    const fs::path landscape = write("landscape.pdf", {792, 612, 0, framed_label(54, 90, 288, 432)});
    const fs::path a4 = write("a4.pdf", {595, 842, 0, framed_label(81.5, 494, 432, 288)});
    const fs::path large = write("large.pdf", {612, 792, 0, framed_label(18, 36, 576, 720)});
    const fs::path blank = write("blank.pdf", {612, 792, 0, {}});

    struct Case {
        const char* name;
        fs::path pdf;
        const char* dpi;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> content;  // dots, within 2
        const char* barcodes;  // the sample whose codes must scan, or ""
        bool same_as_contain;
        bool blank = false;
    };
    const Case cases[] = {
        {"letter, label in the top half, 203 dpi", fixtures / "letter_top_label.pdf", "203", std::pair{804u, 1210u},
         "letter_top_label.pdf", false},
        {"letter, label in the top half, 300 dpi", fixtures / "letter_top_label.pdf", "300", std::pair{1188u, 1788u},
         "letter_top_label.pdf", false},
        {"landscape letter, label in the left half", landscape, "203", std::pair{812u, 1218u}, "", false},
        {"A4, turned label in the top half", a4, "300", std::pair{1200u, 1800u}, "", false},
        {"4x6 page", fixtures / "label_4x6.pdf", "203", std::nullopt, "label_4x6.pdf", true},
        {"4x6 page at 300 dpi", fixtures / "label_4x6.pdf", "300", std::nullopt, "label_4x6.pdf", true},
        // 8 x 10 inches shrink by 812 / 1624, as contain shrinks.
        {"content larger than the label", large, "203", std::pair{812u, 1015u}, "", false},
        {"blank page", blank, "203", std::nullopt, "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto filter = [&](const std::string& options) {
            sorvane_test::TempDir tmp;
            sorvane_test::RunOptions run;
            run.env["TMPDIR"] = tmp.path().string();
            const auto r = sorvane_test::run_program({filter_path, "1", "user", "title", "1", options, c.pdf.string()}, run);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(fs::is_empty(tmp.path()));
            return r.out;
        };
        const std::string dpi = std::string("svPrinterDpi=") + c.dpi;
        const std::string zpl = filter("svFit=actual " + dpi);
        const auto docs = sorvane_test::split_documents(zpl);
        ASSERT_EQ(docs.size(), 1u);
        std::string why;
        const auto label = sorvane_test::decode_zpl_label(docs[0], &why);
        ASSERT_TRUE(label) << why;
        const std::uint32_t lw = std::string(c.dpi) == "300" ? 1200 : 812;
        const std::uint32_t lh = std::string(c.dpi) == "300" ? 1800 : 1218;
        ASSERT_EQ(label->print_width, lw);
        ASSERT_EQ(label->rows(), lh);

        if (c.same_as_contain) {
            EXPECT_EQ(zpl, filter("svFit=contain " + dpi));
        }
        const auto extent = sorvane_test::ink_extent(*label);
        if (c.blank) {
            EXPECT_FALSE(extent) << "a blank page prints nothing";
        }
        if (c.content) {
            ASSERT_TRUE(extent);
            EXPECT_NEAR(double(extent->width()), double(c.content->first), 2.0);
            EXPECT_NEAR(double(extent->height()), double(c.content->second), 2.0);
            // Centred: the margins on opposite sides differ by at most a dot or two.
            EXPECT_NEAR(double(extent->left), double(lw - 1 - extent->right), 2.0);
            EXPECT_NEAR(double(extent->top), double(lh - 1 - extent->bottom), 2.0);
        }
        if (*c.barcodes) {
            sorvane_test::TempDir work;
            EXPECT_EQ(sorvane_test::scan_label(*label, lw, work.path()), expected_barcodes(c.barcodes));
        }
    }
}
