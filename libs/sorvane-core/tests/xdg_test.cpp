/*
 * Checks where the config, state, cache and data folders lie for given environment variables, and
 * how private folders are created on disk. The fixture points HOME at a temporary folder, and the
 * tests then lay scoped guards over single variables. An absolute XDG variable wins; otherwise the
 * folder falls back to a default under HOME, and without a usable HOME the folders differ in what
 * they do.
 */
#include "sorvane/xdg.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"

using namespace sorvane_core;
namespace fs = std::filesystem;

namespace {

class XdgFolders : public ::testing::Test {
protected:
    // Must stay the first member: the initializer of `home_env_` reads its path. Members are
    // destroyed in reverse order, so HOME's guard ends before the folder does.
    sorvane_test::TempDir home_;
    sorvane_test::ScopedEnv home_env_{"HOME", home_.path().string()};
    sorvane_test::ScopedXdgDefaults xdg_;
};

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits, leaving the permission, set-id and sticky bits to compare
    // with values such as 0700.
    return info.st_mode & 07777;
}

// Sets the variable to `value`, or unsets it when `value` is null, for one row.
struct RowEnv {
    // Which guard is needed is known only at run time, so both are optional and exactly one is
    // filled. Only null unsets: an empty string is a value and sets the variable to empty.
    RowEnv(const char* name, const char* value) {
        if (value != nullptr) set.emplace(name, value);
        else unset.emplace(name);
    }
    std::optional<sorvane_test::ScopedEnv> set;
    std::optional<sorvane_test::ScopedUnsetEnv> unset;
};

TEST_F(XdgFolders, AVariableCountsOnlyWhenItIsAnAbsolutePath) {
    const fs::path home = home_.path();
    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        fs::path expected;
    };
    // A value counts by its leading slash: `/srv/conf` gives `/srv/conf/sorvane`, while `conf` is
    // ignored. `~/.cache` is ignored as well, since the tilde is not expanded.
    const Case cases[] = {
        {"config unset", "XDG_CONFIG_HOME", nullptr, home / ".config/sorvane"},
        {"config empty", "XDG_CONFIG_HOME", "", home / ".config/sorvane"},
        {"config relative", "XDG_CONFIG_HOME", "conf", home / ".config/sorvane"},
        {"config relative with dot", "XDG_CONFIG_HOME", "./conf", home / ".config/sorvane"},
        {"config absolute", "XDG_CONFIG_HOME", "/srv/conf", "/srv/conf/sorvane"},
        {"state unset", "XDG_STATE_HOME", nullptr, home / ".local/state/sorvane"},
        {"state empty", "XDG_STATE_HOME", "", home / ".local/state/sorvane"},
        {"state relative", "XDG_STATE_HOME", "state", home / ".local/state/sorvane"},
        {"state absolute", "XDG_STATE_HOME", "/srv/state", "/srv/state/sorvane"},
        {"cache unset", "XDG_CACHE_HOME", nullptr, home / ".cache/sorvane"},
        {"cache empty", "XDG_CACHE_HOME", "", home / ".cache/sorvane"},
        {"cache relative", "XDG_CACHE_HOME", "~/.cache", home / ".cache/sorvane"},
        {"cache absolute", "XDG_CACHE_HOME", "/srv/cache", "/srv/cache/sorvane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The guard needs a name to last for the whole row; an unnamed temporary would end at the
        // semicolon, before the folders are read.
        const RowEnv env(c.variable, c.value);
        const std::string variable = c.variable;
        // `cache_folder` may give nothing; "none" then stands in as a path that equals no expected
        // one, so the row fails instead of throwing.
        const fs::path got = variable == "XDG_CONFIG_HOME" ? config_folder()
                             : variable == "XDG_STATE_HOME" ? state_folder()
                                                            : cache_folder().value_or("none");
        EXPECT_EQ(got, c.expected);
        // Each folder reads its own variable only.
        if (variable != "XDG_CONFIG_HOME") {
            EXPECT_EQ(config_folder(), home / ".config/sorvane");
        }
        if (variable != "XDG_STATE_HOME") {
            EXPECT_EQ(state_folder(), home / ".local/state/sorvane");
        }
        if (variable != "XDG_CACHE_HOME") {
            EXPECT_EQ(cache_folder(), home / ".cache/sorvane");
        }
    }
}

TEST_F(XdgFolders, TheWebViewsDataFolderFollowsTheSameRule) {
    const fs::path home = "/home/someone";
    // `xdg_base` takes the home as an argument and adds no `sorvane` at the end. This home differs
    // from the fixture's HOME, so the result shows that the argument is used.
    EXPECT_EQ(xdg_base(XdgBase::Data, home), home / ".local/share");
    const sorvane_test::ScopedEnv relative("XDG_DATA_HOME", "share");
    EXPECT_EQ(xdg_base(XdgBase::Data, home), home / ".local/share");
    const sorvane_test::ScopedEnv absolute("XDG_DATA_HOME", "/data");
    EXPECT_EQ(xdg_base(XdgBase::Data, home), "/data");
}

// Without a usable HOME each folder keeps its reader's HOME rule.
TEST_F(XdgFolders, WithoutHomeEachFolderKeepsItsHomeRule) {
    {
        const sorvane_test::ScopedUnsetEnv no_home("HOME");
        EXPECT_EQ(config_folder(), fs::path(".") / ".config/sorvane");
        EXPECT_EQ(state_folder(), fs::path(".") / ".local/state/sorvane");
        EXPECT_EQ(cache_folder(), std::nullopt) << "no cache in the working folder";
        const sorvane_test::ScopedEnv cache("XDG_CACHE_HOME", "/srv/cache");
        EXPECT_EQ(cache_folder(), fs::path("/srv/cache/sorvane")) << "the variable needs no HOME";
        const sorvane_test::ScopedEnv config("XDG_CONFIG_HOME", "/srv/conf");
        EXPECT_EQ(config_folder(), fs::path("/srv/conf/sorvane"));
    }
    {
        const sorvane_test::ScopedEnv empty("HOME", "");
        EXPECT_EQ(cache_folder(), std::nullopt);
    }
    {
        // Settings paths travel as JSON text; the log's folder is any bytes the home has.
        const sorvane_test::ScopedEnv bytes("HOME", "/home/\xff");
        // The byte FF never occurs in valid UTF-8. The config folder therefore falls back to the
        // working folder, as with no HOME, while state and cache keep the byte unchanged.
        EXPECT_EQ(config_folder(), fs::path(".") / ".config/sorvane");
        EXPECT_EQ(state_folder(), fs::path("/home/\xff/.local/state/sorvane"));
        EXPECT_EQ(cache_folder(), fs::path("/home/\xff/.cache/sorvane"));
    }
}

TEST_F(XdgFolders, CreatedFoldersArePrivateAndExistingOnesKeepTheirMode) {
    const fs::path home = home_.path();
    fs::create_directory(home / ".local");
    // Set explicitly because the mode `create_directory` gives depends on the umask.
    fs::permissions(home / ".local", fs::perms(0755));
    ASSERT_TRUE(create_private_folders(home / ".local/state/sorvane"));
    EXPECT_EQ(mode_of(home / ".local"), 0755u);
    EXPECT_EQ(mode_of(home / ".local/state"), 0700u);
    EXPECT_EQ(mode_of(home / ".local/state/sorvane"), 0700u);
    // Again: nothing to do, nothing changed.
    fs::permissions(home / ".local/state/sorvane", fs::perms(0750));
    ASSERT_TRUE(create_private_folders(home / ".local/state/sorvane"));
    // 0750 differs from the 0700 given to new folders, so a second call that reset the mode would
    // show here.
    EXPECT_EQ(mode_of(home / ".local/state/sorvane"), 0750u);
    // The trailing slash leaves an empty last path element, which must not disturb the creation.
    ASSERT_TRUE(create_private_folders(home / ".cache/sorvane/"));
    EXPECT_EQ(mode_of(home / ".cache"), 0700u);
    EXPECT_EQ(mode_of(home / ".cache/sorvane"), 0700u);
}

TEST_F(XdgFolders, AFileWhereAFolderShouldBeFailsTheCreation) {
    const fs::path home = home_.path();
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before the rows run.
    std::ofstream(home / "in-the-way") << "x";
    struct Case {
        const char* name;
        fs::path folder;
    };
    const Case cases[] = {
        {"the folder itself", home / "in-the-way"},
        {"a folder above", home / "in-the-way/sorvane"},
        {"two folders above", home / "in-the-way/state/sorvane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = create_private_folders(c.folder);
        ASSERT_FALSE(made);
        // The error is ENOTDIR wherever the file stands in the path. For the first row a plain
        // `mkdir` would report EEXIST, so the function has to tell a file from an existing folder.
        EXPECT_EQ(made.error(), ENOTDIR);
    }
    EXPECT_TRUE(fs::is_regular_file(home / "in-the-way"));
}

}  // namespace
