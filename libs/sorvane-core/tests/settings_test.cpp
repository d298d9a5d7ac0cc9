/*
 * Tests the settings file through its whole life: loading with defaults for what is missing or
 * damaged, saving in one fixed form, changing single values, and moving a file from the legacy
 * folder. The fixtures point HOME at a temporary folder, so the paths worked out by the library
 * lead there. Several tests fork processes that share that folder, to show that saves and moves
 * stay whole when they overlap. Expected files are compared byte for byte, so a change of member
 * order or indentation shows up here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "sorvane_test/file_text.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane/settings.hpp"

using namespace sorvane_core;
namespace fs = std::filesystem;

namespace {

// Gives a test a HOME of its own and puts the former one back afterwards. Paths must be asked for
// after SetUp, since settings_path() depends on HOME.
class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("HOME");
        // Copied into a string because the pointer from getenv may no longer hold the old value
        // after setenv. An unset HOME is remembered as nullopt, so TearDown can unset it again
        // rather than leave it empty.
        old_home_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("HOME", home_.path().c_str(), 1);
    }
    void TearDown() override {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    // Writes raw text past save_settings, so a test can plant content that saving would refuse or
    // tidy up. The folder is made first, as an ofstream does not create one.
    void write_settings(const std::string& text) {
        fs::create_directories(settings_path().parent_path());
        std::ofstream(settings_path(), std::ios::binary) << text;
    }
    static std::string file_text() { return sorvane_test::read_file(settings_path()); }
    sorvane_test::TempDir home_;
    std::optional<std::string> old_home_;
    sorvane_test::ScopedXdgDefaults xdg_;
};

// What loading falls back to; saved, it reads as no custom sizes, "4x6" and "Auto".
const Settings defaults{};

}  // namespace

TEST_F(SettingsStore, MissingOrDamagedFilesGiveDefaults) {
    EXPECT_EQ(settings_path(), home_.path() / ".config" / "sorvane" / "settings.json");
    EXPECT_EQ(load_settings(), defaults);
    // Loading alone must not create the folder.
    EXPECT_FALSE(fs::exists(settings_path().parent_path()));

    // The last text is sound JSON whose members have the wrong type; the others are not an object,
    // are cut short or empty, have text after the object, or are not UTF-8.
    for (const char* text : {"[]", "null", "{", "", "{} x", "\xff\xfe", "{\"lastPrinter\": 5, \"lastLabelSize\": []}"}) {
        SCOPED_TRACE(text);
        write_settings(text);
        EXPECT_EQ(load_settings(), defaults);
    }
}

TEST_F(SettingsStore, LoadNormalisesMemberByMember) {
    // Only "4.5x6" survives in the list: "4x6" is not a custom size, 7 and "word" are skipped, and
    // the last entry repeats "4.50x6". The unknown member "other" does no harm.
    write_settings(R"({"customLabelSizes": ["4x6", "4.50x6", 7, "word", "4.5x6"],
                       "lastLabelSize": "4 X 6 in", "lastPrinter": "  Zebra ZD421 ", "other": 1})");
    EXPECT_EQ(load_settings(), (Settings{{"4.5x6"}, "4x6", "Zebra ZD421"}));
    // Each member fails in its own way: a string in place of a list, a size that does not parse,
    // and a printer name that is blank once trimmed.
    write_settings(R"({"customLabelSizes": "4x5", "lastLabelSize": "abc", "lastPrinter": " \t "})");
    EXPECT_EQ(load_settings(), defaults);
}

TEST_F(SettingsStore, SavedFileHasTheFixedForm) {
    // The returned settings are the normalised ones that went into the file, not the ones passed
    // in.
    const auto saved = save_settings({{"5x5", "4x6", "5x5"}, "2.250x1.25", "  Office  "});
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, (Settings{{"5x5"}, "2.25x1.25", "Office"}));
    EXPECT_EQ(file_text(),
              "{\n  \"customLabelSizes\": [\n    \"5x5\"\n  ],\n  \"lastLabelSize\": \"2.25x1.25\",\n"
              "  \"lastPrinter\": \"Office\"\n}\n");
    ASSERT_TRUE(save_settings({}));
    EXPECT_EQ(file_text(), "{\n  \"customLabelSizes\": [],\n  \"lastLabelSize\": \"4x6\",\n  \"lastPrinter\": \"Auto\"\n}\n");
    // Nothing but the settings file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_path().parent_path()), fs::directory_iterator()), 1);

    // Saving is stricter than loading: a bad last size is an error here, while load_settings
    // replaces it with the default. The file from the save before stays in place, which is why
    // defaults are read next.
    const auto bad = save_settings({{}, "abc", "X"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Label size must look like 4x6.");
    EXPECT_EQ(load_settings(), defaults);
}

TEST_F(SettingsStore, RememberSettings) {
    // The last argument asks for the size to join the custom list. The list stays empty all the
    // same, because 2.25x1.25 does not count as custom.
    ASSERT_TRUE(remember_settings("2.25 x 1.25", std::nullopt, true));
    EXPECT_EQ(load_settings(), (Settings{{}, "2.25x1.25", "Auto"}));

    ASSERT_TRUE(remember_settings("4.5x6", "Zebra", true));
    // The same size in another spelling adds no second entry, and nullopt for the printer keeps
    // "Zebra".
    ASSERT_TRUE(remember_settings("4.50 x 6", std::nullopt, true));
    EXPECT_EQ(load_settings(), (Settings{{"4.5x6"}, "4.5x6", "Zebra"}));

    // With false the size becomes the last one used but is not added to the list.
    ASSERT_TRUE(remember_settings("5x5", std::nullopt, false));
    EXPECT_EQ(load_settings(), (Settings{{"4.5x6"}, "5x5", "Zebra"}));

    // A blank printer is a value and resets the name to "Auto", unlike nullopt, which leaves it as
    // it was.
    ASSERT_TRUE(remember_settings(std::nullopt, "   ", false));
    EXPECT_EQ(load_settings().last_printer, "Auto");
    ASSERT_TRUE(remember_settings(std::nullopt, "Office", false));

    const auto bad = remember_settings("wide", "Other", false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Label size must look like 4x6.");
    // The bad size stops the whole change, so the printer "Other" passed with it is not stored
    // either.
    EXPECT_EQ(load_settings().last_printer, "Office");

    // A full list drops the new size again, but it still becomes the last size.
    std::vector<std::string> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back(std::to_string(i) + "x9");
    ASSERT_TRUE(save_settings({twenty, "4x6", "Auto"}));
    const auto full = remember_settings("21x9", std::nullopt, true);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->custom_label_sizes, twenty);
    EXPECT_EQ(full->last_label_size, "21x9");
}

TEST_F(SettingsStore, UnwritableFolderIsReported) {
    write_settings("{}");
    fs::remove_all(settings_path().parent_path());
    // A plain file in the folder's place makes the save fail for root too, which taking away write
    // permission would not do.
    std::ofstream(settings_path().parent_path()) << "a file where the folder should be";
    const auto r = save_settings({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Could not save settings: ")) << r.error().message();
}

TEST_F(SettingsStore, HomeFallsBackToTheWorkingFolder) {
    ::unsetenv("HOME");
    EXPECT_EQ(settings_path(), fs::path(".") / ".config" / "sorvane" / "settings.json");
    EXPECT_EQ(legacy_settings_path(), fs::path(".") / ".tq418-bridge" / "settings.json");
    ::setenv("HOME", "/tmp/\xff", 1);
    // A HOME that is not valid UTF-8 is treated like an unset one, for both the current and the
    // legacy path.
    EXPECT_EQ(settings_path(), fs::path(".") / ".config" / "sorvane" / "settings.json");
    EXPECT_EQ(legacy_settings_path(), fs::path(".") / ".tq418-bridge" / "settings.json");
}

// Many processes saving at once: a reader must never meet a cut or empty file.
TEST_F(SettingsStore, ConcurrentSavesNeverLeaveAnUnreadableFile) {
    // Puts a file in place before the writers start, so the reading loop cannot meet a missing one
    // and count it as a bad read.
    ASSERT_TRUE(save_settings({}));
    std::vector<pid_t> writers;
    for (int w = 0; w < 6; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int i = 0; i < 150; ++i) {
                std::vector<std::string> sizes;
                // The list passed in grows from 1 to 20 sizes and starts over, so the file's
                // length keeps changing and a partly replaced file would not parse.
                for (int k = 0; k <= (i + w) % 20; ++k) sizes.push_back(std::to_string(k + 1) + "x" + std::to_string(w + 1));
                // The child leaves through _exit, so it runs neither the remaining tests nor the
                // fixture's destructors, which belong to the parent. Status 2 reports a failed
                // save.
                if (!save_settings({sizes, "4x6", "Printer " + std::to_string(w)})) ::_exit(2);
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    int bad_reads = 0;
    for (int i = 0; i < 3000; ++i) {
        // With exceptions turned off, a text that does not parse comes back as a discarded value
        // and is counted. Three members are expected because no conversion choice is set, and
        // unset ones are not written.
        const auto value = nlohmann::json::parse(sorvane_test::read_file(settings_path()), nullptr, false);
        if (value.is_discarded() || !value.is_object() || value.size() != 3) ++bad_reads;
    }
    for (pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(bad_reads, 0);
    // Which writer saved last is not known, so only the common prefix can be checked.
    EXPECT_TRUE(load_settings().last_printer.starts_with("Printer "));
    // No temporary files are left beside the settings.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_path().parent_path()), fs::directory_iterator()), 1);
}

namespace {

// Settings an earlier version saved in ~/.tq418-bridge, to be found again after the move.
const std::string earlier_text =
    "{\n  \"customLabelSizes\": [\n    \"2.5x1.5\"\n  ],\n  \"lastLabelSize\": \"2.5x1.5\",\n  \"lastPrinter\": \"Shipping\"\n}\n";
// The parsed form of earlier_text; change the two together.
const Settings earlier{{"2.5x1.5"}, "2.5x1.5", "Shipping"};

// Starts a test with a legacy settings file in place and no new one, the state in which a move is
// due.
class EarlierSettings : public SettingsStore {
protected:
    void SetUp() override {
        // Must come first: legacy_settings_path() follows HOME, and before this call that is still
        // the user's own folder.
        SettingsStore::SetUp();
        fs::create_directories(legacy_settings_path().parent_path());
        std::ofstream(legacy_settings_path(), std::ios::binary) << earlier_text;
        // An explicit mode, so that a later check can tell a mode that was carried over from one a
        // new file happens to get.
        fs::permissions(legacy_settings_path(), fs::perms(0640));
    }
    // Follows links and returns the permission bits without the file type. It uses EXPECT because
    // ASSERT cannot be used in a function that returns a value; when stat fails the result is 0.
    static mode_t mode_of(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
};

}  // namespace

TEST_F(EarlierSettings, AreMovedOnceByTheFirstLoadOrSave) {
    struct Case {
        const char* name;
        bool save;  // else load
    };
    for (const Case c : {Case{"load", false}, Case{"remember", true}}) {
        SCOPED_TRACE(c.name);
        // The round before has moved the legacy file and made .config, so both are set back;
        // otherwise the second case would have nothing to move.
        fs::remove_all(home_.path() / ".config");
        std::ofstream(legacy_settings_path(), std::ios::binary) << earlier_text;
        fs::permissions(legacy_settings_path(), fs::perms(0640));
        if (c.save) {
            // Only the printer is given, so the size and list in the result must come from the
            // legacy file. Bytes and mode are compared only in the load case, since this one
            // rewrites the content.
            const auto saved = remember_settings(std::nullopt, "Office", false);
            ASSERT_TRUE(saved) << saved.error().message();
            EXPECT_EQ(*saved, (Settings{{"2.5x1.5"}, "2.5x1.5", "Office"})) << "the earlier settings are built on";
        } else {
            EXPECT_EQ(load_settings(), earlier);
            EXPECT_EQ(file_text(), earlier_text) << "moved byte for byte";
            EXPECT_EQ(mode_of(settings_path()), 0640u) << "and with its mode";
        }
        EXPECT_FALSE(fs::exists(legacy_settings_path()));
        // Missing folders are made 0700, parents included, as create_private_folders does.
        EXPECT_EQ(mode_of(home_.path() / ".config"), 0700u);
        EXPECT_EQ(mode_of(settings_path().parent_path()), 0700u);
        EXPECT_EQ(std::distance(fs::directory_iterator(settings_path().parent_path()), fs::directory_iterator()), 1);
    }
    // The folder it came from stays: the browser's launcher lives there.
    EXPECT_TRUE(fs::is_directory(legacy_settings_path().parent_path()));
}

TEST_F(EarlierSettings, MoveToTheFolderTheVariableNames) {
    // xdg_variable takes the value only because it is absolute; a relative one would be ignored
    // and the file would end up under ~/.config.
    const sorvane_test::ScopedEnv config("XDG_CONFIG_HOME", (home_.path() / "conf").string());
    EXPECT_EQ(load_settings(), earlier);
    EXPECT_EQ(sorvane_test::read_file(home_.path() / "conf/sorvane/settings.json"), earlier_text);
    EXPECT_FALSE(fs::exists(home_.path() / ".config"));
    EXPECT_FALSE(fs::exists(legacy_settings_path()));
}

TEST_F(EarlierSettings, AreLeftAloneOnceNewSettingsExist) {
    ASSERT_TRUE(save_settings({{}, "4x8", "New"}));
    // The save moved the earlier file first; one written again later is not taken.
    EXPECT_FALSE(fs::exists(legacy_settings_path()));
    std::ofstream(legacy_settings_path(), std::ios::binary) << earlier_text;
    const std::string new_text = file_text();
    const auto moved = move_legacy_settings();
    ASSERT_TRUE(moved);
    // A legacy file is there again, but existing new settings win, and that counts as success
    // rather than as an error.
    EXPECT_EQ(*moved, SettingsMove::NothingToMove);
    EXPECT_EQ(load_settings(), (Settings{{}, "4x8", "New"}));
    ASSERT_TRUE(remember_settings("3x2", std::nullopt, false));
    EXPECT_EQ(sorvane_test::read_file(legacy_settings_path()), earlier_text);
}

TEST_F(EarlierSettings, ALinkIsCopiedThroughAndWhatItLeadsToStays) {
    const fs::path kept = home_.path() / "dotfiles-settings.json";
    fs::rename(legacy_settings_path(), kept);
    // The relative target is resolved from the link's own folder, so "../" leads back to the home
    // folder where the kept file lies.
    fs::create_symlink("../dotfiles-settings.json", legacy_settings_path());
    EXPECT_EQ(load_settings(), earlier);
    // symlink_status looks at the entry itself, so a link moved over as a link would fail here,
    // though its content would read the same.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings_path())));
    EXPECT_EQ(file_text(), earlier_text);
    EXPECT_EQ(mode_of(settings_path()), 0640u);
    // Here too the link itself is asked about, not what it leads to: the link is gone while the
    // file behind it stays.
    EXPECT_FALSE(fs::exists(fs::symlink_status(legacy_settings_path())));
    EXPECT_EQ(sorvane_test::read_file(kept), earlier_text);
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_path().parent_path()), fs::directory_iterator()), 1);
}

// A move that cannot be done loses nothing: the earlier file stays as it was and is what is
// read, and the program goes on.
TEST_F(EarlierSettings, AFailedMoveKeepsAndReadsTheEarlierFile) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
        bool needs_non_root;  // root writes into any folder
        int error;
    };
    const fs::path config = home_.path() / ".config";
    // ENOTDIR is what create_private_folders returns when mkdir meets something that is not a
    // folder: with .config a file, mkdir gives EEXIST and is_folder says no. EACCES comes from
    // mode 0500, which lets a folder be entered but nothing be created in it.
    const Case cases[] = {
        {"a file where the base folder should be", [&] { std::ofstream(config) << "x"; }, false, ENOTDIR},
        {"a file where the folder should be",
         [&] { fs::create_directory(config); std::ofstream(config / "sorvane") << "x"; }, false, ENOTDIR},
        {"the base folder is not writable",
         [&] { fs::create_directory(config); fs::permissions(config, fs::perms(0500)); }, true, EACCES},
        {"the folder is not writable",
         [&] { fs::create_directories(config / "sorvane"); fs::permissions(config / "sorvane", fs::perms(0500)); },
         true, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Skipped before spoil() runs, so there is nothing to put back.
        if (c.needs_non_root && ::geteuid() == 0) continue;
        c.spoil();
        const auto moved = move_legacy_settings();
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), c.error);
        // The failed move does not surface here: loading falls back to reading the legacy file
        // where it lies.
        EXPECT_EQ(load_settings(), earlier);
        // A save goes where the settings now belong, or says why it cannot; the earlier file
        // is untouched either way.
        const auto saved = remember_settings(std::nullopt, "Office", false);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), "Could not save settings: " + std::string(std::strerror(c.error)));
        EXPECT_EQ(sorvane_test::read_file(legacy_settings_path()), earlier_text);
        EXPECT_EQ(mode_of(legacy_settings_path()), 0640u);
        // Write permission has to return before remove_all, which cannot delete entries from a
        // folder it may not write to. The checks pass over the cases where a plain file took the
        // folder's place.
        if (fs::is_directory(config)) fs::permissions(config, fs::perms(0700));
        if (fs::is_directory(config / "sorvane")) fs::permissions(config / "sorvane", fs::perms(0700));
        fs::remove_all(config);
    }
    // Once the way is clear, the next load moves it.
    EXPECT_EQ(load_settings(), earlier);
    EXPECT_EQ(file_text(), earlier_text);
    EXPECT_FALSE(fs::exists(legacy_settings_path()));
}

// The window and browser hosts start together: all of them read the earlier settings, one of
// them moves the file, and no one's move replaces what another placed.
TEST_F(EarlierSettings, ProcessesMovingAtOnceAllReadTheSameSettings) {
    std::vector<pid_t> readers;
    for (int r = 0; r < 8; ++r) {
        const pid_t pid = ::fork();
        // Loading triggers the move, so the children race for it. A child exits with 3 if it read
        // anything else, such as defaults from the moment between two steps.
        if (pid == 0) ::_exit(load_settings() == earlier ? 0 : 3);
        readers.push_back(pid);
    }
    for (pid_t pid : readers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(file_text(), earlier_text);
    EXPECT_FALSE(fs::exists(legacy_settings_path()));
    // A single entry shows that the processes that lost the race left no temporary files behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_path().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsStore, ConversionChoicesAreWrittenOnlyOnceSetAndReadBackMemberByMember) {
    Settings chosen;
    // The values stand for fit, rotate, threshold and dither, in that order. Words are trimmed and
    // put in lower case, so " Actual " is saved as "actual".
    chosen.conversion = {" Actual ", "left", std::uint8_t{90}, std::nullopt};
    const auto saved = save_settings(chosen);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->conversion, (ConversionChoices{"actual", "left", std::uint8_t{90}, std::nullopt}));
    // The unset dither has no member in the file at all, not even a null.
    EXPECT_EQ(file_text(),
              "{\n  \"customLabelSizes\": [],\n  \"lastLabelSize\": \"4x6\",\n  \"lastPrinter\": \"Auto\",\n"
              "  \"fit\": \"actual\",\n  \"rotate\": \"left\",\n  \"threshold\": 90\n}\n");
    // The label and printer are changed without touching them.
    ASSERT_TRUE(remember_settings("4x8", "Office", false));
    EXPECT_EQ(load_settings().conversion, (ConversionChoices{"actual", "left", std::uint8_t{90}, std::nullopt}));

    // Members of the wrong kind or out of range read as unset; a blank word is no choice.
    write_settings(R"({"fit": 5, "rotate": "  ", "threshold": 256, "dither": " Photo "})");
    // 256 is one more than a std::uint8_t holds and must read as unset, not wrap to 0. The good
    // "dither" is kept although its three neighbours are dropped.
    EXPECT_EQ(load_settings().conversion, (ConversionChoices{std::nullopt, std::nullopt, std::nullopt, "photo"}));
    write_settings(R"({"threshold": -1, "dither": null})");
    // -1 must not turn into 255, and null counts as unset.
    EXPECT_EQ(load_settings().conversion, ConversionChoices{});
}
