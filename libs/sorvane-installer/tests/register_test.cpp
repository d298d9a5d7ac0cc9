/*
 * Runs the whole registration against a private HOME and looks at what is left on disk. Each
 * install clears older layouts, writes the launcher script, then writes one manifest per browser
 * pointing at that launcher. The tests cover the files' contents and permissions, repeated
 * installs, the environment's extension ids, a real launch through the shell, and unusual HOME
 * values. The failure cases depend on that order of steps: a blocked step reports its own path and
 * leaves the earlier results in place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "home_fixture.hpp"
#include "installer_internal.hpp"

using namespace sorvane_installer;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The expected paths are spelled out from the temporary folder instead of being asked of the
// installer, so they stay fixed when a test changes HOME and a wrong path in the installer cannot
// match itself.
class Registration : public sorvane_installer_test::PrivateHome {
protected:
    fs::path launcher() const { return home() / ".tq418-bridge" / "native_host_launcher.sh"; }
    fs::path chrome_manifest() const {
        return home() / ".config/google-chrome/NativeMessagingHosts/com.tq418.bridge.json";
    }
    fs::path chromium_manifest() const { return home() / ".config/chromium/NativeMessagingHosts/com.tq418.bridge.json"; }

    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Returns standard output followed by the exit code in one string, so a single comparison
    // covers both. A command printing a| and succeeding gives "a|[exit 0]"; one that did not exit
    // normally shows -1.
    static std::string run(const std::string& command) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return "popen failed";
        std::string out;
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        const int status = ::pclose(pipe);
        return out + "[exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "]";
    }
};

}  // namespace

TEST_F(Registration, WritesLauncherAndBothManifests) {
    const auto result = install_native_host_for_executable("/opt/sorvane/sorvane-desk");
    // An assertion, not an expectation, because the lines below dereference the result.
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->launcher_path, launcher());
    EXPECT_EQ(result->manifest_path, chrome_manifest());
    EXPECT_EQ(result->manifest_paths, (std::vector<fs::path>{chrome_manifest(), chromium_manifest()}));
    // With no ids configured in the environment, the default one is used alone.
    EXPECT_EQ(result->extension_ids, std::vector<std::string>{std::string(DEFAULT_EXTENSION_ID)});

    // The manifest names the launcher, never the executable itself.
    const std::string expected_manifest =
        "{\n"
        "  \"allowed_origins\": [\n"
        "    \"chrome-extension://kbmcgjdnoaelfhpibijcdkmnoglepahc/\"\n"
        "  ],\n"
        "  \"description\": \"TQ418 Chrome printing bridge\",\n"
        "  \"name\": \"com.tq418.bridge\",\n"
        "  \"path\": \"" + launcher().string() + "\",\n"
        "  \"type\": \"stdio\"\n"
        "}\n";
    EXPECT_EQ(read_file(chrome_manifest()), expected_manifest);
    EXPECT_EQ(read_file(chromium_manifest()), expected_manifest);

    const std::string script = read_file(launcher());
    EXPECT_EQ(script, detail::launcher_script("/opt/sorvane/sorvane-desk"));
    EXPECT_EQ(lines_of(script).size(), 14u);
    EXPECT_EQ(script.back(), '\n');
    struct stat info {};
    ASSERT_EQ(::stat(launcher().c_str(), &info), 0);
    // The mask drops the file type bits but keeps the set-id and sticky bits, so the mode must be
    // exactly 0755: the browser has to be able to execute the script.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    // Only the two files are left: no temporary copies beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(launcher().parent_path()), fs::directory_iterator()), 1);
    // Counts the entries in the folder; a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(chrome_manifest().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Registration, ManifestAllowsTheConfiguredIds) {
    ::setenv("TQ418_EXTENSION_IDS", " pppp,,aaaa ,pppp", 1);
    const auto result = install_native_host_for_executable("/opt/sorvane/sorvane-desk");
    ASSERT_TRUE(result) << result.error().message();
    // Spaces are trimmed, the empty item between the commas is dropped, the repeated pppp is kept
    // once, and the default id joins the configured ones. The result is sorted: aaaa, then the
    // default beginning with k, then pppp.
    EXPECT_EQ(result->extension_ids, (std::vector<std::string>{"aaaa", std::string(DEFAULT_EXTENSION_ID), "pppp"}));
    EXPECT_EQ(json::parse(read_file(chromium_manifest()))["allowed_origins"],
              (json{"chrome-extension://aaaa/", "chrome-extension://kbmcgjdnoaelfhpibijcdkmnoglepahc/",
                    "chrome-extension://pppp/"}));
}

TEST_F(Registration, RegisteringAgainRewritesTheSameFiles) {
    ASSERT_TRUE(install_native_host_for_executable("/opt/old/sorvane-desk"));
    const std::string script = read_file(launcher());
    const std::string manifest = read_file(chrome_manifest());
    ASSERT_TRUE(install_native_host_for_executable("/opt/old/sorvane-desk"));
    EXPECT_EQ(read_file(launcher()), script);
    // The manifest holds the launcher's path and not the application's, which is why it also
    // survives the move below unchanged.
    EXPECT_EQ(read_file(chrome_manifest()), manifest);

    // A moved application changes line 5 and nothing else.
    ASSERT_TRUE(install_native_host_for_executable("/opt/new place/sorvane-desk"));
    auto before = lines_of(script);
    const auto after = lines_of(read_file(launcher()));
    EXPECT_EQ(after[4], "FALLBACK_EXECUTABLE='/opt/new place/sorvane-desk'");
    // Puts the one permitted difference into the old copy, so comparing the whole lists proves
    // that the other lines match.
    before[4] = after[4];
    EXPECT_EQ(after, before);
    EXPECT_EQ(read_file(chrome_manifest()), manifest);
}

TEST_F(Registration, LauncherRunsTheExecutableAsTheBrowserDoes) {
    // The quote and the space in the folder name make this launch depend on correct quoting inside
    // the script.
    const fs::path executable = home() / "it's here" / "sorvane-desk";
    write_file(executable, "#!/bin/sh\nprintf '%s|' \"$@\"\n");
    fs::permissions(executable, fs::perms(0755));
    ASSERT_TRUE(install_native_host_for_executable(executable));

    // The launcher's own path is quoted too, since run hands the command to a shell.
    const std::string launcher_word = shell_quote(launcher().string());
    EXPECT_EQ(run(launcher_word + " chrome-extension://abc/"), "--native-host|chrome-extension://abc/|[exit 0]");
    // Gone: no other copy can be found on Linux, so the launch fails.
    fs::remove(executable);
    // Standard error is discarded, leaving just the exit code to compare; a successful launch with
    // no output would read "[exit 0]".
    EXPECT_NE(run(launcher_word + " chrome-extension://abc/ 2>/dev/null"), "[exit 0]");
}

TEST_F(Registration, RemovesOlderLayouts) {
    const fs::path support = home() / ".tq418-bridge";
    write_file(support / "native-host" / "bin" / "host", "old");
    write_file(support / "tq418-native-host", "old");
    // A file that belongs to neither older layout, to show that the clean-up does not empty the
    // whole support folder.
    write_file(support / "settings.json", "{}");
    ASSERT_TRUE(install_native_host_for_executable("/opt/sorvane/sorvane-desk"));
    EXPECT_FALSE(fs::exists(support / "native-host"));
    EXPECT_FALSE(fs::exists(support / "tq418-native-host"));
    EXPECT_EQ(read_file(support / "settings.json"), "{}");

    // A link is removed as the entry it is; what it points at stays.
    write_file(home() / "kept" / "file", "x");
    // The links can take these names because the install above removed the old entries; creating a
    // link over an existing one would throw.
    fs::create_directory_symlink(home() / "kept", support / "native-host");
    fs::create_symlink(home() / "nowhere", support / "tq418-native-host");
    ASSERT_TRUE(install_native_host_for_executable("/opt/sorvane/sorvane-desk"));
    // symlink_status looks at the link itself. Plain exists follows it, and would report the
    // dangling link as absent even if it had been left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(support / "native-host")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(support / "tq418-native-host")));
    EXPECT_EQ(read_file(home() / "kept" / "file"), "x");
}

TEST_F(Registration, EachFailureNamesItsPath) {
    // A blocker is a file, or a folder when as_folder is set, placed where it stops one step. The
    // last member tells whether the launcher was already written by then: false for failures up to
    // the launcher itself, true for those under .config.
    struct Case { const char* name; fs::path blocker; bool as_folder; std::string message; bool launcher_written; };
    const Case cases[] = {
        {"file layout is a folder", home() / ".tq418-bridge/tq418-native-host/x", false,
         "Could not remove " + (home() / ".tq418-bridge/tq418-native-host").string(), false},
        {"support folder is a file", home() / ".tq418-bridge", false,
         "Could not create " + (home() / ".tq418-bridge").string(), false},
        {"launcher is a folder", launcher() / "x", false, "Could not write " + launcher().string(), false},
        {".config is a file", home() / ".config", false,
         "Could not create " + (home() / ".config/google-chrome/NativeMessagingHosts").string(), true},
        {"Chromium folder is a file", home() / ".config/chromium", false,
         "Could not create " + (home() / ".config/chromium/NativeMessagingHosts").string(), true},
        {"Chrome manifest is a folder", chrome_manifest() / "x", false, "Could not write " + chrome_manifest().string(), true},
        {"Chromium manifest is a folder", chromium_manifest(), true, "Could not write " + chromium_manifest().string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees go before each case, or the previous blocker and any launcher already written
        // would decide the next outcome.
        fs::remove_all(home() / ".tq418-bridge");
        fs::remove_all(home() / ".config");
        // write_file creates the parent folders, so a blocker ending in /x turns its parent into a
        // folder that is not empty, which can be neither removed as a file nor overwritten by one.
        if (c.as_folder) fs::create_directories(c.blocker);
        else write_file(c.blocker, "");
        const auto result = install_native_host_for_executable("/opt/sorvane/sorvane-desk");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        // The message names the path and the cause says why it failed. The cause's wording is left
        // open here; it just has to be there.
        ASSERT_TRUE(result.error().cause());
        EXPECT_FALSE(result.error().cause()->empty());
        // What earlier steps wrote stays.
        EXPECT_EQ(fs::is_regular_file(launcher()), c.launcher_written);
    }
}

TEST_F(Registration, RegistersTheRunningExecutable) {
    const auto result = ensure_registered_for_current_executable();
    ASSERT_TRUE(result) << result.error().message();
    // The link /proc/self/exe leads to the running program, here the test binary itself.
    EXPECT_EQ(lines_of(read_file(launcher()))[4], "FALLBACK_EXECUTABLE=" + shell_quote(fs::read_symlink("/proc/self/exe").string()));
    // This ties the test to the binary's file name, so renaming the test target means changing
    // this line.
    EXPECT_EQ(lines_of(read_file(launcher()))[3], "APP_EXECUTABLE_NAME='sorvane_installer_tests'");

    // Takes the link as a parameter, so a failed lookup can be provoked with a path that does not
    // exist.
    const auto missing = detail::register_from_executable_link(home() / "no-such-link");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Could not determine the current app path.");
    ASSERT_TRUE(missing.error().cause());
    EXPECT_FALSE(missing.error().cause()->empty());
}

TEST_F(Registration, HomeIsTakenAsGiven) {
    // Unset: the current folder stands in for the home folder.
    const fs::path old_cwd = fs::current_path();
    // Moves into the temporary folder first, so that the relative paths land there and not
    // wherever the tests were started.
    fs::current_path(home());
    ::unsetenv("HOME");
    const auto relative = install_native_host_for_executable("/opt/sorvane/sorvane-desk");
    // Goes back before the assertion, which would leave the test on failure and keep later tests
    // in a folder about to be deleted.
    fs::current_path(old_cwd);
    ASSERT_TRUE(relative) << relative.error().message();
    EXPECT_EQ(relative->launcher_path, fs::path("./.tq418-bridge/native_host_launcher.sh"));
    // The same file seen through its absolute path, since the current folder was the temporary
    // home during the install.
    EXPECT_TRUE(fs::is_regular_file(launcher()));
    EXPECT_EQ(json::parse(read_file(chrome_manifest()))["path"], "./.tq418-bridge/native_host_launcher.sh");

    // Not UTF-8: the files go to that very folder; the manifest shows the path as text.
    const fs::path odd_home = home() / "h\xff";
    ::setenv("HOME", odd_home.c_str(), 1);
    const auto odd = install_native_host_for_executable("/opt/sorvane/sorvane-desk");
    ASSERT_TRUE(odd) << odd.error().message();
    EXPECT_TRUE(fs::is_regular_file(odd_home / ".tq418-bridge/native_host_launcher.sh"));
    // JSON text must be UTF-8, so the byte \xff becomes the replacement character EF BF BD here,
    // while the folder on disk keeps its original byte.
    EXPECT_EQ(json::parse(read_file(odd_home / ".config/chromium/NativeMessagingHosts/com.tq418.bridge.json"))["path"],
              (home() / "h\xEF\xBF\xBD/.tq418-bridge/native_host_launcher.sh").string());
}
