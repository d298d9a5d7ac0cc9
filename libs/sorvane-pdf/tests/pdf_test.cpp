/*
 * Runs the PDF library from file to pixels: inspecting, opening, rendering and measuring pages,
 * and the wording of what goes wrong. Most tests write a small PDF into a temporary directory,
 * call the public functions on it and compare sizes, dark areas or whole messages. Messages are
 * compared word for word, so a change of text in PdfError::message has to be made here too. Page
 * indexes passed in count from 0, while the pages named in messages count from 1.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane/pdf.hpp"

using namespace sorvane_pdf;
namespace fs = std::filesystem;

namespace {

// The build has to define this macro as the path of the fixtures directory.
const fs::path fixtures = SORVANE_FIXTURES_DIR;

// Bounding box of the dark pixels (below 128) of a grey raster.
struct Dark { std::uint32_t left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0; };
// The edges are inclusive, so a square 203 pixels wide at the left border gives left 0 and right
// 202. With no dark pixel the starting values remain, left above right, which fails the position
// checks instead of passing as a box at 0. It reads one byte per pixel, so the raster must be
// Gray8.
Dark dark_box(const sorvane_core::Image& img) {
    Dark d;
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x)
            if (img.row(y)[x] < 128) {
                d.left = std::min(d.left, x), d.right = std::max(d.right, x);
                d.top = std::min(d.top, y), d.bottom = std::max(d.bottom, y);
            }
    return d;
}

}  // namespace

// Opening through a symlink shows that the reported path is the link's target, not the name passed
// in.
TEST(InspectPdf, CountsPagesAndReportsTheResolvedPath) {
    sorvane_test::TempDir dir;
    const auto pdf = dir / "three.pdf";
    sorvane_test::write_file(pdf, sorvane_test::make_pdf({{}, {}, {}}));
    const auto link = dir / "link.pdf";
    fs::create_symlink(pdf, link);

    const auto info = inspect_pdf(link);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->page_count, 3u);
    EXPECT_EQ(info->backend, "macOS PDFKit");
    EXPECT_EQ(info->path, fs::canonical(pdf).string());

    // On a failed open value() throws, which fails the test as well.
    EXPECT_EQ(inspect_pdf(fixtures / "label_4x6.pdf").value().page_count, 1u);
}

// Covers the failures that come before any page is drawn: a path that cannot be reached, content
// that is no PDF, and a name that is not UTF-8.
TEST(InspectPdf, ReportsEachFailureWithItsPath) {
    sorvane_test::TempDir dir;
    const auto text = dir / "notes.pdf";
    sorvane_test::write_file(text, "just some text, not a PDF\n");
    const auto empty = dir / "empty.pdf";
    sorvane_test::write_file(empty, "");
    // The byte 0xff never occurs in UTF-8. The file has to exist, because the stat comes before
    // the encoding check and would otherwise report a missing path.
    const auto odd_name = dir / "label-\xff.pdf";
    sorvane_test::write_file(odd_name, sorvane_test::make_pdf({{}}));
    // Failures after path resolution carry the canonical path, which differs from the one passed
    // in when the temporary directory lies behind a link. The missing file is the exception: it
    // fails before resolution and keeps its path as given.
    const std::string real_dir = fs::canonical(dir.path()).string();

    struct Case { fs::path path; std::string message; };
    const Case cases[] = {
        {dir / "missing.pdf", "This file does not exist: " + (dir / "missing.pdf").string()},
        {text, "Poppler could not open this PDF: " + real_dir + "/notes.pdf"},
        {empty, "Poppler could not open this PDF: " + real_dir + "/empty.pdf"},
        {fixtures / "bad_not_pdf.ps", "Poppler could not open this PDF: " + fs::canonical(fixtures / "bad_not_pdf.ps").string()},
        {odd_name, "This path cannot be opened cleanly by Poppler: " + real_dir + "/label-\uFFFD.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto info = inspect_pdf(c.path);
        // A fatal failure here ends the whole test, so later cases do not run; reading error()
        // from a result that holds a value would be undefined.
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().message(), c.message);
    }
}

// Builds the errors directly, so kinds that are hard to provoke with a real file have their
// wording checked too.
TEST(PdfError, EveryKindReadsAsWhatRendersOnLinux) {
    struct Case { const char* name; PdfError error; std::string message; };
    const Case cases[] = {
        {"missing", PdfError(PdfError::MissingPath{"/home/u/a.pdf"}), "This file does not exist: /home/u/a.pdf"},
        {"bad encoding", PdfError(PdfError::InvalidPathEncoding{"/home/u/\xff.pdf"}),
         "This path cannot be opened cleanly by Poppler: /home/u/\uFFFD.pdf"},
        {"not opened", PdfError(PdfError::OpenFailed{"/home/u/a.pdf"}), "Poppler could not open this PDF: /home/u/a.pdf"},
        {"page outside", PdfError(PdfError::PageOutOfRange{4, 3}), "Page 4 is outside this PDF. This file has 3 page(s)."},
        {"no thumbnail", PdfError(PdfError::PreviewUnavailable{2}), "Poppler could not create a thumbnail for page 2."},
        {"odd data", PdfError(PdfError::PreviewDataUnavailable{}), "Poppler returned preview data in an unexpected format."},
        {"undecodable", PdfError(PdfError::PreviewDecodeFailed{"bad"}), "Could not decode the preview image: bad"},
        {"damaged", PdfError(PdfError::PageDamaged{1, "cut"}), "Page 1 of this PDF is damaged: cut."},
        {"costly", PdfError(PdfError::PageTooCostly{1, "huge"}), "Page 1 of this PDF cannot be printed: huge."},
        {"too small", PdfError(PdfError::PageTooSmall{1, 0.5, 2}),
         "Page 1 of this PDF is too small to print: its visible area is 0.5 x 2 pt (at least 1 x 1 pt is needed)."},
        {"memory", PdfError(PdfError::OutOfMemory{}), "Out of memory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.message(), c.message);
        const auto text = c.error.message();
        EXPECT_EQ(text.find("PDFKit"), std::string::npos);
        EXPECT_EQ(text.find("macOS"), std::string::npos);
    }
}

// A copy's path (the filter's spool file, a payload written out) means nothing to the person
// who chose the document: the message names their file instead.
TEST(PdfError, ForFileNamesTheUsersDocumentInsteadOfTheCopy) {
    sorvane_test::TempDir dir;
    // The copy exists but is not a PDF, so open fails with OpenFailed, one of the kinds whose path
    // for_file replaces.
    const auto copy = dir / ".tmpAbC123.pdf";
    sorvane_test::write_file(copy, "not a PDF at all\n");
    const auto opened = PdfDocument::open(copy);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().for_file("Shipping label.pdf").message(),
              "Poppler could not open this PDF: Shipping label.pdf");

    struct Case { const char* name; PdfError error; PdfError named; };
    // Errors are compared as values here, kind and fields together. The last two hold no path and
    // must come back unchanged, with "a.pdf" ignored.
    const Case cases[] = {
        {"missing", PdfError(PdfError::MissingPath{"/tmp/x"}), PdfError(PdfError::MissingPath{"a.pdf"})},
        {"bad encoding", PdfError(PdfError::InvalidPathEncoding{"/tmp/x"}), PdfError(PdfError::InvalidPathEncoding{"a.pdf"})},
        {"not opened", PdfError(PdfError::OpenFailed{"/tmp/x"}), PdfError(PdfError::OpenFailed{"a.pdf"})},
        {"page outside, no path", PdfError(PdfError::PageOutOfRange{4, 3}), PdfError(PdfError::PageOutOfRange{4, 3})},
        {"damaged, no path", PdfError(PdfError::PageDamaged{1, "cut"}), PdfError(PdfError::PageDamaged{1, "cut"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.for_file("a.pdf"), c.named);
    }
}

// The page is scaled by the smaller of the two side ratios, so it fills one side of the request
// and the other may come out shorter.
TEST(RenderPreview, FitsThePageIntoTheRequestedSize) {
    sorvane_test::TempDir dir;
    const auto pdf = dir / "pages.pdf";
    // A 4x6 page with a 1-inch square at the top-left; a letter page; a 2.25x1.25 page.
    sorvane_test::write_file(pdf, sorvane_test::make_pdf({{288, 432, 0, {{0, 360, 72, 72}}},
                                                          {612, 792, 0, {}},
                                                          {162, 90, 0, {{0, 0, 162, 90}}}}));
    // Both ratios are equal here, 812 / 288 = 1218 / 432 = 2.819, so the image takes the full
    // size. The 72 pt square becomes 203 pixels, 0 to 202. PDF measures y from the bottom, so the
    // square from 360 to 432 touches the top edge.
    const auto first = render_preview(pdf, 0, 812, 1218);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(std::make_pair(first->width, first->height), std::make_pair(812u, 1218u));
    const Dark d = dark_box(*first);
    EXPECT_NEAR(d.left, 0, 1);
    EXPECT_NEAR(d.top, 0, 1);
    EXPECT_NEAR(d.right, 202, 2);
    EXPECT_NEAR(d.bottom, 202, 2);
    EXPECT_EQ(first->row(1000)[700], 255);  // white paper

    // Width decides: 812 / 612 = 1.327 is less than 1218 / 792 = 1.538, and 792 x 1.327 rounds to
    // 1051.
    const auto letter = render_preview(pdf, 1, 812, 1218);
    EXPECT_EQ(std::make_pair(letter->width, letter->height), std::make_pair(812u, 1051u));
    // The ratios are 457 / 162 = 2.821 and 254 / 90 = 2.822; the smaller gives a height of 253.9,
    // rounded to 254.
    const auto small = render_preview(pdf, 2, 457, 254);
    EXPECT_EQ(std::make_pair(small->width, small->height), std::make_pair(457u, 254u));

    // Index 3 is the first one past a three-page file.
    const auto past = render_preview(pdf, 3, 812, 1218);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "Page 4 is outside this PDF. This file has 3 page(s).");
    EXPECT_EQ(render_preview(dir / "nope.pdf", 0, 10, 10).error().message(),
              "This file does not exist: " + (dir / "nope.pdf").string());
}

TEST(RenderPreview, AppliesThePagesOwnRotation) {
    sorvane_test::TempDir dir;
    const auto pdf = dir / "rotated.pdf";
    // A landscape media box shown a quarter turn clockwise: portrait on screen. The square at
    // the media box's bottom-left corner ends up at the top-left.
    sorvane_test::write_file(pdf, sorvane_test::make_pdf({{432, 288, 90, {{0, 0, 72, 72}}},
                                                          {432, 288, 270, {{0, 0, 72, 72}}}}));
    // The turn swaps the sides to 288 x 432 before scaling, so the scale is again 2.819 and the
    // square 203 pixels. Without the swap the page would be fitted as landscape and the size check
    // would fail.
    const auto cw = render_preview(pdf, 0, 812, 1218);
    ASSERT_TRUE(cw) << cw.error().message();
    EXPECT_EQ(std::make_pair(cw->width, cw->height), std::make_pair(812u, 1218u));
    const Dark d = dark_box(*cw);
    EXPECT_NEAR(d.left, 0, 1);
    EXPECT_NEAR(d.top, 0, 1);
    EXPECT_NEAR(d.right - d.left, 202, 2);  // still square: no distortion
    EXPECT_NEAR(d.bottom - d.top, 202, 2);

    const auto ccw = render_preview(pdf, 1, 812, 1218);
    const Dark e = dark_box(*ccw);
    EXPECT_NEAR(e.right, 811, 1);  // bottom-left turned counter-clockwise lands bottom-right
    EXPECT_NEAR(e.bottom, 1217, 1);
}

// A page under a point on a side would be blown up to the label and print blank: refused by
// the render and by the size the true-size road asks for, with the same message. Its side
// turned by the rotation is the one named.
TEST(RenderPreview, PagesUnderAPointAcrossAreRefused) {
    sorvane_test::TempDir dir;
    struct Case {
        const char* name;
        sorvane_test::PdfPage page;
        std::string error;  // empty: renders
    };
    // The limit itself is allowed: a side of exactly 1 pt renders, and only smaller ones are
    // refused. The turned case expects 0.5 x 288 from a 288 x 0.5 box, which shows that the sides
    // are swapped before they are measured.
    const Case cases[] = {
        {"one point square", {1, 1, 0, {{0, 0, 1, 1}}}, ""},
        {"half a point high", {288, 0.5, 0, {}},
         "Page 1 of this PDF is too small to print: its visible area is 288 x 0.5 pt (at least 1 x 1 pt is needed)."},
        {"half a point high, turned", {288, 0.5, 90, {}},
         "Page 1 of this PDF is too small to print: its visible area is 0.5 x 288 pt (at least 1 x 1 pt is needed)."},
        {"a ten-thousandth of a point", {0.0001, 0.0001, 0, {}},
         "Page 1 of this PDF is too small to print: its visible area is 0.0001 x 0.0001 pt (at least 1 x 1 pt is "
         "needed)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pdf = dir / "small.pdf";
        sorvane_test::write_file(pdf, sorvane_test::make_pdf({c.page}));
        const auto rendered = render_preview(pdf, 0, 812, 1218);
        // Opening succeeds even for a page that is too small, since the limit is checked per page.
        // The document is opened again here because render_preview keeps none for its caller.
        auto doc = PdfDocument::open(pdf);
        ASSERT_TRUE(doc) << doc.error().message();
        const auto size = doc->page_size_points(0);
        if (c.error.empty()) {
            EXPECT_TRUE(rendered) << rendered.error().message();
            EXPECT_TRUE(size) << size.error().message();
        } else {
            ASSERT_FALSE(rendered);
            EXPECT_EQ(rendered.error().message(), c.error);
            ASSERT_FALSE(size);
            EXPECT_EQ(size.error().message(), c.error);
        }
    }
}

TEST(RenderPreview, DamagedFilesFailCleanly) {
    // Poppler may repair a truncated file or refuse it; either way no crash and a clear answer.
    const auto r = render_preview(fixtures / "bad_truncated.pdf", 0, 812, 1218);
    // Only the width is checked after a repair. It reaches 812 when the page is at least two
    // thirds as wide as it is high, because width then sets the scale.
    if (!r) {
        EXPECT_FALSE(r.error().message().empty());
    } else {
        EXPECT_EQ(r->width, 812u);
    }
}
