/*
 * Checks how a PDF or an image becomes ZPL documents, from page selection and label settings
 * through to the printed dots. Small PDFs and images are written into temporary directories or
 * taken from fixtures, run through the job, stream or preview functions, and the resulting ZPL is
 * decoded back into bitmaps that can be measured. The whole job serves as the reference for the
 * other two routes: a stream's documents, joined, must equal its payload, and a preview must match
 * it dot for dot. Error cases compare the full message, and so also pin down which check comes
 * first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane_test/zpl_decoder.hpp"
#include "sorvane/job.hpp"

using namespace sorvane_job;
namespace fs = std::filesystem;
using sorvane_test::PdfPage;

namespace {

const fs::path fixtures = SORVANE_FIXTURES_DIR;

PageSelection all() { return {PageSelection::All{}}; }
// Page numbers count from 1 here, so 0 is an error; the page index taken by prepare_label_preview
// counts from 0.
PageSelection current(std::uint64_t n) { return {PageSelection::Current{n}}; }
PageSelection range(const char* text) { return {PageSelection::Range{text}}; }

// Three 4x6 pages, each marked by a square at a different height, so their order shows.
class ThreePages : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<PdfPage> pages;
        // PDF heights run up from the bottom of the page, so the tops at 420, 300 and 180 points
        // lie 12, 132 and 252 points below the top edge: a later page has a lower marker. The
        // second square sits in the bottom right corner of each page, at the same place on all
        // three.
        for (int i = 0; i < 3; ++i) pages.push_back({288, 432, 0, {{20, 400.0 - 120 * i, 40, 20}, {268, 0, 20, 20}}});
        sorvane_test::write_file(pdf_, sorvane_test::make_pdf(pages));
    }
    // Row of the first black dot in the left part of the label: tells the pages apart.
    static std::uint32_t marker_row(const sorvane_test::DecodedLabel& label) {
        // Looking at the first 300 columns leaves out the corner square, which starts at 268 of
        // 288 points across. A page without its marker therefore gives UINT32_MAX rather than the
        // row of the corner square.
        for (std::uint32_t y = 0; y < label.rows(); ++y)
            for (std::uint32_t x = 0; x < 300; ++x)
                if (label.black(x, y)) return y;
        return UINT32_MAX;
    }
    // dir_ must stay declared before pdf_, because members are initialised in declaration order
    // and pdf_ builds its path from dir_.
    sorvane_test::TempDir dir_;
    fs::path pdf_ = dir_ / "three.pdf";
};

// Decodes a whole payload and reports a decoding problem as a test failure. ASSERT macros need a
// function returning void, so EXPECT is used and the labels are returned even after a failure;
// callers check the size before they index.
std::vector<sorvane_test::DecodedLabel> decode_all(const std::string& payload) {
    std::string why;
    auto labels = sorvane_test::decode_zpl_payload(payload, &why);
    EXPECT_TRUE(why.empty()) << why;
    return labels;
}

}  // namespace

TEST_F(ThreePages, AllPagesGiveOneDocumentEachWithABlankLineBetween) {
    const auto job = prepare_pdf_print_job(pdf_, all(), PrintConfig{});
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->printed_pages, 3u);
    EXPECT_EQ(job->page_count, 3u);
    EXPECT_EQ(job->backend, "macOS PDFKit");
    const auto docs = sorvane_test::split_documents(job->zpl);
    ASSERT_EQ(docs.size(), 3u);
    // Each document ends in a line feed, and one more line feed separates it from the next.
    EXPECT_EQ(job->zpl, docs[0] + docs[1] + docs[2] + "\n");
    // The pieces are cut right after a document's last command, so the line feed that ends one
    // document and the one that separates it from the next both open the following piece. That is
    // why docs[0] starts without any, and why the sum above needs one more line feed at its end.
    EXPECT_TRUE(docs[1].starts_with("\n\nCT~~CD,~CC^~CT~\n"));
    EXPECT_TRUE(docs[2].starts_with("\n\nCT~~CD,~CC^~CT~\n"));
    EXPECT_TRUE(docs[0].starts_with("CT~~CD,~CC^~CT~\n^XA\n"));
    const auto labels = decode_all(job->zpl);
    ASSERT_EQ(labels.size(), 3u);
    for (const auto& l : labels) {
        // 4 inches at 203 dots per inch are 812 dots, and 6 inches are 1218.
        EXPECT_EQ(l.print_width, 812u);
        EXPECT_EQ(l.rows(), 1218u);
        EXPECT_EQ(l.encoding, "z64");
    }
    EXPECT_LT(marker_row(labels[0]), marker_row(labels[1]));
    EXPECT_LT(marker_row(labels[1]), marker_row(labels[2]));
}

TEST_F(ThreePages, SelectionsChooseAndOrderPages) {
    // The full job supplies the reference rows. The range "3,1" must print page 3 first, so label
    // 0 is compared with all_pages[2] and label 1 with all_pages[0]; sorting the selection would
    // swap them.
    const auto all_pages = decode_all(prepare_pdf_print_job(pdf_, all(), PrintConfig{})->zpl);
    const auto job = prepare_pdf_print_job(pdf_, range("3,1"), PrintConfig{});
    ASSERT_TRUE(job);
    EXPECT_EQ(job->printed_pages, 2u);
    // page_count stays the size of the document, while printed_pages counts the selection.
    EXPECT_EQ(job->page_count, 3u);
    const auto labels = decode_all(job->zpl);
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(marker_row(labels[0]), marker_row(all_pages[2]));
    EXPECT_EQ(marker_row(labels[1]), marker_row(all_pages[0]));
    EXPECT_EQ(prepare_pdf_print_job(pdf_, current(2), PrintConfig{})->printed_pages, 1u);
}

TEST_F(ThreePages, FailuresComeInTheirOrder) {
    // Combining this label with another mistake shows which check runs first: the missing file is
    // reported before the label, and so is page 9 of a three-page document. The label message
    // appears once file and pages are in order.
    PrintConfig bad_label;
    bad_label.label = "abc";
    struct Case { const char* name; fs::path path; PageSelection selection; PrintConfig config; std::string message; };
    const Case cases[] = {
        {"current 0", pdf_, current(0), {}, "Page 0 is outside this PDF."},
        {"current past the end", pdf_, current(4), {}, "Page 4 is outside this PDF."},
        {"bad range", pdf_, range("2-1"), {}, "Page range start must be before the end."},
        {"label checked after the pages", pdf_, range("9"), bad_label, "Page 9 is outside this PDF."},
        {"bad label", pdf_, all(), bad_label, "Label size must look like 4x6."},
        {"missing file", dir_ / "gone.pdf", all(), bad_label, "This file does not exist: " + (dir_ / "gone.pdf").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto job = prepare_pdf_print_job(c.path, c.selection, c.config);
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error().message(), c.message);
    }
}

TEST_F(ThreePages, StreamOpensWithTheJobsChecksInTheirOrder) {
    PrintConfig bad_label;
    bad_label.label = "abc";
    struct Case { const char* name; fs::path path; PageSelection selection; PrintConfig config; };
    const Case cases[] = {
        {"current past the end", pdf_, current(4), {}},
        {"label checked after the pages", pdf_, range("9"), bad_label},
        {"bad label", pdf_, all(), bad_label},
        {"missing file", dir_ / "gone.pdf", all(), bad_label},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stream = PdfLabelStream::open(c.path, c.selection, c.config);
        ASSERT_FALSE(stream);
        // The expected text comes from the job itself, so the stream and the job cannot drift
        // apart in wording or in the order of their checks.
        EXPECT_EQ(stream.error().message(), prepare_pdf_print_job(c.path, c.selection, c.config).error().message());
    }
}

// The stream's documents are the job's, one by one, in the selection's order; buffers kept
// from page to page must not leak one page into the next, even when pages differ in size.
TEST(PdfLabelStream, DocumentsAreTheJobsPayloadOneByOne) {
    const auto pdf = fixtures / "mixed_pages.pdf";
    PrintConfig small_photo;
    // This label differs from the defaults in size, compression and dithering, so the comparison
    // with the job covers a second path through the conversion.
    small_photo.label = "2.25x1.25";
    small_photo.compression = "rle";
    small_photo.dither = "photo";
    struct Case { const char* name; PageSelection selection; PrintConfig config; std::uint64_t printed; };
    const Case cases[] = {
        {"all, defaults", all(), {}, 5},
        {"all, small photo label", all(), small_photo, 5},
        {"backwards", range("5,3,1"), {}, 3},
    };
    // The job converts one page after the other; the stream overlaps them as the filter does,
    // or makes two at once as the printer application does.
    for (const auto& c : cases) for (const bool paired : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (paired ? ", two at once" : ", rendered ahead"));
        auto stream = PdfLabelStream::open(pdf, c.selection, c.config);
        ASSERT_TRUE(stream) << stream.error().message();
        // Exactly one of the two modes is on in each run, and it is set before the first call to
        // next().
        stream->overlap_pages(!paired);
        stream->pair_pages(paired);
        EXPECT_EQ(stream->page_count(), 5u);
        EXPECT_EQ(stream->printed_pages(), c.printed);
        std::string joined;
        std::uint64_t made = 0;
        // A failing page ends the test through the ASSERT inside the loop. Without that the loop
        // would not finish, since a failed page is not skipped and done() would stay false.
        while (!stream->done()) {
            const auto document = stream->next();
            ASSERT_TRUE(document) << document.error().message();
            EXPECT_TRUE(document->starts_with("CT~~CD,~CC^~CT~\n^XA\n"));
            EXPECT_TRUE(document->ends_with("\n^XZ\n"));
            // The separator goes in front of each document but the first, which gives the job's
            // layout: a blank line between documents and none after the last. The same expression
            // counts the documents.
            if (made++ > 0) joined += '\n';
            joined += *document;
        }
        EXPECT_EQ(made, c.printed);
        const auto job = prepare_pdf_print_job(pdf, c.selection, c.config);
        ASSERT_TRUE(job) << job.error().message();
        EXPECT_EQ(joined, job->zpl);
    }
    // Pages left out once the count is known: the rest keep their order and their documents.
    struct Kept { const char* name; PageSelection selection; std::function<bool(std::uint64_t)> keep; const char* same_as; };
    // The index given to keep is the page's place in the document, counted from 0, not its place
    // in the selection. With "5,3,1", refusing index 2 drops page 3 and leaves "5,1"; a place in
    // the selection would have dropped page 1 and left "5,3".
    const Kept kept[] = {
        {"every other page", all(), [](std::uint64_t index) { return index % 2 == 0; }, "1,3,5"},
        {"backwards, the middle left out", range("5,3,1"), [](std::uint64_t index) { return index != 2; }, "5,1"},
        {"all kept", range("2-3"), [](std::uint64_t) { return true; }, "2-3"},
    };
    for (const auto& c : kept) {
        SCOPED_TRACE(c.name);
        auto stream = PdfLabelStream::open(pdf, c.selection, {});
        ASSERT_TRUE(stream) << stream.error().message();
        // The filter is applied before the first next(), and printed_pages() must already reflect
        // it below.
        stream->keep_pages(c.keep);
        const auto job = prepare_pdf_print_job(pdf, range(c.same_as), {});
        ASSERT_TRUE(job) << job.error().message();
        EXPECT_EQ(stream->printed_pages(), job->printed_pages);
        std::string joined;
        while (!stream->done()) {
            const auto document = stream->next();
            ASSERT_TRUE(document) << document.error().message();
            joined += (joined.empty() ? "" : "\n") + std::string(*document);
        }
        EXPECT_EQ(joined, job->zpl);
    }
    auto none = PdfLabelStream::open(pdf, all(), {});
    ASSERT_TRUE(none);
    // With no page kept, the stream has to be done at once, without a call to next().
    none->keep_pages([](std::uint64_t) { return false; });
    EXPECT_EQ(none->printed_pages(), 0u);
    EXPECT_TRUE(none->done());

    // The filter's recorded output for this document is the job's payload with the defaults.
    EXPECT_EQ(prepare_pdf_print_job(pdf, all(), {})->zpl, sorvane_test::read_file(fixtures / "mixed_pages.default.zpl"));
}

// From the second label on, a stream converting on a second thread renders the page after
// the one it converts. A page that cannot be rendered still fails in its turn: after the
// labels of the pages before it, each the one that page gives alone.
TEST(PdfLabelStream, APageThatFailsComesAfterTheLabelsBeforeIt) {
    const sorvane_test::TempDir dir;
    std::vector<PdfPage> pages;
    // Each page has its square 30 points further right, at 20, 50, 80 and 110, so two pages
    // delivered in the wrong order cannot compare equal.
    for (int i = 0; i < 4; ++i) pages.push_back({288, 432, 0, {{20.0 + 30 * i, 40, 60, 60}}});
    const auto whole = dir / "whole.pdf";
    sorvane_test::write_file(whole, sorvane_test::make_pdf(pages));
    // Rendered alone (2 pages) and rendered during the page before's conversion (3 and 4).
    for (const std::uint64_t count : {2u, 3u, 4u}) {
        SCOPED_TRACE(std::to_string(count) + " pages");
        // The page tree names the last page by an object the file does not hold.
        std::string bytes = sorvane_test::make_pdf({pages.begin(), pages.begin() + count});
        // Page n is object 2n + 1 in these files, so with 3 pages the last one is " 7 0 R ". The
        // spaces around it keep the search from matching the tail of a longer number such as 17,
        // and starting at "/Kids [" limits it to the page list and what follows.
        const std::string kid = " " + std::to_string(2 * count + 1) + " 0 R ";
        const auto at = bytes.find(kid, bytes.find("/Kids ["));
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, kid.size(), " 99 0 R ");
        const auto broken = dir / "broken.pdf";
        sorvane_test::write_file(broken, bytes);

        for (const bool paired : {false, true}) {
            SCOPED_TRACE(paired ? "two at once" : "rendered ahead");
            auto stream = PdfLabelStream::open(broken, all(), {});
            ASSERT_TRUE(stream) << stream.error().message();
            stream->overlap_pages(true);
            stream->pair_pages(paired);
            for (std::uint64_t page = 1; page < count; ++page) {
                const auto document = stream->next();
                ASSERT_TRUE(document) << document.error().message();
                // The expected label comes from the intact file, printed one page at a time, so
                // neither the broken last page nor overlapping work can influence it.
                EXPECT_EQ(*document, prepare_pdf_print_job(whole, current(page), {})->zpl) << "page " << page;
            }
            const std::string failure = "Poppler could not create a thumbnail for page " + std::to_string(count) + ".";
            // With 3 pages, labels 1 and 2 have been handed out by now and this third call is the
            // first that may fail, even if the bad page was rendered earlier.
            const auto failed = stream->next();
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().message(), failure);
            // Asked again, the page fails again rather than being skipped.
            const auto again = stream->next();
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().message(), failure);
        }
    }
}

// A job made from a copy of the user's document (the filter's spool file, the host's payload)
// names the user's file where a PDF error names the file; other errors stay as they are.
TEST(PrintJobError, ForFileRenamesOnlyAPdfErrorsFile) {
    sorvane_test::TempDir dir;
    const auto copy = dir / "sorvane-filter-AbC123.pdf";
    sorvane_test::write_file(copy, "%PDF-1.7\nnot really\n");
    // The copy has a PDF header but no document behind it, so opening fails and the error carries
    // the copy's path, which for_file then replaces.
    const auto job = prepare_pdf_print_job(copy, all(), {});
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().for_file("invoice.pdf").message(), "Poppler could not open this PDF: invoice.pdf");

    using sorvane_pdf::PdfError;
    struct Case { const char* name; PrintJobError error; std::string message; };
    // The first two errors hold a path that must change. The page error is also a PDF error but
    // names just a page, so its text stays; the empty selection is no PDF error at all.
    const Case cases[] = {
        {"PDF not opened", PrintJobError(PrintJobError::Pdf{PdfError(PdfError::OpenFailed{"/tmp/x.pdf"})}),
         "Poppler could not open this PDF: invoice.pdf"},
        {"PDF missing", PrintJobError(PrintJobError::Pdf{PdfError(PdfError::MissingPath{"/tmp/x.pdf"})}),
         "This file does not exist: invoice.pdf"},
        {"a page's error", PrintJobError(PrintJobError::Pdf{PdfError(PdfError::PreviewUnavailable{3})}),
         "Poppler could not create a thumbnail for page 3."},
        {"no pages chosen", PrintJobError(PrintJobError::EmptyPageSelection{}), "Choose at least one page to print."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.for_file("invoice.pdf").message(), c.message);
    }
}

TEST(PreparePdfPrintJob, EmptyDocument) {
    sorvane_test::TempDir dir;
    const auto pdf = dir / "empty.pdf";
    sorvane_test::write_file(pdf, sorvane_test::make_pdf({}));
    // Makes sure that the file opens and really has zero pages, so the messages below come from
    // the page selection and not from a failed open.
    const auto info = sorvane_pdf::inspect_pdf(pdf);
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_EQ(info->page_count, 0u);
    EXPECT_EQ(prepare_pdf_print_job(pdf, all(), {}).error().message(), "Choose at least one page to print.");
    // Choosing all of nothing gives an empty selection, while asking for page 1 by number gets a
    // message about the document.
    EXPECT_EQ(prepare_pdf_print_job(pdf, range("1"), {}).error().message(), "This PDF has no pages.");
    EXPECT_EQ(prepare_label_preview(pdf, 0, {}).error().message(), "Choose at least one page to print.");
}

TEST(PreparePdfPrintJob, ConfigurationLimits) {
    sorvane_test::TempDir dir;
    const auto pdf = dir / "one.pdf";
    sorvane_test::write_file(pdf, sorvane_test::make_pdf({{288, 432, 0, {{10, 10, 100, 100}}}}));
    struct Case { std::uint8_t darkness, speed; std::uint32_t dpi; const char* md; const char* pr; std::uint32_t width; };
    // Values out of range are pulled to the nearest limit: darkness 99 becomes 30, speed 1 becomes
    // 2 and speed 9 becomes 6. A resolution of 250 gives the width for 203 dpi, 4 x 203 = 812
    // dots. The last row is within the limits and passes unchanged.
    const Case cases[] = {
        {99, 1, 250, "^MD30\n", "^PR2\n", 812},
        {0, 9, 300, "^MD0\n", "^PR6\n", 1200},
        {15, 4, 600, "^MD15\n", "^PR4\n", 2400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dpi);
        PrintConfig config;
        config.darkness = c.darkness;
        config.speed = c.speed;
        config.dpi = c.dpi;
        const auto job = prepare_pdf_print_job(pdf, all(), config);
        ASSERT_TRUE(job);
        // The line feed in the searched text ends the number, so a longer value with the same
        // first digits does not match.
        EXPECT_NE(job->zpl.find(c.md), std::string::npos);
        EXPECT_NE(job->zpl.find(c.pr), std::string::npos);
        EXPECT_NE(job->zpl.find("^PW" + std::to_string(c.width) + "\n"), std::string::npos);
    }
}

TEST(PreparePdfPrintJob, SmallLabelPageFillsItsLabel) {
    sorvane_test::TempDir dir;
    const auto pdf = dir / "small.pdf";
    // A 2.25x1.25 inch page framed by a 4-point black border.
    sorvane_test::write_file(pdf, sorvane_test::make_pdf({{162, 90, 0, {{0, 0, 162, 4}, {0, 86, 162, 4}, {0, 0, 4, 90}, {158, 0, 4, 90}}}}));
    PrintConfig config;
    config.label = "2.25x1.25";
    config.compression = "rle";
    const auto job = prepare_pdf_print_job(pdf, all(), config);
    ASSERT_TRUE(job) << job.error().message();
    const auto labels = decode_all(job->zpl);
    ASSERT_EQ(labels.size(), 1u);
    const auto& l = labels[0];
    // 2.25 x 203 is 456.75 and 1.25 x 203 is 253.75; both round up, to 457 and 254 dots.
    ASSERT_EQ(l.print_width, 457u);
    ASSERT_EQ(l.rows(), 254u);
    // These are the middles of the left, right, top and bottom edges. Black on the outermost dots
    // means the page reaches all four sides; the white centre below rules out a label that is
    // simply black.
    for (auto [x, y] : {std::pair{0u, 127u}, {456u, 127u}, {228u, 0u}, {228u, 253u}}) EXPECT_TRUE(l.black(x, y)) << x << "," << y;
    EXPECT_FALSE(l.black(228, 127));
}

TEST(PreparePdfPrintJob, LetterPageLabelComesOutCentred) {
    const auto job = prepare_pdf_print_job(fixtures / "letter_top_label.pdf", all(), PrintConfig{});
    ASSERT_TRUE(job) << job.error().message();
    const auto labels = decode_all(job->zpl);
    ASSERT_EQ(labels.size(), 1u);
    const auto& l = labels[0];
    // Starting values are reversed, so a label without any black dot leaves left above right and
    // fails the ASSERT_LT below instead of passing as centred.
    std::uint32_t left = UINT32_MAX, right = 0, top = UINT32_MAX, bottom = 0;
    for (std::uint32_t y = 0; y < l.rows(); ++y)
        for (std::uint32_t x = 0; x < l.print_width; ++x)
            if (l.black(x, y)) left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    ASSERT_LT(left, right);
    // Compares the white margins on opposite sides: with left at 40, right should be near 771,
    // since 811 is the last column. Two dots of difference are allowed.
    EXPECT_NEAR(double(left), double(811 - right), 2.0);
    EXPECT_NEAR(double(top), double(1217 - bottom), 2.0);
}

TEST(PreparePdfPrintJob, UnprintableLabelSizeIsRefusedBeforeRendering) {
    PrintConfig config;
    config.label = "1000x1000";
    const auto job = prepare_pdf_print_job(fixtures / "label_4x6.pdf", all(), config);
    ASSERT_FALSE(job);
    // 1000 inches x 203 dots are 203000 a side. Only the start of the message is fixed here.
    EXPECT_TRUE(job.error().message().starts_with("Label size 1000x1000 is too large to print: 203000 x 203000 dots"))
        << job.error().message();
}

TEST_F(ThreePages, PreviewShowsTheLabelBitmap) {
    const auto preview = prepare_label_preview(pdf_, 10, PrintConfig{});
    ASSERT_TRUE(preview) << preview.error().message();
    // The requested index 10 is past the end and is brought down to the last page, index 2,
    // instead of failing.
    EXPECT_EQ(preview->page_index, 2u);
    EXPECT_EQ(preview->page_count, 3u);
    EXPECT_EQ(preview->backend, "macOS PDFKit");
    EXPECT_EQ(std::make_pair(preview->width, preview->height), std::make_pair(812u, 1218u));
    const auto decoded = sorvane_zpl::decode_image(preview->png, sorvane_zpl::ImageFormat::Png);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->format, sorvane_core::PixelFormat::Gray8);
    EXPECT_EQ(std::make_pair(decoded->width, decoded->height), std::make_pair(812u, 1218u));

    const auto upper = dir_ / "label.PDF";
    fs::copy_file(pdf_, upper);
    // The extension decides how a file is read, and upper case must count as PDF too.
    EXPECT_EQ(prepare_label_preview(upper, 0, PrintConfig{}).value().backend, "macOS PDFKit");

    // A PDF under another name is read as an image and fails with the decoder's message.
    const auto bin = dir_ / "label.bin";
    fs::copy_file(pdf_, bin);
    const auto as_image = prepare_label_preview(bin, 0, PrintConfig{});
    ASSERT_FALSE(as_image);
    EXPECT_EQ(as_image.error().message(), sorvane_zpl::open_image(bin).error().message());

    PrintConfig bad;
    bad.label = "4";
    // The preview checks the label before it looks at the file, so a missing file with a bad label
    // reports the label. The print job does it the other way round.
    EXPECT_EQ(prepare_label_preview(dir_ / "missing.pdf", 0, bad).error().message(), "Label size must look like 4x6.");
}

TEST(PrepareImagePrintJob, OneDocumentFromAnImage) {
    sorvane_test::TempDir dir;
    sorvane_core::Image img(300, 200, sorvane_core::PixelFormat::Gray8, 255);
    // Black columns alternate with white ones in rows 50 to 149, on a white image.
    for (std::uint32_t y = 50; y < 150; ++y)
        for (std::uint32_t x = 0; x < 300; x += 2) img.row(y)[x] = 0;
    const auto png = dir / "bars.png";
    {
        const auto bytes = sorvane_zpl::encode_png_gray(img).value();
        sorvane_test::write_file(png, std::string(bytes.begin(), bytes.end()));
    }
    const auto job = prepare_image_print_job(png, PrintConfig{});
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->backend, "image");
    EXPECT_EQ(job->printed_pages, 1u);
    EXPECT_EQ(job->page_count, 1u);
    EXPECT_EQ(decode_all(job->zpl).size(), 1u);
    // Pixels already in memory must give the same ZPL as the PNG holding them.
    EXPECT_EQ(prepare_dynamic_image_print_job(img, PrintConfig{})->zpl, job->zpl);

    const auto missing = prepare_image_print_job(dir / "nothing.png", PrintConfig{});
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().message().empty());
}

namespace {

// Label size and the rest keep their defaults, so the tests below work on a 4x6 label.
PrintConfig actual_at(std::uint32_t dpi) {
    PrintConfig config;
    config.fit = "actual";
    config.dpi = dpi;
    return config;
}

}  // namespace

TEST(FitActual, AnImageStatingItsResolutionPrintsAtItsPhysicalSize) {
    // 600 x 900 pixels at a stated 300 dpi: a 2 x 3 inch frame, 406 x 609 dots at 203 dpi
    // and 600 x 900 at 300, centred on the 4x6 label.
    struct Case { std::uint32_t dpi, label_w, label_h, w, h; };
    for (const auto& c : {Case{203, 812, 1218, 406, 609}, Case{300, 1200, 1800, 600, 900}}) {
        SCOPED_TRACE(c.dpi);
        const auto job = prepare_image_print_job(fixtures / "frame_2x3_300dpi.png", actual_at(c.dpi));
        ASSERT_TRUE(job) << job.error().message();
        const auto labels = decode_all(job->zpl);
        ASSERT_EQ(labels.size(), 1u);
        const auto& l = labels[0];
        ASSERT_EQ(std::make_pair(l.print_width, l.rows()), std::make_pair(c.label_w, c.label_h));
        // At 203 dpi this gives left = (812 - 406) / 2 = 203 and top = (1218 - 609) / 2 = 304, the
        // half dot being cut off. At 300 dpi it gives 300 and 450.
        const std::uint32_t left = (c.label_w - c.w) / 2, top = (c.label_h - c.h) / 2;
        // The frame's four corners sit where the physical size puts them, white outside.
        for (auto [x, y] : {std::pair{left, top}, {left + c.w - 1, top}, {left, top + c.h - 1}, {left + c.w - 1, top + c.h - 1}}) {
            EXPECT_TRUE(l.black(x, y)) << x << "," << y;
        }
        // Each point lies two dots outside the frame, as the last column is left + w - 1. The dot
        // directly beside the frame is not checked.
        for (auto [x, y] : {std::pair{left - 2, top}, {left + c.w + 1, top}, {left, top - 2}, {left, top + c.h + 1}}) {
            EXPECT_FALSE(l.black(x, y)) << x << "," << y;
        }
    }
    // The same pixels as a decoded image state nothing: one pixel a dot, 600 x 900 dots.
    const auto image = sorvane_zpl::open_image(fixtures / "frame_2x3_300dpi.png").value();
    const auto labels = decode_all(prepare_dynamic_image_print_job(image, actual_at(203)).value().zpl);
    ASSERT_EQ(labels.size(), 1u);
    // The offsets are (812 - 600) / 2 = 106 and (1218 - 900) / 2 = 159, so the opposite corner is
    // at 106 + 599 = 705 and 159 + 899 = 1058.
    EXPECT_TRUE(labels[0].black(106, 159));
    EXPECT_TRUE(labels[0].black(705, 1058));
}

TEST(FitActual, ThePreviewIsWhatPrints) {
    struct Case { const char* name; fs::path path; std::uint32_t dpi; };
    const Case cases[] = {
        {"letter page at 203 dpi", fixtures / "letter_top_label.pdf", 203},
        {"letter page at 300 dpi", fixtures / "letter_top_label.pdf", 300},
        {"image stating 300 dpi", fixtures / "frame_2x3_300dpi.png", 203},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two kinds of file need different job functions, whereas prepare_label_preview below
        // takes either and chooses by itself.
        const auto job = c.path.extension() == ".pdf" ? prepare_pdf_print_job(c.path, all(), actual_at(c.dpi))
                                                      : prepare_image_print_job(c.path, actual_at(c.dpi));
        ASSERT_TRUE(job) << job.error().message();
        const auto labels = decode_all(job->zpl);
        ASSERT_EQ(labels.size(), 1u);
        const auto preview = prepare_label_preview(c.path, 0, actual_at(c.dpi));
        ASSERT_TRUE(preview) << preview.error().message();
        const auto shown = sorvane_zpl::decode_image(preview->png, sorvane_zpl::ImageFormat::Png).value();
        // Sizes must agree first, or the loop could read outside the label.
        ASSERT_EQ(std::make_pair(shown.width, shown.height), std::make_pair(labels[0].print_width, labels[0].rows()));
        for (std::uint32_t y = 0; y < shown.height; ++y)
            for (std::uint32_t x = 0; x < shown.width; ++x)
                ASSERT_EQ(shown.row(y)[x] == 0, labels[0].black(x, y)) << x << "," << y;
    }
}

TEST(FitActual, APageTooLargeToRenderAtItsSizeIsRefused) {
    sorvane_test::TempDir dir;
    const auto poster = dir / "poster.pdf";
    // 200 x 200 inches: 120000 dots a side at 600 dpi; a second, small page before it.
    sorvane_test::write_file(poster, sorvane_test::make_pdf({{288, 432, 0, {{10, 10, 50, 50}}},
                                                             {14400, 14400, 0, {{100, 100, 5000, 5000}}}}));
    const std::string message =
        "Page 2 is too large to print at its actual size: 120000 x 120000 dots at 600 dpi. Pages printed at "
        "actual size can be at most 32000 dots along each side and 100000000 dots in all.";
    // Page 1 needs just 2400 x 3600 dots, yet the whole job is refused because of page 2. The
    // message counts pages from 1, so index 1 in the preview call is also "Page 2".
    const auto job = prepare_pdf_print_job(poster, all(), actual_at(600));
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().message(), message);
    const auto preview = prepare_label_preview(poster, 1, actual_at(600));
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().message(), message);
    // The first page alone prints; so does the poster under contain.
    EXPECT_TRUE(prepare_pdf_print_job(poster, range("1"), actual_at(600)));
    // Under contain the poster is fitted to the label instead of being rendered at its own size,
    // so the limit for actual size does not stop it.
    PrintConfig contain = actual_at(600);
    contain.fit = "contain";
    EXPECT_TRUE(prepare_pdf_print_job(poster, all(), contain));
}
