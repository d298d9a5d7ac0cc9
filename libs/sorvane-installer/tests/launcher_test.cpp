/*
 * Checks the text the installer produces and the places it chooses, without registering anything.
 * Quoting comes first, compared with literals and then read back by a real shell, because the
 * launcher script embeds quoted words. The script and the manifest are then compared character by
 * character, so a deliberate change of wording has to be made here as well. The last test runs
 * under a private HOME and derives each path from it.
 */
#include <gtest/gtest.h>

#include "home_fixture.hpp"
#include "installer_internal.hpp"

using namespace sorvane_installer;
using sorvane_installer_test::PrivateHome;
namespace fs = std::filesystem;

// Text is wrapped in single quotes, where the shell expands nothing. A single quote cannot appear
// inside them, so each one closes the word, adds a double-quoted quote and reopens: it's becomes
// 'it' then "'" then 's', which the shell joins into one word.
TEST(ShellQuote, MakesOneShellWord) {
    struct Case { const char* name; std::string text; std::string expected; };
    const Case cases[] = {
        {"plain", "sorvane-desk", "'sorvane-desk'"},
        {"empty", "", "''"},
        {"space and dollar stay literal", "a b$HOME", "'a b$HOME'"},
        {"one quote", "it's", "'it'\"'\"'s'"},
        {"quotes at both ends", "'x'", "''\"'\"'x'\"'\"''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell_quote(c.text), c.expected);
    }
}

TEST(ShellQuote, ShellReadsBackTheText) {
    const std::string text = "it's a \"test\" $x `y` \\";
    // %s prints its argument without interpreting backslashes or adding a line feed, so the output
    // can be compared with the text exactly.
    const std::string command = "printf %s " + shell_quote(text);
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // pclose gives the wait status; zero means the shell ran the command and exited normally with
    // code 0.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(out, text);
}

TEST(LauncherScript, HasTheFourteenLines) {
    EXPECT_EQ(detail::launcher_script("/opt/Sorvane/sorvane-desk"),
              "#!/bin/sh\n"
              "set -eu\n"
              "APP_BUNDLE_ID='com.sorvane.zebra'\n"
              "APP_EXECUTABLE_NAME='sorvane-desk'\n"
              "FALLBACK_EXECUTABLE='/opt/Sorvane/sorvane-desk'\n"
              "FOUND_APP=\"\"\n"
              "if command -v mdfind >/dev/null 2>&1; then\n"
              "  FOUND_APP=\"$(mdfind \"kMDItemCFBundleIdentifier == '$APP_BUNDLE_ID'\" | head -n 1 || true)\"\n"
              "fi\n"
              "HOST_PATH=\"$FALLBACK_EXECUTABLE\"\n"
              "if [ ! -x \"$HOST_PATH\" ] && [ -n \"$FOUND_APP\" ] && [ -x \"$FOUND_APP/Contents/MacOS/$APP_EXECUTABLE_NAME\" ]; then\n"
              "  HOST_PATH=\"$FOUND_APP/Contents/MacOS/$APP_EXECUTABLE_NAME\"\n"
              "fi\n"
              "exec \"$HOST_PATH\" --native-host \"$@\"\n");
}

TEST(LauncherScript, NamesTheExecutableInLinesFourAndFive) {
    struct Case { const char* name; std::string path; std::string line4, line5; };
    const Case cases[] = {
        {"quote in the name", "/Apps/Bob's/Bob's desk",
         "APP_EXECUTABLE_NAME='Bob'\"'\"'s desk'", "FALLBACK_EXECUTABLE='/Apps/Bob'\"'\"'s/Bob'\"'\"'s desk'"},
        {"trailing slash", "/opt/app/", "APP_EXECUTABLE_NAME='app'", "FALLBACK_EXECUTABLE='/opt/app/'"},
        {"no file name", "/", "APP_EXECUTABLE_NAME='sorvane-gui'", "FALLBACK_EXECUTABLE='/'"},
        {"parent folder", "/opt/..", "APP_EXECUTABLE_NAME='sorvane-gui'", "FALLBACK_EXECUTABLE='/opt/..'"},
        {"name not UTF-8", "/opt/desk\xff", "APP_EXECUTABLE_NAME='sorvane-gui'",
         "FALLBACK_EXECUTABLE='/opt/desk\xEF\xBF\xBD'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = detail::launcher_script(c.path);
        std::istringstream lines(script);
        std::string line;
        for (int i = 0; i < 4; ++i) std::getline(lines, line);
        EXPECT_EQ(line, c.line4);
        std::getline(lines, line);
        EXPECT_EQ(line, c.line5);
    }
}

TEST(BuildManifest, HasFiveMembersInKeyOrder) {
    const auto manifest = build_manifest("/home/u/.tq418-bridge/native_host_launcher.sh",
                                         {"aaaa", "kbmcgjdnoaelfhpibijcdkmnoglepahc"});
    // dump ends without a line feed, so one is added to match the literal.
    EXPECT_EQ(manifest.dump(2) + "\n",
              "{\n"
              "  \"allowed_origins\": [\n"
              "    \"chrome-extension://aaaa/\",\n"
              "    \"chrome-extension://kbmcgjdnoaelfhpibijcdkmnoglepahc/\"\n"
              "  ],\n"
              "  \"description\": \"TQ418 Chrome printing bridge\",\n"
              "  \"name\": \"com.tq418.bridge\",\n"
              "  \"path\": \"/home/u/.tq418-bridge/native_host_launcher.sh\",\n"
              "  \"type\": \"stdio\"\n"
              "}\n");
}

TEST_F(PrivateHome, PlacesFollowHome) {
    EXPECT_EQ(support_dir(), home() / ".tq418-bridge");
    EXPECT_EQ(detail::launcher_path(), home() / ".tq418-bridge" / "native_host_launcher.sh");
    EXPECT_EQ(detail::manifest_paths(),
              (std::vector<fs::path>{home() / ".config/google-chrome/NativeMessagingHosts/com.tq418.bridge.json",
                                     home() / ".config/chromium/NativeMessagingHosts/com.tq418.bridge.json"}));
    // Working out the paths must not create the folder.
    EXPECT_FALSE(fs::exists(support_dir()));

    ::unsetenv("HOME");
    // Paths compare by their components, so the leading dot is part of what is expected.
    EXPECT_EQ(support_dir(), fs::path("./.tq418-bridge"));
    // Any bytes are a usable folder name, so a home that is not UTF-8 is kept as it is.
    ::setenv("HOME", "/home/\xff", 1);
    EXPECT_EQ(support_dir(), fs::path("/home/\xff/.tq418-bridge"));
}
