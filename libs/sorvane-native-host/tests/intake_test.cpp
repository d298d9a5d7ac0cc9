/*
 * Checks how a request's document is taken in, whether named by path or carried as base64, how its
 * type is decided from its bytes, and how print settings and page choices are read from the JSON.
 * Failures come back as values holding a message, so the tests compare wording as well as success.
 * The tests share one fixture that points HOME and TMPDIR at its own directories, which lets tilde
 * expansion and temporary copies be checked apart from the real ones. Its TearDown fails a test
 * that leaves a file in TMPDIR, so a document must be destroyed before its test body ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "sorvane_test/temp_dir.hpp"
#include "sorvane/base64.hpp"
#include "sorvane/native_host.hpp"

using namespace sorvane_native_host;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Gives a valid 8 x 4 white image with one black pixel at column 2 of row 1. value() throws if
// encoding fails, so no test goes on with an empty PNG.
std::vector<std::uint8_t> small_png() {
    sorvane_core::Image img(8, 4, sorvane_core::PixelFormat::Gray8, 255);
    img.row(1)[2] = 0;
    return sorvane_zpl::encode_png_gray(img).value();
}

class WithHome : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string because a later setenv may invalidate the pointer
        // getenv returned. nullopt records that the variable was unset, which differs from set but
        // empty.
        old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        old_tmp_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    }
    void TearDown() override {
        // A variable that was unset before the test is removed again, not left as an empty string.
        old_home_ ? (void)::setenv("HOME", old_home_->c_str(), 1) : (void)::unsetenv("HOME");
        old_tmp_ ? (void)::setenv("TMPDIR", old_tmp_->c_str(), 1) : (void)::unsetenv("TMPDIR");
        // Runs after the test body's locals are gone, so a temporary document still here was not
        // removed by its owner.
        EXPECT_TRUE(fs::is_empty(tmp_.path())) << "temporary documents left behind";
    }
    // The stream is a temporary, closed at the end of the statement, so the content is on disk
    // before the caller reads the file.
    void touch(const fs::path& p, std::string_view content = "x") { std::ofstream(p, std::ios::binary) << content; }
    sorvane_test::TempDir home_, tmp_, work_;
    std::optional<std::string> old_home_, old_tmp_;
};

// Follows "Unsupported " and an extension, as in "Unsupported .pdf file. Use PDF, ...".
const std::string unsupported_tail = " file. Use PDF, GIF, PNG, JPG, TIFF, or TXT containing data:image base64.";

}  // namespace

TEST_F(WithHome, ExpandsOnlyTheUsersOwnTilde) {
    EXPECT_EQ(expanded_path("~"), home_.path());
    EXPECT_EQ(expanded_path("~/Labels/a.pdf"), home_.path() / "Labels/a.pdf");
    // Only "~" alone or followed by a slash stands for HOME. Another user's home is not looked up,
    // and a tilde after a space is an ordinary character.
    EXPECT_EQ(expanded_path("~other/a.pdf"), fs::path("~other/a.pdf"));
    EXPECT_EQ(expanded_path(" ~/a.pdf"), fs::path(" ~/a.pdf"));
    EXPECT_EQ(expanded_path("/tmp/x.pdf"), fs::path("/tmp/x.pdf"));
}

TEST_F(WithHome, DocumentPathsNeedAnAcceptedExtension) {
    for (const char* name : {"a.PDF", "b.JpEg", "c.TIF", "d.png", "e.gif", "f.tiff", "g.jpg"}) touch(work_ / name);
    // A directory with an accepted extension passes: this check looks at the name and at
    // existence, not at the kind of file.
    fs::create_directory(work_ / "folder.pdf");
    touch(work_ / "h.webp");
    touch(work_ / "noext");
    for (const char* ok : {"a.PDF", "b.JpEg", "c.TIF", "d.png", "e.gif", "f.tiff", "g.jpg", "folder.pdf"})
        EXPECT_TRUE(ensure_document_path(work_ / ok)) << ok;
    // h.webp and noext both exist, so these errors come from the extension alone, while gone.pdf
    // below has a good extension and fails for being absent.
    EXPECT_EQ(ensure_document_path(work_ / "h.webp").error(), "Choose a PDF, GIF, PNG, JPG, TIFF, or TXT data URL file.");
    EXPECT_EQ(ensure_document_path(work_ / "noext").error(), "Choose a PDF, GIF, PNG, JPG, TIFF, or TXT data URL file.");
    EXPECT_EQ(ensure_document_path(work_ / "gone.pdf").error(), "No such file or directory: " + (work_ / "gone.pdf").string());
}

// Files no reader can take, named for what they are by path and by TXT alike: a FIFO would
// hang the reader, a link loop is no missing file.
TEST_F(WithHome, UnreadableDocumentsAreNamedForWhatTheyAre) {
    for (const char* name : {"pipe.pdf", "pipe.txt"}) ASSERT_EQ(::mkfifo((work_ / name).c_str(), 0600), 0) << name;
    // The relative target is resolved in the link's own directory, so each link points to itself
    // and following it fails with ELOOP.
    for (const char* name : {"loop.pdf", "loop.txt"}) fs::create_symlink(name, work_ / name);
    struct Case { const char* name; std::string expected; };
    const Case cases[] = {
        {"pipe.pdf", "Not a regular file: " + (work_ / "pipe.pdf").string()},
        {"pipe.txt", "Not a regular file: " + (work_ / "pipe.txt").string()},
        {"loop.pdf", "Too many levels of symbolic links: " + (work_ / "loop.pdf").string()},
        {"loop.txt", "Too many levels of symbolic links: " + (work_ / "loop.txt").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto doc = document_by_path({{"path", (work_ / c.name).string()}}, "Missing PDF path.");
        // An assertion, not an expectation, because error() must not be called on a result that
        // holds a value.
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error(), c.expected);
    }
}

TEST_F(WithHome, ClassifiesDocumentBytes) {
    const auto png = small_png();
    const std::string png64 = sorvane_core::base64_encode(png);
    // suffix_or_error serves both outcomes: text starting with a dot is the expected suffix,
    // anything else the expected message. "Unsupported .pdf..." starts with a letter and so counts
    // as a message.
    struct Case { const char* name; std::string filename; std::vector<std::uint8_t> bytes; std::string suffix_or_error; };
    // The bytes decide the type and the filename only words the refusal: PNG bytes named x.txt
    // give .png, while "%PD" named x.pdf is refused. Without an extension the message says
    // ".file", and only the last path component counts, so "dir.v2/notes.txt" gives ".txt", not
    // ".v2/notes.txt".
    const Case cases[] = {
        {"pdf signature", "x.bin", bytes_of("%PDF-not really"), ".pdf"},
        {"three bytes are not a pdf", "x.pdf", bytes_of("%PD"), "Unsupported .pdf" + unsupported_tail},
        {"png bytes", "x.txt", png, ".png"},
        {"data url in capitals with white space", "x.txt", bytes_of("  \n DATA:IMAGE/PNG;BASE64," + png64 + "\r\n"), ".png"},
        {"media type says jpeg, bytes say png", "x.txt", bytes_of("data:image/jpeg;base64," + png64), ".png"},
        {"no comma", "x.txt", bytes_of("data:image/png;base64"), "The TXT image data URL is missing its base64 payload."},
        {"not base64", "x.txt", bytes_of("data:image/png," + png64), "The TXT image data URL must be base64 encoded."},
        {"bad payload", "x.txt", bytes_of("data:image/png;base64,@@@@"), "The TXT image payload is not valid base64."},
        {"unknown bytes, default name", "label.pdf", bytes_of("hello"), "Unsupported .pdf" + unsupported_tail},
        {"unknown bytes, no extension", "README", bytes_of("hello"), "Unsupported .file" + unsupported_tail},
        {"unknown bytes, path name", "dir.v2/notes.txt", bytes_of("plain words"), "Unsupported .txt" + unsupported_tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = document_data_from_bytes(c.filename, c.bytes);
        if (c.suffix_or_error.starts_with(".")) {
            ASSERT_TRUE(data) << data.error();
            EXPECT_EQ(data->suffix, c.suffix_or_error);
        } else {
            ASSERT_FALSE(data);
            EXPECT_EQ(data.error(), c.suffix_or_error);
        }
    }
    // A truncated PNG is refused with the decoder's own message.
    std::vector<std::uint8_t> cut(png.begin(), png.begin() + 40);
    // The PNG signature and header chunk take 33 bytes, so 40 bytes end inside the next chunk's
    // header: enough to be recognised as PNG, too little to decode.
    const auto broken = document_data_from_bytes("x.png", cut);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Could not decode the PNG image")) << broken.error();
}

TEST_F(WithHome, RequestMembersBecomeAConfiguration) {
    using sorvane_job::PrintConfig;
    // Starts from the defaults and changes only what a case names, so the comparison also catches
    // a member that should have stayed untouched.
    const auto config_with = [](auto change) {
        PrintConfig config;
        change(config);
        return config;
    };
    struct Case {
        const char* name;
        const char* request;
        PrintConfig expected;
    };
    // Too large a number is lowered to its limit: threshold 300 to 255, darkness 99 to 30, speed
    // 20 to 14. Speed 0 is raised to 1, but threshold -1 gives the default. For dpi only the low
    // 32 bits count: 4294967596 is 2^32 + 300, hence 300.
    const Case cases[] = {
        {"every member, limits applied",
         R"({"label":"", "dpi":300, "threshold":300, "fit":"cover", "rotate":"left", "cropContent":true,
             "darkness":99, "speed":20, "compression":"rle", "dither":"photo", "mediaSense":"mark"})",
         {"", 300, 255, 30, 14, "cover", "left", true, "rle", "photo", "mark"}},
        {"members of the wrong type keep their defaults",
         R"({"dpi":300.5, "threshold":-1, "speed":0, "darkness":"9", "cropContent":1, "label":4})",
         config_with([](PrintConfig& c) { c.speed = 1; })},
        {"a numeric text is no number", R"({"dpi":"300"})", PrintConfig{}},
        {"higher bits dropped", R"({"dpi":4294967596})", config_with([](PrintConfig& c) { c.dpi = 300; })},
        {"not an object", "[1]", PrintConfig{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(print_config_from_request(json::parse(c.request)), c.expected);
    }
}

TEST_F(WithHome, PageSelectionAndPreviewPage) {
    using sorvane_job::PageSelection;
    struct Case {
        const char* request;
        PageSelection expected;
    };
    // A missing or non-string pageMode means all pages, and a page below 1 becomes 1. Modes are
    // case-sensitive: "Current" is not "current" and falls through to a range, whose text is "1"
    // when pageRange is absent. An empty pageRange is kept as it is.
    const Case cases[] = {
        {"{}", {PageSelection::All{}}},
        {R"({"pageMode":"all","pageRange":"2"})", {PageSelection::All{}}},
        {R"({"pageMode":3})", {PageSelection::All{}}},
        {R"({"pageMode":"current","page":3})", {PageSelection::Current{3}}},
        {R"({"pageMode":"current","page":-3})", {PageSelection::Current{1}}},
        {R"({"pageMode":"Current"})", {PageSelection::Range{"1"}}},
        {R"({"pageMode":"range","pageRange":""})", {PageSelection::Range{""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(page_selection_from_request(json::parse(c.request)), c.expected);
    }

    // The request counts pages from 1 and the preview from 0, so 3 becomes 2. Page 0 stays 0
    // instead of wrapping round to a huge unsigned index, and text or fractions give the first
    // page.
    for (auto [text, page] : {std::pair{"{}", 0}, {R"({"page":0})", 0}, {R"({"page":1})", 0}, {R"({"page":3})", 2},
                              {R"({"page":"3"})", 0}, {R"({"page":2.5})", 0}}) {
        EXPECT_EQ(preview_page_from_request(json::parse(text)), std::uint64_t(page)) << text;
    }
}

TEST_F(WithHome, IntakeByPathAndByPayload) {
    const auto png = small_png();
    const auto txt = work_ / "label.TXT";
    touch(txt, "data:image/png;base64," + sorvane_core::base64_encode(png) + "\n");
    {
        // The inner block ends the document's life here, which must delete its temporary file. The
        // upper-case .TXT is still read as text, and the decoded image goes to a copy that only
        // its owner can read or write.
        auto doc = document_by_path({{"path", txt.string()}}, "Missing PDF path.");
        ASSERT_TRUE(doc) << doc.error();
        ASSERT_TRUE(doc->temporary);
        EXPECT_EQ(doc->path.parent_path(), tmp_.path());
        EXPECT_TRUE(doc->path.filename().string().starts_with(".tmp"));
        EXPECT_EQ(doc->path.extension(), ".png");
        EXPECT_EQ(fs::status(doc->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    const auto pdf = work_ / "a.pdf";
    touch(pdf, "%PDF");
    // A PDF is used where it lies: no copy is made, and temporary stays false so that the user's
    // own file is not treated as one to delete.
    auto direct = document_by_path({{"path", pdf.string()}}, "Missing PDF path.");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->path, pdf);
    EXPECT_FALSE(direct->temporary);

    // An absent, blank or non-string path counts as missing, and the caller supplies the wording.
    for (const json& request : {json::object(), json{{"path", "  "}}, json{{"path", 5}}}) {
        EXPECT_EQ(document_by_path(request, "Missing label path.").error(), "Missing label path.");
    }
    // The leading space is neither trimmed nor skipped to reach the tilde, so the path stays
    // literal and the message shows two spaces.
    EXPECT_EQ(document_by_path({{"path", " ~/a.pdf"}}, "m").error(), "No such file or directory:  ~/a.pdf");

    {
        auto doc = document_by_payload({{"dataBase64", sorvane_core::base64_encode(png)}});
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(doc->path.extension(), ".png");
    }
    EXPECT_EQ(document_by_payload({{"dataBase64", ""}}).error(), "The selected file payload is missing.");
    // A payload is decoded strictly: the leading space (code 32) is refused at offset 0, though
    // white space around a TXT data URL is accepted.
    EXPECT_EQ(document_by_payload({{"dataBase64", " TWFu"}}).error(), "Invalid symbol 32, offset 0.");
    // This payload decodes, so the refusal comes from the type check, with ".file" standing in for
    // the extension "notes" lacks.
    EXPECT_EQ(document_by_payload({{"dataBase64", "aGVsbG8="}, {"filename", "notes"}}).error(),
              "Unsupported .file" + unsupported_tail);
}
