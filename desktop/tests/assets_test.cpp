/*
 * Checks what the window relies on before it shows anything: the compiled-in page files, their
 * lookup and media types, the application context, the storage folders and the file dialog's
 * patterns. The asset tests compare the compiled copies with the files under SORVANE_PAGE_DIR, so
 * that folder must be readable when they run. Most of the others walk a table of cases, with
 * SCOPED_TRACE naming the one that failed. The storage test changes process-wide environment
 * variables and relies on ScopedEnv to restore them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "assets.hpp"
#include "context.hpp"
#include "file_dialog.hpp"
#include "sorvane_test/file_text.hpp"
#include "sorvane_test/scoped_env.hpp"

namespace {

std::string read_source_page_file(const std::string& name) {
    return sorvane_test::read_file(std::string(SORVANE_PAGE_DIR) + "/" + name);
}

std::string bytes_of(const sorvane_desk_shell::Asset& asset) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(asset.bytes.get(), &size));
    // The size is passed along because an image holds zero bytes, at which a plain C string would
    // end.
    return std::string(data, size);
}

TEST(CompiledAssets, HoldEveryPageFileByteForByte) {
    std::string error;
    const auto assets = sorvane_desk_shell::load_compiled_assets(&error);
    // ASSERT stops the test here, since the lines below dereference the result; the loader's own
    // message is printed with the failure.
    ASSERT_TRUE(assets) << error;
    for (const char* name : {"index.html", "main.js", "styles.css", "favicon.png"}) {
        SCOPED_TRACE(name);
        const auto* asset = sorvane_desk_shell::find_asset(*assets, std::string("/") + name);
        ASSERT_NE(asset, nullptr);
        const std::string source = read_source_page_file(name);
        // Two empty strings would compare equal, so an empty source must fail before the
        // comparison can pass for nothing.
        ASSERT_FALSE(source.empty());
        EXPECT_EQ(bytes_of(*asset), source);
    }
}

// The whole type string is compared, so the text files must keep their charset part, while the
// image has none.
TEST(CompiledAssets, ServedWithTheirMediaType) {
    std::string error;
    const auto assets = sorvane_desk_shell::load_compiled_assets(&error);
    ASSERT_TRUE(assets) << error;
    struct Case { const char* path; const char* type; };
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/main.js", "text/javascript; charset=utf-8"},
        {"/styles.css", "text/css; charset=utf-8"},
        {"/favicon.png", "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto* asset = sorvane_desk_shell::find_asset(*assets, c.path);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->mime_type, c.type);
    }
}

// WebKit will not run a script or apply a style served as bytes of no known kind, so a file
// of a new kind added to page/ must come with its type.
TEST(CompiledAssets, EveryPageFileHasAKnownMediaType) {
    namespace fs = std::filesystem;
    std::string error;
    const auto assets = sorvane_desk_shell::load_compiled_assets(&error);
    ASSERT_TRUE(assets) << error;
    std::size_t files = 0;
    // Walks the folder itself instead of a fixed list, so a new file, in a subfolder too, is
    // checked without touching this test.
    for (const auto& entry : fs::recursive_directory_iterator(SORVANE_PAGE_DIR)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // Turns a file into its request path: img/a.png under the page folder becomes
        // "/img/a.png".
        const std::string path = "/" + entry.path().lexically_relative(SORVANE_PAGE_DIR).generic_string();
        SCOPED_TRACE(path);
        const auto* asset = sorvane_desk_shell::find_asset(*assets, path);
        ASSERT_NE(asset, nullptr);
        EXPECT_NE(asset->mime_type, "application/octet-stream");
    }
    // The loop has shown that each source file is compiled in; equal counts then show that nothing
    // else is, such as a file since removed from the folder.
    EXPECT_EQ(files, assets->size());
}

// A query or fragment is cut off before the lookup, and both "/" and the empty path lead to the
// index page. Otherwise the match is exact: letter case counts, the leading slash is required and
// ".." is not resolved.
TEST(FindAsset, ReadsThePathOfARequest) {
    std::string error;
    const auto assets = sorvane_desk_shell::load_compiled_assets(&error);
    ASSERT_TRUE(assets) << error;
    const auto* index = sorvane_desk_shell::find_asset(*assets, "/index.html");
    ASSERT_NE(index, nullptr);
    struct Case { const char* path; bool index; bool found; };
    const Case cases[] = {
        {"/", true, true},
        {"", true, true},
        {"/index.html?lang=en", true, true},
        {"/index.html#top", true, true},
        {"/main.js", false, true},
        {"/missing.js", false, false},
        {"index.html", false, false},
        {"/../index.html", false, false},
        {"/INDEX.HTML", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto* found = sorvane_desk_shell::find_asset(*assets, c.path);
        EXPECT_EQ(found != nullptr, c.found);
        if (c.index) {
            // Compares pointers, not contents: the aliases must yield the same stored asset.
            EXPECT_EQ(found, index);
        }
    }
}

// Only the part after the last dot of the file name counts, in either letter case.
// "/no.kind.we.serve" is judged by "serve", and the dot in "/dir.v2/file" belongs to the folder,
// so that file has no extension.
TEST(MimeTypeFor, ChoosesByExtension) {
    struct Case { const char* path; const char* type; };
    const Case cases[] = {
        {"/a.HTML", "text/html; charset=utf-8"},
        {"/x/y.Png", "image/png"},
        {"/no.kind.we.serve", "application/octet-stream"},
        {"/noextension", "application/octet-stream"},
        {"/dir.v2/file", "application/octet-stream"},
        {"/archive.zip", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(sorvane_desk_shell::mime_type_for(c.path), c.type);
    }
}

// A window whose page is not compiled in would open blank; the context refuses to be built
// instead, so every window it names has its page.
TEST(AppContext, EveryWindowsPageIsCompiledIn) {
    const auto context = sorvane_desk_shell::build_app_context_on_own_thread();
    ASSERT_TRUE(context) << context.error();
    // "main" is the window the shell opens; the loop alone would also pass with no windows at all.
    ASSERT_TRUE(context->windows.contains("main"));
    for (const auto& [label, window] : context->windows) {
        SCOPED_TRACE(label);
        // The map key and the window's own label are two copies of one name and must agree.
        EXPECT_EQ(window.label, label);
        const auto* page = sorvane_desk_shell::find_asset(context->assets, window.page);
        ASSERT_NE(page, nullptr) << window.page;
        EXPECT_EQ(page->mime_type, "text/html; charset=utf-8");
    }
}

// An XDG folder is used only when it is an absolute path. The last case covers both ways to fall
// back to HOME: "rel/data" is relative and the cache variable is set but empty.
TEST(StorageDirs, FollowXdgThenHome) {
    struct Case { const char* name; const char* data_home; const char* cache_home; const char* data; const char* cache; };
    const Case cases[] = {
        {"defaults under HOME", nullptr, nullptr, "/home/u/.local/share/sorvane-desk", "/home/u/.cache/sorvane-desk"},
        {"XDG folders", "/x/data", "/x/cache", "/x/data/sorvane-desk", "/x/cache/sorvane-desk"},
        {"relative XDG is ignored", "rel/data", "", "/home/u/.local/share/sorvane-desk",
         "/home/u/.cache/sorvane-desk"},
    };
    // A fixed HOME makes the expected paths the same on every machine. It is declared outside the
    // loop so that it holds for every case.
    const sorvane_test::ScopedEnv home("HOME", "/home/u");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unset, not empty, where the case says so; each ScopedEnv puts back what was there.
        const sorvane_test::ScopedEnv data("XDG_DATA_HOME", c.data_home ? c.data_home : "");
        // Comes after the ScopedEnv above, which has to record the original value before the
        // variable is removed.
        if (c.data_home == nullptr) ::unsetenv("XDG_DATA_HOME");
        const sorvane_test::ScopedEnv cache("XDG_CACHE_HOME", c.cache_home ? c.cache_home : "");
        if (c.cache_home == nullptr) ::unsetenv("XDG_CACHE_HOME");
        // Called anew for each case, so the folders must follow the environment as it is at the
        // time of the call.
        const auto dirs = sorvane_desk_shell::storage_dirs();
        EXPECT_EQ(dirs.data, c.data);
        EXPECT_EQ(dirs.cache, c.cache);
    }
}

// Each letter becomes a class of its lower and upper case, in that order even for "TIFF". The 4 in
// "mp4" has no case and stays bare, while the star in "a*" is bracketed so that it matches only a
// real star.
TEST(CaseInsensitiveGlob, MatchesEitherCaseAndNothingElse) {
    struct Case { const char* extension; const char* glob; };
    const Case cases[] = {
        {"pdf", "*.[pP][dD][fF]"},
        {"TIFF", "*.[tT][iI][fF][fF]"},
        {"mp4", "*.[mM][pP]4"},
        {"a*", "*.[aA][*]"},
        {"", "*."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(sorvane_desk_shell::case_insensitive_glob(c.extension), c.glob);
    }
}

}  // namespace
