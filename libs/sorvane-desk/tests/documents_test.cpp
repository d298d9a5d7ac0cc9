// "choose_pdf", "import_pdf_data", "render_pdf_page" through the real dispatcher, and the
// preview cache's naming rule.

#include <sys/stat.h>

#include <chrono>

#include "desk_fixture.hpp"
#include "desk_internal.hpp"
#include "sorvane/image_codecs.hpp"
#include "sorvane_test/pdf_writer.hpp"

namespace sorvane_desk_lib::testing {
namespace {

// Follows documents from the three ways in (dropped bytes, a chosen file, a path with a page
// number) to the preview that comes back. Dropped data and chosen text files are recognised by
// content and copied into the preview cache, while a chosen PDF or image is previewed where it
// lies. The commands run through the fixture's ok() and error(), with chosen_ standing for the
// user's pick in the open dialog; naming, sizing and storing are also tested directly through the
// detail functions. Previews are decoded again from their data URL, so sizes and pixels are
// checked on the real picture.
const fs::path fixtures = SORVANE_FIXTURES_DIR;
const char* const unsupported =
    "This file is not supported. Use PDF, GIF, PNG, JPG, TIFF, or TXT containing data:image base64.";

std::string png_of(const sorvane_core::Image& image) { return text_of(sorvane_zpl::encode_png_image(image).value()); }

std::string grey_png(std::uint32_t width, std::uint32_t height) {
    return png_of(sorvane_core::Image(width, height, sorvane_core::PixelFormat::Gray8, 200));
}

// The third page has another size on purpose: the preview's width and height then tell whether it
// was the page rendered. The first two share 288 x 432, so size alone cannot tell those apart.
std::string three_page_pdf() {
    return sorvane_test::make_pdf({{288, 432, 0, {{10, 10, 50, 50}}}, {288, 432, 0, {}}, {612, 792, 0, {}}});
}

// The picture inside a preview's data URL.
sorvane_core::Image preview_image(const ordered_json& payload) {
    const std::string url = payload.at("previewDataUrl").get<std::string>();
    const std::string prefix = "data:image/png;base64,";
    EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
    const auto png = sorvane_core::base64_decode(std::string_view(url).substr(prefix.size()));
    EXPECT_TRUE(png) << png.error();
    // After a failed base64 step the decoder gets no bytes instead of a missing value, so the test
    // reports both failures and goes on.
    auto image = sorvane_zpl::decode_image(png.value_or(std::vector<std::uint8_t>{}), sorvane_zpl::ImageFormat::Png);
    EXPECT_TRUE(image) << image.error().message();
    return image.value_or(sorvane_core::Image{});
}

// Reads the wall clock, because the number at the front of a cached file name is compared with it.
std::uint64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class DocumentCommands : public DeskCommands {
protected:
    // Drops `content` as `name`, checks that the cache holds it under "{millis}-" + `stored`
    // and answers the preview.
    ordered_json drop(const std::string& name, const std::string& content, const std::string& stored,
                      const std::string& stored_content) {
        // The clock is read on both sides of the call, so the stamp in the file name must lie
        // between the two readings, ends included.
        const auto before = now_millis();
        const ordered_json payload = ok("import_pdf_data", {{"filename", name}, {"dataBase64", b64(content)}});
        const auto after = now_millis();
        const fs::path path = payload.value("path", "");
        const std::string file = path.filename().string();
        // The first dash ends the stamp; later ones belong to the stored name or to a clash
        // number.
        const auto dash = file.find('-');
        EXPECT_NE(dash, std::string::npos) << file;
        const std::string millis = file.substr(0, dash);
        EXPECT_TRUE(!millis.empty() && millis.find_first_not_of("0123456789") == std::string::npos) << file;
        // The check is repeated because EXPECT_TRUE does not stop the function, and std::stoull
        // throws on text that does not start with a number.
        if (!millis.empty() && millis.find_first_not_of("0123456789") == std::string::npos) {
            EXPECT_GE(std::stoull(millis), before);
            EXPECT_LE(std::stoull(millis), after);
        }
        // Without a dash, `dash + 1` wraps round to 0, so the whole name is compared and the check
        // fails without throwing.
        EXPECT_EQ(file.substr(dash + 1), stored);
        EXPECT_EQ(path.parent_path(), cache());
        // The stored bytes can differ from the dropped ones: a data URL goes in as text and is
        // kept as the decoded picture.
        EXPECT_EQ(read_file(path), stored_content);
        return payload;
    }
};

TEST(ImportedFileName, FollowsTheNamingRule) {
    struct Case { const char* name; const char* extension; const char* expected; };
    // The ending after the last dot gives way to the given extension, so "a.b.c" with "tiff"
    // becomes "a.b.tiff", but a leading dot starts no ending (".hidden"). Characters outside the
    // kept set turn into one underscore each, by character and not by byte: six bytes of Chinese
    // give two. Slashes are replaced too, so "../../etc/passwd" loses what follows its last dot
    // and becomes ".._." plus ".pdf", a plain name that cannot leave the cache folder. The bytes
    // FF and FE are no UTF-8 and give one underscore each.
    const Case cases[] = {
        {"my label (1).pdf", "pdf", "17-my_label__1_.pdf"},
        {"photo.png", "pdf", "17-photo.pdf"},
        {"label.txt", "png", "17-label.png"},
        {"\xE6\xA0\x87\xE7\xAD\xBE.png", "png", "17-__.png"},  // two Chinese characters
        {"", "png", "17-label.png"},
        {".", "pdf", "17-label.pdf"},
        {"..", "pdf", "17-label.pdf"},
        {".hidden", "pdf", "17-.hidden.pdf"},
        {"a.b.c", "tiff", "17-a.b.tiff"},
        {"ends.", "jpg", "17-ends.jpg"},
        {"../../etc/passwd", "pdf", "17-.._..pdf"},
        {"tab\there", "gif", "17-tab_here.gif"},
        {"dots", "..png", "17-dots.png"},
        {"caf\xC3\xA9", "pdf", "17-caf_.pdf"},
        {"\xFF\xFE" "bad", "pdf", "17-__bad.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::imported_file_name(c.name, c.extension, 17), c.expected);
    }
    // The fourth argument is the clash number. It goes between the stem and the extension, so the
    // file keeps its type.
    EXPECT_EQ(detail::imported_file_name("a b.pdf", "pdf", 0, 2), "0-a_b-2.pdf");
    // A name past what a file system takes keeps its first 200 characters and the extension.
    EXPECT_EQ(detail::imported_file_name(std::string(5000, 'n') + ".png", "png", 17),
              "17-" + std::string(200, 'n') + ".png");
    // The limit of 200 applies to the stem alone; stamp, clash number and extension come on top.
    // Here that makes 14 + 200 + 6 + 4 = 224 characters, still under the 255 bytes that common
    // file systems allow for a name.
    EXPECT_EQ(detail::imported_file_name(std::string(5000, 'n'), "pdf", 1234567890123, 10000),
              "1234567890123-" + std::string(200, 'n') + "-10000.pdf");
}

TEST(PreviewSize, FitsInside1200By1600WithoutEnlarging) {
    struct Case { std::uint32_t w, h, want_w, want_h; };
    // The smaller of 1200 / w and 1600 / h sets the scale, and the other side is rounded to the
    // nearest pixel: 1201 x 1600 gives 1600 * 1200 / 1201 = 1598.7, so 1599, and 1200 x 1601 gives
    // 1199.3, so 1199. A side never falls to 0: 100000 x 10 would be 0.12 pixels high and gets 1.
    const Case cases[] = {
        {4000, 3000, 1200, 900}, {600, 400, 600, 400}, {1200, 1600, 1200, 1600}, {1201, 1600, 1200, 1599},
        {1200, 1601, 1199, 1600}, {3000, 4000, 1200, 1600}, {100000, 10, 1200, 1}, {10, 100000, 1, 1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(detail::preview_size(c.w, c.h), (std::pair{c.want_w, c.want_h}));
    }
}

// Differs from std::filesystem's filename(), which has an empty answer for "/a/b/" and "." for
// "/a/b/."; here both give "b".
TEST(LastComponent, IgnoresTrailingSlashesAndDots) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b.pdf", "b.pdf"}, {"b.pdf", "b.pdf"}, {"/a/b/", "b"}, {"/a/b/.", "b"}, {"/a/..", ""}, {"/", ""}, {"", ""},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(detail::last_component(path), expected);
    }
}

TEST(OpenDialogFilters, ListsTheFourFiltersInOrder) {
    // The vectors are compared in order, so moving a filter or an extension fails the test too.
    // The first filter joins the extensions of the other three, and a new format has to be added
    // in both places.
    const std::vector<FileFilter> expected = {
        {"Label files", {"pdf", "gif", "png", "jpg", "jpeg", "tif", "tiff", "txt"}},
        {"PDF", {"pdf"}},
        {"Images", {"gif", "png", "jpg", "jpeg", "tif", "tiff"}},
        {"Text data URL", {"txt"}},
    };
    EXPECT_EQ(open_dialog_filters(), expected);
}

TEST_F(DocumentCommands, TwoImportsInOneMillisecondKeepBothDocuments) {
    const std::string first = three_page_pdf();
    const std::string second = grey_png(30, 20);
    const std::string third = grey_png(10, 10);
    // The stamp is passed in, so the clash is certain and does not depend on how fast the test
    // runs.
    const auto a = detail::materialize_imported_document("same.pdf", bytes_of(first), 1234);
    const auto b = detail::materialize_imported_document("same.pdf", bytes_of(sorvane_test::make_pdf({{}})), 1234);
    const auto c = detail::materialize_imported_document("same.png", bytes_of(second), 1234);
    const auto d = detail::materialize_imported_document("same.png", bytes_of(third), 1234);
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(*a, cache() / "1234-same.pdf");
    EXPECT_EQ(*b, cache() / "1234-same-1.pdf");
    // The clash is judged on the full file name: "1234-same.png" is still free although two PDFs
    // already use the stem "same", so the picture gets no number.
    EXPECT_EQ(*c, cache() / "1234-same.png");
    EXPECT_EQ(*d, cache() / "1234-same-1.png");
    EXPECT_EQ(read_file(*a), first);
    EXPECT_EQ(read_file(*c), second);
    EXPECT_EQ(read_file(*d), third);
    // The bytes equal those of the first import, yet a new file is made: the cache neither reuses
    // a copy by content nor overwrites one, but goes on to the next free number.
    const auto e = detail::materialize_imported_document("same.pdf", bytes_of(first), 1234);
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, cache() / "1234-same-2.pdf");
    // The path alone creates nothing and names the first choice.
    EXPECT_EQ(detail::imported_document_path("same.pdf", "pdf", 1234).value(), cache() / "1234-same.pdf");
}

TEST_F(DocumentCommands, DroppedFilesAreStoredByContentAndPreviewed) {
    const std::string pdf = three_page_pdf();
    const std::string png = grey_png(30, 20);
    const std::string jpeg = read_file(fixtures / "halves_16x8.jpg");
    const std::string png_url = "data:image/png;base64," + b64(png);
    struct Case {
        const char* name;
        std::string filename, content, stored, stored_content;
        const char* file_name_suffix;
        std::uint64_t pages;
        const char* backend;
    };
    // Content decides the type and the stored extension, not the dropped name: a PDF called
    // photo.png is kept as photo.pdf. For a data URL the decoded bytes count, not its header, so a
    // JPEG announced as PNG becomes label.jpg. The header may be in capitals, and white space
    // around the URL or its payload is dropped before decoding.
    const Case cases[] = {
        {"PDF with spaces in its name", "my label (1).pdf", pdf, "my_label__1_.pdf", pdf, "-my_label__1_.pdf", 3,
         "macOS PDFKit"},
        {"PDF named like an image", "photo.png", pdf, "photo.pdf", pdf, "-photo.pdf", 3, "macOS PDFKit"},
        {"data URL in capitals with white space", "label.txt",
         " \r\n\tDATA:IMAGE/PNG;BASE64," + b64(png) + "\n\n", "label.png", png, "-label.png", 1, "Image"},
        {"data URL with white space around its payload", "label.txt", "data:image/png;base64,\n " + b64(png) + " \n",
         "label.png", png, "-label.png", 1, "Image"},
        {"JPEG payload under a PNG header", "label.txt", "data:image/png;base64," + b64(jpeg), "label.jpg", jpeg,
         "-label.jpg", 1, "Image"},
        {"PNG named with two Chinese characters", "\xE6\xA0\x87\xE7\xAD\xBE.png", png, "__.png", png, "-__.png", 1,
         "Image"},
        {"PNG with an empty name", "", png, "label.png", png, "-label.png", 1, "Image"},
        {"JPEG named .pdf", "scan.pdf", jpeg, "scan.jpg", jpeg, "-scan.jpg", 1, "Image"},
        {"data URL text that is a PNG data URL file", "a.txt", png_url, "a.png", png, "-a.png", 1, "Image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two drops of one name can fall into one millisecond; that clash has its own test.
        fs::remove_all(cache());
        const ordered_json payload = drop(c.filename, c.content, c.stored, c.stored_content);
        EXPECT_TRUE(payload.value("fileName", "").ends_with(c.file_name_suffix)) << payload.value("fileName", "");
        EXPECT_EQ(payload["pageCount"], c.pages);
        EXPECT_EQ(payload["currentPageIndex"], 0);
        EXPECT_EQ(payload["backend"], c.backend);
        std::vector<std::string> keys;
        // An ordered_json lists its keys in the order they were added, so the comparison below
        // fixes the order of the members as well as their names.
        for (const auto& [key, value] : payload.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"path", "fileName", "pageCount", "currentPageIndex",
                                                  "previewDataUrl", "backend"}));
        EXPECT_GT(preview_image(payload).width, 0u);
    }
}

TEST_F(DocumentCommands, DroppedContentThatCannotBeUsedIsRefused) {
    const std::string png = grey_png(30, 20);
    struct Case { const char* name; std::string data_base64; std::string expected; };
    // Two layers of base64 can fail, with different sentences: the transport around the dropped
    // bytes names symbol and offset, and the payload inside a data URL has its own text. In the
    // line break case 17 bytes encode to 24 characters, the last a "=" at offset 23. The added
    // newline makes that padding come too early, so symbol 61 ("=") is reported and not the
    // newline.
    const Case cases[] = {
        {"not base64", "%%%%", "Invalid symbol 37, offset 0."},
        {"base64 with a line break", b64("%PDF-1.4 whatever") + "\n", "Invalid symbol 61, offset 23."},
        {"text that is no data URL", b64("hello, world\n"), unsupported},
        {"empty", "", unsupported},
        {"three bytes of PDF", b64("%PD"), unsupported},
        {"data URL header without ;base64", b64("data:image/png," + b64(png)),
         "The TXT image data URL must be base64 encoded."},
        {"data URL without a comma", b64("data:image/png;base64"), "The TXT image data URL is missing its base64 payload."},
        {"data URL with a bad payload", b64("data:image/png;base64,abc"), "The TXT image payload is not valid base64."},
        {"data URL of no image", b64("data:image/png;base64," + b64("not an image")),
         "The image format could not be determined."},
        {"damaged PNG", b64(png.substr(0, 40)), sorvane_zpl::decode_image(bytes_of(png.substr(0, 40)),
                                                                         sorvane_zpl::ImageFormat::Png).error().message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error("import_pdf_data", {{"filename", "x.txt"}, {"dataBase64", c.data_base64}}), c.expected);
    }
    // A refused document leaves no copy behind, not even the damaged PNG, whose signature is
    // intact and which fails only when it is decoded.
    EXPECT_EQ(cache_entries(), std::vector<std::string>{});
}

TEST_F(DocumentCommands, WithoutHomeThereIsNoCache) {
    EnvOverride no_home("HOME", nullptr);
    EXPECT_EQ(error("import_pdf_data", {{"filename", "a.pdf"}, {"dataBase64", b64(three_page_pdf())}}),
              "Could not resolve HOME.");
    EXPECT_EQ(cache_dir().error().message(), "Could not resolve HOME.");
    // A relative cache variable is no folder either; an absolute one needs no HOME.
    EnvOverride relative("XDG_CACHE_HOME", "cache");
    EXPECT_EQ(cache_dir().error().message(), "Could not resolve HOME.");
    // HOME is still overridden here, so this import can succeed through XDG_CACHE_HOME alone. The
    // cache is the folder "sorvane" below it.
    EnvOverride absolute("XDG_CACHE_HOME", (root_ / "xdg-cache").c_str());
    const ordered_json payload = ok("import_pdf_data", {{"filename", "a.pdf"}, {"dataBase64", b64(three_page_pdf())}});
    EXPECT_EQ(fs::path(payload.value("path", "")).parent_path(), root_ / "xdg-cache" / "sorvane");
}

// The cache, its base folder too when missing, is made for this user alone.
TEST_F(DocumentCommands, TheCacheFolderIsMadePrivate) {
    ok("import_pdf_data", {{"filename", "a.pdf"}, {"dataBase64", b64(three_page_pdf())}});
    for (const fs::path& folder : {home_ / ".cache", cache()}) {
        SCOPED_TRACE(folder);
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
        // exactly 0700 with none of those set.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

TEST_F(DocumentCommands, UnwritableCacheAnswersTheSystemMessage) {
    fs::create_directories(home_ / ".cache");
    // The temporary stream is closed at the end of this statement, so a regular file already
    // stands where the cache folder should go when the import runs.
    std::ofstream(cache()) << "a file in the way";
    EXPECT_EQ(error("import_pdf_data", {{"filename", "a.pdf"}, {"dataBase64", b64(three_page_pdf())}}),
              "Not a directory: " + cache().string());
}

TEST_F(DocumentCommands, PagesArePickedAndLimitedToTheDocument) {
    const fs::path pdf = work_ / "three.pdf";
    sorvane_test::write_file(pdf, three_page_pdf());
    const fs::path png = work_ / "one.png";
    sorvane_test::write_file(png, grey_png(30, 20));
    struct Case { const char* name; std::string path; std::uint64_t page, shown, count; std::uint32_t width, height; };
    // PDF pages are rendered to fill the 1200 x 1600 box, so small ones grow: 288 x 432 is scaled
    // by 1600 / 432 to 1066.7 x 1600, and 612 x 792 by 1200 / 612 to 1200 x 1552.9. Images are not
    // enlarged, so the 30 x 20 picture keeps its size. Page numbers count from 0, and one past the
    // end shows the last page.
    const Case cases[] = {
        {"first page", pdf.string(), 0, 0, 3, 1067, 1600},
        {"letter-size third page", pdf.string(), 2, 2, 3, 1200, 1553},
        {"page 99 of 3 shows the last", pdf.string(), 99, 2, 3, 1200, 1553},
        {"path with white space around it", "  " + pdf.string() + "\n", 1, 1, 3, 1067, 1600},
        {"an image has one page", png.string(), 5, 0, 1, 30, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ordered_json payload = ok("render_pdf_page", {{"path", c.path}, {"pageIndex", c.page}});
        EXPECT_EQ(payload["currentPageIndex"], c.shown);
        EXPECT_EQ(payload["pageCount"], c.count);
        const auto image = preview_image(payload);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
    }
    const ordered_json page = ok("render_pdf_page", {{"path", pdf.string()}, {"pageIndex", 0}});
    // A PDF's path is expected in canonical form, with links resolved; the image's path further
    // down is expected as it was sent.
    EXPECT_EQ(page["path"], fs::canonical(pdf).string());
    EXPECT_EQ(page["fileName"], "three.pdf");
    EXPECT_EQ(page["backend"], "macOS PDFKit");
    const ordered_json image = ok("render_pdf_page", {{"path", png.string()}, {"pageIndex", 0}});
    EXPECT_EQ(image["path"], png.string());
    EXPECT_EQ(image["fileName"], "one.png");
    EXPECT_EQ(image["backend"], "Image");
}

TEST_F(DocumentCommands, LargeImagesAreScaledDownSmallOnesKept) {
    struct Case { const char* name; sorvane_core::Image image; std::uint32_t width, height; sorvane_core::PixelFormat format; };
    using sorvane_core::PixelFormat;
    // The scale comes from the tighter side: 900 x 3200 is halved to 450 x 1600 because of its
    // height, although its width would fit. The pixel format must survive as well, so grey stays
    // at one channel and alpha is kept.
    const Case cases[] = {
        {"4000 x 3000 grey", sorvane_core::Image(4000, 3000, PixelFormat::Gray8, 90), 1200, 900, PixelFormat::Gray8},
        {"600 x 400 colour", sorvane_core::Image(600, 400, PixelFormat::Rgb8, 90), 600, 400, PixelFormat::Rgb8},
        {"tall with alpha", sorvane_core::Image(900, 3200, PixelFormat::Rgba8, 90), 450, 1600, PixelFormat::Rgba8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rounds write to one and the same file, so a preview remembered by path alone would
        // come back with the size of an earlier round.
        const fs::path file = work_ / "picture.png";
        sorvane_test::write_file(file, png_of(c.image));
        const auto image = preview_image(ok("render_pdf_page", {{"path", file.string()}, {"pageIndex", 0}}));
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.format, c.format);
        // A flat picture stays flat through the Lanczos filter.
        EXPECT_EQ(std::count(image.pixels.begin(), image.pixels.end(), 90), std::ptrdiff_t(image.pixels.size()));
    }
}

TEST_F(DocumentCommands, PreviewFailuresAnswerTheirModulesMessages) {
    const fs::path text = work_ / "notes.txt";
    sorvane_test::write_file(text, "hello");
    const fs::path broken = work_ / "broken.PDF";
    sorvane_test::write_file(broken, "%PDF-1.4 nothing else");
    struct Case { const char* name; std::string path; std::string expected; };
    // This command picks its reader by extension, ignoring case: broken.PDF reaches Poppler, and
    // the rest goes to the image reader, which refuses notes.txt by its type. The two readers word
    // a missing file differently, and both wordings are fixed here.
    const Case cases[] = {
        {"missing PDF", (work_ / "gone.pdf").string(), "This file does not exist: " + (work_ / "gone.pdf").string()},
        {"damaged PDF, extension in capitals", broken.string(), "Poppler could not open this PDF: " + broken.string()},
        {"text file is no image", text.string(),
         "Unsupported image file type: " + text.string() + " (use PNG, JPEG, GIF or TIFF)."},
        {"missing image", (work_ / "gone.png").string(),
         "Could not read " + (work_ / "gone.png").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error("render_pdf_page", {{"path", c.path}, {"pageIndex", 0}}), c.expected);
    }
}

// A dropped document and a chosen text file are previewed from their copy in the preview
// cache: a PDF that Poppler refuses is named as the user knows it, never by that copy's path.
TEST_F(DocumentCommands, ADamagedPdfIsNamedAsTheUserKnowsIt) {
    const std::string damaged = "%PDF-1.4 nothing else";
    const fs::path text = work_ / "label data.txt";
    sorvane_test::write_file(text, damaged);
    const fs::path pdf = work_ / "broken.pdf";
    sorvane_test::write_file(pdf, damaged);
    const std::string refused = "Poppler could not open this PDF: ";
    struct Case { const char* name; std::string command; json args; std::optional<fs::path> chosen; std::string expected; };
    // A dropped document is known by name alone, so the message gives that name as it came, even
    // "scan.png" for content recognised as a PDF. A chosen file has a place on disk, so its full
    // path is named.
    const Case cases[] = {
        {"dropped", "import_pdf_data", {{"filename", "Shipping label.pdf"}, {"dataBase64", b64(damaged)}}, std::nullopt,
         refused + "Shipping label.pdf"},
        {"dropped with a name that is no PDF's", "import_pdf_data", {{"filename", "scan.png"}, {"dataBase64", b64(damaged)}},
         std::nullopt, refused + "scan.png"},
        {"chosen text file", "choose_pdf", json::object(), text, refused + text.string()},
        {"chosen PDF", "choose_pdf", json::object(), pdf, refused + pdf.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set in each round, to nothing for the dropped cases, so that no choice is left over from
        // the round before.
        chosen_ = c.chosen;
        EXPECT_EQ(error(c.command, c.args), c.expected);
    }
}

TEST_F(DocumentCommands, AVeryLongNameIsShortenedInTheCacheNotRefused) {
    const std::string name = std::string(5000, 'x') + ".pdf";
    const ordered_json imported = ok("import_pdf_data", {{"filename", name}, {"dataBase64", b64(three_page_pdf())}});
    const fs::path stored = imported.value("path", "");
    EXPECT_EQ(stored.parent_path(), cache());
    EXPECT_EQ(stored.extension(), ".pdf");
    // The stamp is not known here, so the end of the name is compared. The dash in front of the
    // x's makes sure that exactly 200 are left, not more.
    EXPECT_TRUE(stored.filename().string().ends_with("-" + std::string(200, 'x') + ".pdf")) << stored;
    EXPECT_EQ(imported["pageCount"], 3);
}

// Files no reader can take, named for what they are on every road in: a FIFO would hang the
// reader, a link loop is no missing file.
TEST_F(DocumentCommands, UnreadableFilesAreNamedForWhatTheyAre) {
    const fs::path fifo_txt = work_ / "pipe.txt";
    const fs::path fifo_pdf = work_ / "pipe.pdf";
    const fs::path fifo_png = work_ / "pipe.png";
    // Opening a FIFO for reading normally blocks until someone writes to it, so a reader that does
    // not check the file type first would hang this test instead of failing it.
    for (const auto& fifo : {fifo_txt, fifo_pdf, fifo_png}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    const fs::path loop_txt = work_ / "loop.txt";
    const fs::path loop_pdf = work_ / "loop.pdf";
    // The target is the link's own name, relative to its folder, so each link points at itself and
    // resolving it never ends.
    for (const auto& loop : {loop_txt, loop_pdf}) fs::create_symlink(loop.filename(), loop);
    const std::string not_regular = "Not a regular file: ";
    const std::string loop = "Too many levels of symbolic links: ";
    struct Case { const char* name; fs::path path; std::string expected; };
    const Case cases[] = {
        {"FIFO text", fifo_txt, not_regular + fifo_txt.string()},
        {"FIFO PDF", fifo_pdf, not_regular + fifo_pdf.string()},
        {"FIFO picture", fifo_png, not_regular + fifo_png.string()},
        {"link loop text", loop_txt, loop + loop_txt.string()},
        {"link loop PDF", loop_pdf, loop + loop_pdf.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chosen_ = c.path;
        EXPECT_EQ(error("choose_pdf"), c.expected);
        // render_pdf_page takes no .txt files and refuses them as an unsupported image type, so
        // the text cases go through choose_pdf alone.
        if (c.path.extension() != ".txt") {
            EXPECT_EQ(error("render_pdf_page", {{"path", c.path.string()}, {"pageIndex", 0}}), c.expected);
        }
    }
    EXPECT_TRUE(cache_entries().empty());
}

TEST_F(DocumentCommands, ChoosePdfPreviewsTheChosenFileOrNothing) {
    const fs::path pdf = work_ / "Chosen Label.PDF";
    sorvane_test::write_file(pdf, three_page_pdf());
    const fs::path gif = fixtures / "carrier_landscape.gif";
    const fs::path data_url = work_ / "label.TXT";
    sorvane_test::write_file(data_url, read_file(fixtures / "data_url_label.txt"));
    const fs::path notes = work_ / "notes.txt";
    sorvane_test::write_file(notes, "just some notes\n");
    const fs::path doc = work_ / "letter.docx";
    // A real PDF under the wrong extension: for a chosen file the extension is checked first,
    // unlike a dropped one, where content alone decides.
    sorvane_test::write_file(doc, three_page_pdf());

    chosen_.reset();
    EXPECT_EQ(ok("choose_pdf").dump(), "null");

    chosen_ = pdf;
    const ordered_json chosen_pdf = ok("choose_pdf");
    // The path is that of the chosen file itself, which shows that a PDF is previewed in place and
    // not copied to the cache.
    EXPECT_EQ(chosen_pdf["path"], pdf.string());
    EXPECT_EQ(chosen_pdf["fileName"], "Chosen Label.PDF");
    EXPECT_EQ(chosen_pdf["pageCount"], 3);

    chosen_ = gif;
    const ordered_json chosen_gif = ok("choose_pdf");
    EXPECT_EQ(chosen_gif["path"], gif.string());
    EXPECT_EQ(chosen_gif["backend"], "Image");

    chosen_ = data_url;
    const ordered_json chosen_text = ok("choose_pdf");
    const fs::path stored = chosen_text.value("path", "");
    // A text file is different: its picture has to be decoded first, so the preview's path leads
    // to the copy in the cache, and the .TXT ending, accepted in capitals, has become .png.
    EXPECT_EQ(stored.parent_path(), cache());
    EXPECT_TRUE(stored.filename().string().ends_with("-label.png")) << stored;
    const auto image = preview_image(chosen_text);
    // At 406 x 203 the label lies inside the preview box, so these are the picture's own
    // dimensions.
    EXPECT_EQ(image.width, 406u);
    EXPECT_EQ(image.height, 203u);

    chosen_ = notes;
    EXPECT_EQ(error("choose_pdf"), unsupported);
    chosen_ = doc;
    EXPECT_EQ(error("choose_pdf"), "Open a PDF, image file, or TXT file containing a data:image base64 label.");
    // This file is not created, yet the answer is about its extension: that check comes before the
    // file is looked for. With gone.txt the extension passes, so the missing file is what gets
    // reported.
    chosen_ = work_ / "no-extension";
    EXPECT_EQ(error("choose_pdf"), "Open a PDF, image file, or TXT file containing a data:image base64 label.");
    chosen_ = work_ / "gone.txt";
    EXPECT_EQ(error("choose_pdf"), "No such file or directory: " + (work_ / "gone.txt").string());
}

}  // namespace
}  // namespace sorvane_desk_lib::testing
