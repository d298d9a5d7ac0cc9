// The desktop window and the browser host are one product to the user: what one remembers the
// other shows, and their logs lie side by side, wherever the XDG variables put them. The
// window's side is sorvane-desk-dispatch (the dispatch the window calls, without the window),
// the host's side is sorvane-desk --native-host, each a separate process as in use.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sorvane_test/file_text.hpp"
#include "sorvane_test/native_host_call.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both paths come from macros that the build must define as string literals.
const std::string desk = SORVANE_DESK_PATH;
const std::string dispatch = SORVANE_DISPATCH_PATH;

// The mask keeps the setuid, setgid and sticky bits along with the permissions, so a comparison
// with 0700 also fails if one of those is set. If stat fails, the failure is recorded and the
// zeroed struct yields 0.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// program starts. An existing file is replaced.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A final newline adds no empty entry, so the size is the number of log lines: "a\nb\n" gives 2.
std::vector<std::string> lines_of(const fs::path& path) {
    std::istringstream in(sorvane_test::read_file(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class SharedFolders : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        for (const auto& dir : {home_, tmp_, bin_}) fs::create_directories(dir);
    }

    // The window's answer to one command: its "ok" value, or its "error" text.
    json window(const std::string& command, const json& args) {
        // Each call starts a new process, so anything one call leaves for the next has to go
        // through the disk.
        sorvane_test::RunOptions options;
        options.input = json{{"command", command}, {"args", args}}.dump() + "\n";
        options.env = env_;
        const auto run = sorvane_test::run_program({dispatch}, options);
        EXPECT_EQ(run.status, 0) << run.err;
        // Parsing without exceptions turns bad output into a discarded value. Text after the first
        // JSON value also counts as bad, so a second answer line fails here.
        const json line = json::parse(run.out, nullptr, false);
        if (line.is_discarded() || !line.is_object()) {
            ADD_FAILURE() << "no answer line: " << run.out << run.err;
            return nullptr;
        }
        return line.contains("ok") ? line["ok"] : line["error"];
    }
    json host(const json& request) { return sorvane_test::ask_native_host(desk, request, env_); }

    // Must stay the first member: the three paths below are built from it, and members are
    // initialised in declaration order.
    sorvane_test::TempDir root_{"sorvane-folders"};
    fs::path home_ = root_.path() / "home";
    fs::path tmp_ = root_.path() / "tmp";
    fs::path bin_ = root_.path() / "bin";
    // Filled anew for each case and read by both window() and host(), so the two sides run with
    // the same variables.
    std::map<std::string, std::string> env_;
};

TEST_F(SharedFolders, WindowAndHostFindTheSameSettingsAndLogSideBySide) {
    const fs::path elsewhere = root_.path() / "elsewhere";
    struct Case {
        const char* name;
        std::string config_home, state_home, cache_home;  // the variables as set ("" counts as unset)
        fs::path config, state;                           // where the files are expected
        std::vector<fs::path> made;                       // folders the programs create, 0700
    };
    const Case cases[] = {
        {"unset (empty)", "", "", "", home_ / ".config/sorvane", home_ / ".local/state/sorvane",
         {home_ / ".config", home_ / ".config/sorvane", home_ / ".local", home_ / ".local/state",
          home_ / ".local/state/sorvane"}},
        {"relative, so ignored", "conf", "state", "cache", home_ / ".config/sorvane", home_ / ".local/state/sorvane",
         {home_ / ".config/sorvane", home_ / ".local/state/sorvane"}},
        {"absolute", (elsewhere / "conf").string(), (elsewhere / "state").string(), (elsewhere / "cache").string(),
         elsewhere / "conf/sorvane", elsewhere / "state/sorvane",
         {elsewhere / "conf", elsewhere / "conf/sorvane", elsewhere / "state", elsewhere / "state/sorvane"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty start: leftover folders would hide who created them and with
        // which mode, and an old log would break the one-line count below.
        fs::remove_all(home_);
        fs::remove_all(elsewhere);
        fs::create_directories(home_ / ".tq418-bridge");
        env_ = {{"HOME", home_.string()}, {"TMPDIR", tmp_.string()}, {"PATH", bin_.string()},
                {"XDG_CONFIG_HOME", c.config_home}, {"XDG_STATE_HOME", c.state_home},
                {"XDG_CACHE_HOME", c.cache_home}};
        // Settings an earlier version kept: whichever program comes first moves them.
        write_text(home_ / ".tq418-bridge/settings.json",
                                 R"({"customLabelSizes": [], "lastLabelSize": "4x3", "lastPrinter": "Earlier"})" "\n");

        // The host runs first here, so it does the move; the window then has to find the file in
        // its new place.
        const json earlier = host({{"command", "getSettings"}});
        EXPECT_EQ(earlier["settings"]["lastPrinter"], "Earlier") << earlier;
        EXPECT_TRUE(fs::is_regular_file(c.config / "settings.json"));
        EXPECT_FALSE(fs::exists(home_ / ".tq418-bridge/settings.json"));

        EXPECT_EQ(window("save_preferences", {{"printer", "FromWindow"}})["lastPrinter"], "FromWindow");
        EXPECT_EQ(host({{"command", "getSettings"}})["settings"]["lastPrinter"], "FromWindow");
        EXPECT_EQ(host({{"command", "saveSettings"}, {"label", "4x8"}, {"printer", "FromHost"}})["ok"], true);
        // With no arguments nothing changes, so this reads the settings as the window sees them.
        // The text shows the host's 4x8 and FromHost.
        EXPECT_EQ(window("save_preferences", json::object()).dump(),
                  R"({"customLabelSizes":[],"lastLabelSize":"4x8","lastPrinter":"FromHost"})");
        EXPECT_EQ(sorvane_test::read_file(c.config / "settings.json"),
                  "{\n  \"customLabelSizes\": [],\n  \"lastLabelSize\": \"4x8\",\n  \"lastPrinter\": \"FromHost\"\n}\n");

        // A print the window refuses still logs its request, next to the host's log.
        const fs::path pdf = root_.path() / "label.pdf";
        // The file exists and has a PDF header, leaving the label "huge" as the reason for the
        // refusal.
        write_text(pdf, "%PDF-1.4\n");
        EXPECT_EQ(window("print_pdf", {{"request", {{"path", pdf.string()}, {"label", "huge"}}}}),
                  "Label size must look like 4x6.");
        const auto app_log = lines_of(c.state / "sorvane-app.log");
        // An assertion, because the next check indexes the first line. Exactly one line also means
        // that the save_preferences calls logged nothing here.
        ASSERT_EQ(app_log.size(), 1u);
        // Only the end is compared, since other text precedes it. Printer, dpi and copies were not
        // in the request, so the log shows the values filled in for them.
        EXPECT_TRUE(app_log[0].ends_with(" print request path=" + pdf.string() + " printer=Auto label=huge dpi=203 copies=1"))
            << app_log[0];
        const auto host_log = lines_of(c.state / "sorvane-native-host.log");
        ASSERT_FALSE(host_log.empty());
        EXPECT_TRUE(host_log[0].starts_with("started args=")) << host_log[0];
        // Two entries are the two logs, so nothing else may be written to the state folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(c.state), fs::directory_iterator()), 2);

        for (const auto& folder : c.made) EXPECT_EQ(mode_of(folder), 0700u) << folder;
        EXPECT_FALSE(fs::exists(home_ / "Library"));
        // Only the absolute case gets here; in the others the files belong under home, so these
        // folders must exist.
        if (c.config.string().starts_with(elsewhere.string())) {
            EXPECT_FALSE(fs::exists(home_ / ".config"));
            EXPECT_FALSE(fs::exists(home_ / ".local"));
        }
    }
}

}  // namespace
