// End to end: sample shipping labels through the filter and the job functions, decoded
// back to dots by an independent ZPL reader, and scanned by a real barcode reader.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "sorvane_test/barcode_reader.hpp"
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
