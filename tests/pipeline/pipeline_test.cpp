// End to end: sample shipping labels through the filter and the job functions, decoded
// back to dots by an independent ZPL reader, and scanned by a real barcode reader.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "sorvane_test/run_program.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane_test/zpl_decoder.hpp"
#include "sorvane/job.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path fixtures = SORVANE_FIXTURES_DIR;
const std::string filter_path = SORVANE_FILTER_PATH;

struct Barcode {
    std::string symbology;
    std::string bytes_hex;  // upper-case, space separated, as the reader prints them
    std::string rotation;
    friend bool operator<(const Barcode& a, const Barcode& b) {
        return std::tie(a.symbology, a.bytes_hex) < std::tie(b.symbology, b.bytes_hex);
    }
};

std::string hex_bytes(const std::string& data) {
    std::string out;
    char buf[4];
    for (unsigned char c : data) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        out += (out.empty() ? "" : " ") + std::string(buf);
    }
    return out;
}

// The barcodes a sample file carries, from labels.json.
std::set<Barcode> expected_barcodes(const std::string& file) {
    std::ifstream in(fixtures / "labels.json");
    const json index = json::parse(in);
    std::set<Barcode> out;
    for (const auto& entry : index.at("files")) {
        if (entry.at("file") != file) continue;
        for (const auto& code : entry.at("barcodes").at(0))
            out.insert({code.at("symbology").get<std::string>(), hex_bytes(code.at("data").get<std::string>()), ""});
    }
    return out;
}

// Writes the label as a greyscale PGM with a white quiet zone around it.
void write_pgm(const sorvane_test::DecodedLabel& label, std::uint32_t width, const fs::path& path) {
    const std::uint32_t margin = 40;
    const std::uint32_t w = width + 2 * margin, h = label.rows() + 2 * margin;
    std::string pixels(std::size_t(w) * h, '\xff');
    for (std::uint32_t y = 0; y < label.rows(); ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            if (label.black(x, y)) pixels[std::size_t(y + margin) * w + x + margin] = 0;
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << w << " " << h << "\n255\n" << pixels;
}

std::vector<Barcode> scan(const fs::path& image) {
    // Debian's reader (1.4.0) aborts on an assertion when it merges a barcode found again
    // at a smaller scale; reading at full scale only avoids that and loses nothing here.
    const auto run = sorvane_test::run_program({"/usr/bin/ZXingReader", "-noscale", image.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Barcode> found;
    std::istringstream lines(run.out);
    std::string line;
    Barcode current;
    const auto value = [](const std::string& l) {
        const auto colon = l.find(':');
        const auto start = l.find_first_not_of(' ', colon + 1);
        return start == std::string::npos ? std::string() : l.substr(start, l.find_last_not_of(' ') + 1 - start);
    };
    while (std::getline(lines, line)) {
        if (line.starts_with("Bytes:")) current.bytes_hex = value(line);
        else if (line.starts_with("Format:")) current.symbology = value(line);
        else if (line.starts_with("Rotation:")) {
            current.rotation = value(line);
            found.push_back(current);
            current = {};
        }
    }
    return found;
}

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
        write_pgm(*label, width, pgm);
        const auto found = scan(pgm);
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
    write_pgm(*label, 1200, work / "letter.pgm");
    // The label lies turned on the page and is printed at the page's scale, so its codes
    // read at a quarter turn; what matters is that they still read.
    std::set<std::string> formats;
    for (const auto& b : scan(work / "letter.pgm")) formats.insert(b.symbology);
    EXPECT_TRUE(formats.contains("QRCode"));
}
