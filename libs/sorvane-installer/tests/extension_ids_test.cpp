/*
 * Checks which extension IDs are found and allowed, by building small browser profile trees below
 * the fixture's home folder and comparing whole ID lists. Preference files and Extensions folders
 * are written first, then the scan reads them from disk. Because each call reads the files and the
 * environment again, a test can rewrite them between checks. Expected lists are in byte order, as
 * the functions return them.
 */
#include <gtest/gtest.h>

#include "home_fixture.hpp"
#include "installer_internal.hpp"

using namespace sorvane_installer;
using nlohmann::json;
using Ids = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

const std::string kDefault(DEFAULT_EXTENSION_ID);

class BrowserProfiles : public sorvane_installer_test::PrivateHome {
protected:
    // These folders are spelled out instead of taken from browser_user_data_dirs(), so a changed
    // location there makes the tests fail.
    fs::path chrome() const { return home() / ".config" / "google-chrome"; }
    fs::path chromium() const { return home() / ".config" / "chromium"; }

    // A preference file whose extension "settings" holds one entry per ID.
    static void write_prefs(const fs::path& file, const json& entries) {
        // The "other" key stands beside "extensions" to show that unrelated preferences do no
        // harm.
        write_file(file, json{{"extensions", {{"settings", entries}}}, {"other", 1}}.dump());
    }
    // The nested braces build an object inside an object: {"manifest": {"name": NAME}}.
    static json inline_manifest(const std::string& name) { return {{"manifest", {{"name", name}}}}; }
    static void write_manifest(const fs::path& folder, const std::string& name) {
        write_file(folder / "manifest.json", json{{"name", name}, {"version", "1"}}.dump(2));
    }
};

}  // namespace

// Missing browser folders must give an empty scan, not an error, and the built-in ID must still be
// allowed.
TEST_F(BrowserProfiles, NoBrowserDataAllowsTheDefaultIdOnly) {
    EXPECT_EQ(installed_extension_ids(EXTENSION_NAME), Ids{});
    EXPECT_EQ(configured_extension_ids(), Ids{kDefault});
}

TEST_F(BrowserProfiles, EnvironmentAddsTrimmedIdsOnce) {
    struct Case { const char* name; const char* value; Ids expected; };
    // The first row splits into seven pieces, three of them empty after trimming. "pppp" comes
    // twice and the default is already in the list, so three IDs remain. In the last row one bad
    // byte also discards the valid "cccc" after the comma.
    const Case cases[] = {
        {"spaces, empty pieces, repeats and the default again",
         " pppp , ,aaaa,,pppp,kbmcgjdnoaelfhpibijcdkmnoglepahc, ", Ids{"aaaa", kDefault, "pppp"}},
        {"empty", "", Ids{kDefault}},
        {"only separators", " , ,", Ids{kDefault}},
        {"Unicode white space is trimmed", "\u3000cccc\u00a0", Ids{"cccc", kDefault}},
        {"inner spaces stay", "a b", Ids{"a b", kDefault}},
        {"not UTF-8 is ignored whole", "\xff,cccc", Ids{kDefault}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("TQ418_EXTENSION_IDS", c.value, 1);
        EXPECT_EQ(configured_extension_ids(), c.expected);
    }
}

TEST_F(BrowserProfiles, ScansDefaultAndNumberedProfilesOfBothBrowsers) {
    // Every row gets a matching extension, so only the folder's name and place decide whether its
    // ID is found.
    struct Case { fs::path profile; const char* id; bool scanned; };
    const Case cases[] = {
        {chrome() / "Default", "id-chrome-default", true},
        {chrome() / "Profile 3", "id-chrome-profile-3", true},
        {chromium() / "Default", "id-chromium-default", true},
        {chromium() / "Profile 12", "id-chromium-profile-12", true},
        {chrome() / "System Profile", "id-system", false},
        {chrome() / "Guest Profile", "id-guest", false},
        {chrome() / "Profile3", "id-no-space", false},
        {chrome() / "default", "id-lower-case", false},
        {home() / ".config" / "Default", "id-outside", false},
    };
    Ids expected;
    for (const auto& c : cases) {
        write_prefs(c.profile / "Preferences", {{c.id, inline_manifest("Sorvane for Zebra")}});
        if (c.scanned) expected.push_back(c.id);
    }
    // The scan returns sorted IDs, so sorting here lets rows be added in any order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(installed_extension_ids(EXTENSION_NAME), expected);

    // A file where a profile folder would be is no profile.
    write_file(chrome() / "Profile 9", "{}");
    // "Profile 9" would pass the name test, but the folder listing leaves out plain files.
    EXPECT_EQ(installed_extension_ids(EXTENSION_NAME), expected);
}

TEST_F(BrowserProfiles, PreferenceEntriesMatchTheNameExactly) {
    const fs::path unpacked = home() / "src" / "unpacked";
    const fs::path other = home() / "src" / "other";
    write_manifest(unpacked, "Sorvane for Zebra");
    write_manifest(other, "Something else");
    // Each entry tries one way to match or miss. "other-name-then-path" is found although its
    // inline name is wrong, because its folder holds a matching manifest. Entries of the wrong
    // type must be passed over without an exception and without hiding their neighbours.
    write_prefs(chrome() / "Default" / "Secure Preferences",
                {{"exact", inline_manifest("Sorvane for Zebra")},
                 {"letter-case", inline_manifest("sorvane for zebra")},
                 {"trailing-space", inline_manifest("Sorvane for Zebra ")},
                 {"name-not-string", {{"manifest", {{"name", 5}}}}},
                 {"by-path", {{"path", unpacked.string()}}},
                 {"other-name-then-path", {{"manifest", {{"name", "Old name"}}}, {"path", unpacked.string()}}},
                 {"path-to-other", {{"path", other.string()}}},
                 {"path-missing", {{"path", (home() / "gone").string()}}},
                 {"path-not-string", {{"path", 7}}},
                 {"entry-not-object", "x"}});
    // "exact" stands in both files and must be reported once; "from-preferences" shows that the
    // second file is read even when the first one had matches.
    write_prefs(chrome() / "Default" / "Preferences",
                {{"exact", inline_manifest("Sorvane for Zebra")}, {"from-preferences", inline_manifest("Sorvane for Zebra")}});
    // The parentheses around the expected list keep the macro from splitting it at its commas.
    EXPECT_EQ(installed_extension_ids(EXTENSION_NAME),
              (Ids{"by-path", "exact", "from-preferences", "other-name-then-path"}));
}

TEST_F(BrowserProfiles, DamagedPreferenceFilesAreSkipped) {
    const std::string found = R"({"extensions":{"settings":{"found":{"manifest":{"name":"Sorvane for Zebra"}}}}})";
    struct Case { const char* name; std::string text; bool counts; };
    // "cut short" loses three of the five closing braces. The "not UTF-8" row takes off the last
    // brace, adds a key and closes the object again, so the bad byte is the only thing wrong with
    // it.
    const Case cases[] = {
        {"white space after the value", found + " \n\t", true},
        {"letter after the value", found + " x", false},
        {"cut short", found.substr(0, found.size() - 3), false},
        {"not UTF-8", found.substr(0, found.size() - 1) + ",\"x\":\"\xff\"}", false},
        {"settings is an array", R"({"extensions":{"settings":[{"manifest":{"name":"Sorvane for Zebra"}}]}})", false},
        {"extensions is a string", R"({"extensions":"settings"})", false},
        {"not an object", "[1]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the same file, so a result cannot come from an earlier row.
        write_file(chrome() / "Default" / "Preferences", c.text);
        EXPECT_EQ(installed_extension_ids(EXTENSION_NAME), c.counts ? Ids{"found"} : Ids{});
    }
}

TEST_F(BrowserProfiles, ExtensionsFolderJudgesTheLastVersionInPathOrder) {
    const fs::path extensions = chromium() / "Profile 3" / "Extensions";
    // 1.0.9_0 sorts after 1.0.10_0 byte by byte, so it is the version read.
    write_manifest(extensions / "nine-matches" / "1.0.9_0", "Sorvane for Zebra");
    write_manifest(extensions / "nine-matches" / "1.0.10_0", "Renamed");
    write_manifest(extensions / "ten-matches" / "1.0.9_0", "Renamed");
    // This name matches but is not read: 1.0.9_0 sorts last and says "Renamed", so "ten-matches"
    // stays out.
    write_manifest(extensions / "ten-matches" / "1.0.10_0", "Sorvane for Zebra");
    write_manifest(extensions / "letter-case" / "1.0_0", "SORVANE FOR ZEBRA");
    // Writing a script creates the version folder without a manifest.json, which must count as no
    // match.
    write_file(extensions / "no-manifest" / "1.0_0" / "background.js", "");
    // With no version folder there is no last one to read, so this covers the empty test before
    // back().
    fs::create_directories(extensions / "no-versions");
    write_file(extensions / "a-file", "");
    // The manifest matches, but the folder name is not UTF-8 and so cannot serve as an ID.
    write_manifest(extensions / "bad\xff-name" / "1.0_0", "Sorvane for Zebra");
    EXPECT_EQ(installed_extension_ids(EXTENSION_NAME), Ids{"nine-matches"});
}

TEST_F(BrowserProfiles, InstalledExtensionsJoinTheConfiguredIds) {
    write_prefs(chrome() / "Default" / "Preferences", {{"zzzz", inline_manifest("Sorvane for Zebra")}});
    write_manifest(chromium() / "Default" / "Extensions" / "zzzz" / "2_0", "Sorvane for Zebra");
    write_manifest(chromium() / "Default" / "Extensions" / "bbbb" / "2_0", "Sorvane for Zebra");
    ::setenv("TQ418_EXTENSION_IDS", "bbbb", 1);
    // "zzzz" comes from one browser's preferences and the other's Extensions folder, "bbbb" from a
    // folder and the environment. Each appears once, with the default sorted between them.
    EXPECT_EQ(configured_extension_ids(), (Ids{"bbbb", kDefault, "zzzz"}));
}
