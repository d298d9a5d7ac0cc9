// The driver commands through the dispatcher, with the outside programs answered in-process:
// lpstat lists queues, and the administrator run (pkexec) keeps the script instead of running it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "driver_commands.hpp"
#include "sorvane/desk.hpp"
#include "sorvane_test/file_text.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace sorvane_desk_lib {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using sorvane_cups::ProcessResult;

using sorvane_test::read_file;

// Missing parent folders are created first, so a test can name a file in a tree that does not
// exist yet. The stream is a temporary, so the text is flushed and the file closed when the
// statement ends, before the code under test looks at it.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// lpstat -v answers `devices`, lpoptions -p QUEUE the make and model in `models` (none for
// others); pkexec (the prompt) and /bin/bash (already root) keep a copy of the script they were
// given and answer `admin`. Any other program is a test failure.
class ScriptedRunner final : public sorvane_cups::CommandRunner {
public:
    // Matches program and arguments from the most specific case down and answers from the public
    // fields, which a test sets beforehand. The name is recorded before any matching, so an empty
    // `calls` proves that no program was started at all.
    std::expected<ProcessResult, std::string> run(const std::string& program,
                                                  const std::vector<std::string>& args) const override {
        calls.push_back(program);
        // The argument list must be exactly -v. Any other lpstat call drops through to the failure
        // at the end.
        if (program == "lpstat" && args == std::vector<std::string>{"-v"}) return ProcessResult{0, false, devices, ""};
        if (program == "lpoptions" && args.size() == 2 && args[0] == "-p") {
            const auto it = models.find(args[1]);
            // A queue without an entry in `models` still gets exit code 0 with empty output, so it
            // reads as a queue of some other make and not as a failed query.
            return ProcessResult{0, false, it == models.end() ? "" : "printer-make-and-model='" + it->second + "'\n", ""};
        }
        // A program that cannot be started is an error string, unlike one that ran and failed,
        // which is a ProcessResult. This stands before the branch below, so no script is recorded
        // when pkexec is missing.
        if (program == "pkexec" && pkexec_missing) return std::unexpected(std::string("No such file or directory"));
        if (program == "pkexec" || program == "/bin/bash") {
            // The script is the last argument for both programs. It has to be read during the
            // call, because the work folder it lies in is gone once the command returns, as the
            // tests' checks of the empty temp folder show.
            scripts.push_back(read_file(args.back()));
            return admin;
        }
        // ADD_FAILURE marks the test as failed but does not leave the function, so an answer is
        // still needed for the command to run on to its end.
        ADD_FAILURE() << "unexpected call of " << program;
        return std::unexpected(std::string("No such file or directory"));
    }
    std::string devices;
    std::map<std::string, std::string> models;
    // The default is exit code 0 with no output: an administrator run that succeeded. A test
    // replaces it to play a refused or impossible prompt.
    ProcessResult admin{0, false, "", ""};
    bool pkexec_missing = false;  // as the system runner answers for a program not on PATH
    // Both records are mutable because `run` is const in the interface it overrides.
    mutable std::vector<std::string> calls;
    mutable std::vector<std::string> scripts;
};

// GoogleTest builds a new fixture object for each test, so folders, runner and records start
// fresh. The environment belongs to the whole process, though, and has to be saved and put back by
// hand.
class DriverCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion here leaves SetUp and skips the test body. TearDown still runs, finds
        // `saved_` empty and so changes nothing.
        ASSERT_TRUE(root_.ok());
        for (const char* name : {"HOME", "TMPDIR", "XDG_STATE_HOME"}) {
            const char* old = std::getenv(name);
            // An unset variable is kept as nullopt, apart from one set to an empty text, so
            // TearDown can tell which to unset. The value is copied because the pointer from
            // getenv may not survive the setenv calls below.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // Both folders exist before the variables point at them. With XDG_STATE_HOME unset the log
        // lands under HOME in .local/state, which is where `log_messages` reads it.
        fs::create_directories(home_);
        fs::create_directories(tmp_);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        ::unsetenv("XDG_STATE_HOME");
        // The program is an empty file, since only its path matters: the filter is looked for
        // relative to it, and the one written next to it is what the commands find.
        app_.executable = app_dir_ / "sorvane-desk";
        write_file(app_.executable, "");
        filter_ = app_dir_ / "sorvane-filter";
        write_file(filter_, "#!/bin/sh\n");
        // The refused and missing prompt tests depend on the pkexec route, so it is set here
        // explicitly.
        app_.elevation = sorvane_cups::driver::Elevation::Prompt;
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            // Variables that were unset before the test are removed again and not left behind as
            // empty ones.
            if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
        }
    }

    // Going through `dispatch` covers the reading of the JSON arguments and the wording of
    // argument errors too, which the tests calling `detail` functions directly do not reach.
    std::expected<ordered_json, std::string> call(const std::string& command, const json& args) {
        return dispatch(app_, runner_, command, args);
    }

    // The log's messages without their time stamps.
    std::vector<std::string> log_messages() const {
        // Each line is cut after its first space, so "STAMP install system" becomes "install
        // system"; this needs a stamp without spaces. In a line with no space, find gives npos,
        // adding 1 wraps to 0, and the whole line is kept.
        std::vector<std::string> out;
        std::istringstream lines(read_file(home_ / ".local/state/sorvane/sorvane-app.log"));
        for (std::string line; std::getline(lines, line);) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }

    // Members are initialized in the order they are declared, and the three paths below are built
    // from `root_`, so it must stay in front of them.
    sorvane_test::TempDir root_{"sorvane-driver-commands"};
    fs::path home_ = root_.path() / "home";
    fs::path tmp_ = root_.path() / "tmp";
    fs::path app_dir_ = root_.path() / "app";
    fs::path filter_;
    AppHandle app_;
    ScriptedRunner runner_;
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(DriverCommands, StatusLooksForTheTrimmedNameAndFindsTheBundledFilter) {
    // One queue has the default name and one another name, so a case that falls back to the
    // default cannot be confused with one that finds the queue it asked for.
    runner_.devices = "device for Sorvane_TQ418: socket://10.0.0.5:9100\ndevice for My_Zebra: usb://Zebra/ZD421\n";
    struct Case { const char* name; json args; const char* queue; json device; };
    // The first four cases all end at the default queue. " My Zebra " is only trimmed: the status
    // looks for "My Zebra", which differs from the listed "My_Zebra", so the device is null and
    // the queue counts as not installed.
    const Case cases[] = {
        {"no arguments", nullptr, "Sorvane_TQ418", "socket://10.0.0.5:9100"},
        {"no queue name", json::object(), "Sorvane_TQ418", "socket://10.0.0.5:9100"},
        {"null queue name", {{"queueName", nullptr}}, "Sorvane_TQ418", "socket://10.0.0.5:9100"},
        {"blank queue name", {{"queueName", "   "}}, "Sorvane_TQ418", "socket://10.0.0.5:9100"},
        {"not sanitized", {{"queueName", " My Zebra "}}, "My Zebra", nullptr},
        {"exact name", {{"queueName", "My_Zebra"}}, "My_Zebra", "usb://Zebra/ZD421"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = call("get_driver_status", c.args);
        ASSERT_TRUE(answer) << answer.error();
        // An ordered object keeps its members as inserted, so comparing the dumps below also pins
        // their order. Moving one of these lines changes what the test demands.
        ordered_json expected = ordered_json::object();
        expected["queueName"] = c.queue;
        expected["queueInstalled"] = !c.device.is_null();
        expected["device"] = c.device;
        // The filter and the PPD are looked for at fixed system paths outside the temp folder. The
        // expectation therefore asks the same machine, and the test holds whether or not the
        // driver is installed there.
        expected["filterInstalled"] = fs::is_regular_file("/usr/lib/cups/filter/sorvane-filter");
        expected["filterPath"] = "/usr/lib/cups/filter/sorvane-filter";
        expected["ppdInstalled"] = fs::is_regular_file("/usr/share/ppd/sorvane/Sorvane_TQ418.ppd");
        expected["ppdPath"] = "/usr/share/ppd/sorvane/Sorvane_TQ418.ppd";
        expected["bundledFilterPath"] = filter_.string();
        expected["bundledFilterReady"] = true;
        EXPECT_EQ(answer->dump(), expected.dump());
    }
    EXPECT_FALSE(fs::exists(home_ / ".local")) << "the status writes no log";
}

TEST_F(DriverCommands, StatusWithoutAFilterProgramSaysSo) {
    // The lookup is passed in as a function, so a missing filter can be played without removing
    // the one the fixture placed beside the program.
    const auto status = detail::get_driver_status(runner_, std::nullopt, [] { return std::optional<fs::path>(); });
    EXPECT_EQ(status.bundled_filter_path, std::nullopt);
    EXPECT_FALSE(status.bundled_filter_ready);
    const auto dumped = to_json(status).dump();
    // The closing brace is part of the searched text, which pins these two as the last members,
    // and the path as null instead of left out.
    EXPECT_NE(dumped.find("\"bundledFilterPath\":null,\"bundledFilterReady\":false}"), std::string::npos) << dumped;
}

TEST_F(DriverCommands, InstallAnswersTheInstalledQueueAndLogsBothSteps) {
    // The queue name and the device carry outer spaces and the name an inner one, so trimming and
    // the change of "My Zebra" to "My_Zebra" both show in one run.
    const auto answer = call("install_system_driver",
                             {{"queueName", " My Zebra "}, {"device", " socket://127.0.0.1:9100 "}, {"makeDefault", true}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(),
              R"({"queueName":"My_Zebra","device":"socket://127.0.0.1:9100",)"
              R"("filterPath":"/usr/lib/cups/filter/sorvane-filter",)"
              R"("ppdPath":"/usr/share/ppd/sorvane/Sorvane_TQ418.ppd"})");
    // The first line is logged with the trimmed name as asked for and the bundled filter's path.
    // The second carries the sanitized name and the installed paths, so the two spellings of the
    // queue are intended.
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{
                  "install system driver queue=My Zebra device=socket://127.0.0.1:9100 filter=" + filter_.string(),
                  "system driver installed queue=My_Zebra filter=/usr/lib/cups/filter/sorvane-filter "
                  "ppd=/usr/share/ppd/sorvane/Sorvane_TQ418.ppd"}));
    ASSERT_EQ(runner_.scripts.size(), 1u);
    // The newlines around the text make sure these are complete script lines and that QUEUE and
    // DEVICE follow each other directly.
    EXPECT_NE(runner_.scripts[0].find("\nQUEUE='My_Zebra'\nDEVICE='socket://127.0.0.1:9100'\n"), std::string::npos);
    // This line of the script comes from makeDefault being true.
    EXPECT_NE(runner_.scripts[0].find("\n/usr/bin/lpoptions -d 'My_Zebra'\n"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the work folder was left behind";
}

TEST_F(DriverCommands, ABlankDeviceFailsBeforeTheFilterIsLookedForOrAnythingIsLogged) {
    for (const json& device : {json(""), json(" \t ")}) {
        bool looked = false;
        // The lookup passed in sets a flag when it is called, which proves the order of the
        // checks: the device is judged first, and a blank one ends the command before the search.
        const auto result = detail::install_system_driver(app_, runner_, std::nullopt, device.get<std::string>(), false,
                                                          [&] { looked = true; return std::optional<fs::path>(filter_); });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Choose a printer device URI first (for example usb://Zebra...).");
        EXPECT_FALSE(looked);
        const auto answer = call("install_system_driver", {{"device", device}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Choose a printer device URI first (for example usb://Zebra...).");
    }
    // A device that is left out fails while the arguments are read and gets a different message
    // from one that is given but blank.
    const auto missing = call("install_system_driver", {{"queueName", "Q"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Missing argument \"device\" for command \"install_system_driver\".");
    EXPECT_TRUE(runner_.calls.empty());
    EXPECT_FALSE(fs::exists(home_ / ".local"));
}

TEST_F(DriverCommands, WithoutAFilterProgramInstallFailsWithoutLogging) {
    // The device is valid here, so the command gets past that check and fails at the filter
    // lookup. Nothing is logged, as the opening log line would have to name the filter.
    const auto result = detail::install_system_driver(app_, runner_, std::nullopt, "usb://Zebra/ZD421", false,
                                                      [] { return std::optional<fs::path>(); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Bundled sorvane-filter was not found. Reinstall the Sorvane package or run cmake --install.");
    EXPECT_TRUE(runner_.calls.empty());
    EXPECT_FALSE(fs::exists(home_ / ".local"));
}

TEST_F(DriverCommands, ARefusedPromptFailsInstallAndUninstallAlike) {
    // pkexec ran and ended with 126 and "Request dismissed", so this is a result and not a failure
    // to start. Both commands must turn it into the same message, which starts with
    // "install-driver" even for the uninstall.
    runner_.admin = ProcessResult{126, false, "", "Error executing command as another user: Request dismissed\n"};
    const std::string cancelled = "Could not run install-driver: Administrator authorization was cancelled.";
    const auto installed = call("install_system_driver", {{"device", "usb://Zebra/ZD421"}});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), cancelled);
    const auto removed = call("uninstall_system_driver", {{"removeFiles", true}});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), cancelled);
    // Each command leaves only its opening line. The "system driver installed" line must not
    // follow a failed run.
    EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                  "install system driver queue=Sorvane_TQ418 device=usb://Zebra/ZD421 filter=" +
                                      filter_.string(),
                                  "uninstall system driver queue=Sorvane_TQ418 remove_files=true"}));
    EXPECT_TRUE(fs::is_empty(tmp_));
}

// Over ssh, from a service, or on a system without pkexec no prompt can be shown: the window
// says so and gives the plain command for the very queue and device the user asked for.
TEST_F(DriverCommands, WithoutAPromptInstallAndUninstallNameTheWayOut) {
    const std::string no_agent =
        "Could not run install-driver: No administrator prompt can be shown: pkexec found no authentication agent. "
        "Run Sorvane in a desktop session, or ";
    const std::string no_pkexec =
        "Could not run install-driver: No administrator prompt can be shown: pkexec is not installed. Install the "
        "pkexec package and run Sorvane in a desktop session, or ";
    // "Dock 2" has become Dock_2 and needs no quotes, while the trimmed device holds "?" and a
    // space and is quoted for the shell. The lpoptions part is there because the call asks for
    // makeDefault.
    const std::string install_line =
        "install the queue in a terminal: sudo lpadmin -p Dock_2 -v 'usb://Zebra/ZD421?serial=X 1' -m "
        "lsb/usr/sorvane/Sorvane_TQ418.ppd -E && sudo lpoptions -d Dock_2";
    const std::string uninstall_line = "remove the queue in a terminal: sudo lpadmin -x Dock_2";
    struct Case { const char* name; bool missing; ProcessResult admin; std::string reason; };
    // In the second case `admin` would report success, but `pkexec_missing` is checked first in
    // the runner, so the error can only come from the program not starting.
    const Case cases[] = {
        {"no authentication agent", false,
         ProcessResult{127, false, "", "Error executing command as another user: No authentication agent found.\n"},
         no_agent},
        {"no pkexec", true, ProcessResult{0, false, "", ""}, no_pkexec},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner_.pkexec_missing = c.missing;
        runner_.admin = c.admin;
        const auto installed = call("install_system_driver", {{"queueName", "Dock 2"},
                                                              {"device", " usb://Zebra/ZD421?serial=X 1 "},
                                                              {"makeDefault", true}});
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.reason + install_line);
        const auto removed = call("uninstall_system_driver", {{"queueName", "Dock 2"}, {"removeFiles", false}});
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), c.reason + uninstall_line);
        EXPECT_TRUE(fs::is_empty(tmp_)) << "a work folder was left behind";
    }
}

TEST_F(DriverCommands, UninstallAnswersNullOrTheQueuesItKeptTheFilesForAndLogsItsFlag) {
    struct Case { const char* name; json args; const char* line; bool remove_block; };
    const Case cases[] = {
        {"defaults", json::object(), "uninstall system driver queue=Sorvane_TQ418 remove_files=false", false},
        {"null flag", {{"removeFiles", nullptr}}, "uninstall system driver queue=Sorvane_TQ418 remove_files=false", false},
        {"named, with files", {{"queueName", " My Zebra "}, {"removeFiles", true}},
         "uninstall system driver queue=My Zebra remove_files=true", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log and the recorded scripts would pile up across the cases. Clearing both lets each
        // case expect exactly one line and one script.
        fs::remove_all(home_ / ".local");
        runner_.scripts.clear();
        const auto answer = call("uninstall_system_driver", c.args);
        ASSERT_TRUE(answer) << answer.error();
        // No queues are listed in these cases, so nothing else needs the shared files and the
        // answer is null, even when their removal was asked for.
        EXPECT_TRUE(answer->is_null());
        EXPECT_EQ(log_messages(), std::vector<std::string>{c.line});
        ASSERT_EQ(runner_.scripts.size(), 1u);
        // The text must be present exactly when `remove_block` is true, so the first two cases
        // prove that the files stay unless removeFiles is true.
        EXPECT_EQ(runner_.scripts[0].find("/bin/rm -f \"$DEST_FILTER\" \"$DEST_PPD\"") != std::string::npos,
                  c.remove_block);
    }
    // Another queue on the driver keeps the shared files, and the answer says for whom.
    runner_.devices = "device for Dock_1: socket://10.0.0.5:9100\ndevice for Dock_2: socket://10.0.0.6:9100\n";
    // Both queues report the driver's make and model. Dock_1 is the one being removed and does not
    // count as a user of the files, so only Dock_2 is named in keptFor.
    runner_.models = {{"Dock_1", "Sorvane TQ418 - ZPL (0.5.1)"}, {"Dock_2", "Sorvane TQ418 - ZPL (0.5.1)"}};
    runner_.scripts.clear();
    const auto kept = call("uninstall_system_driver", {{"queueName", "Dock_1"}, {"removeFiles", true}});
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->dump(), R"({"keptFor":["Dock_2"]})");
    ASSERT_EQ(runner_.scripts.size(), 1u);
    // A shorter text than in the cases above, so that no forced removal of any file may appear in
    // the script.
    EXPECT_EQ(runner_.scripts[0].find("/bin/rm -f"), std::string::npos);
    // Null and a missing flag count as false, but a string is refused and not read as a yes.
    const auto wrong = call("uninstall_system_driver", {{"removeFiles", "yes"}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(),
              "Invalid argument \"removeFiles\" for command \"uninstall_system_driver\": expected a boolean or null, "
              "found a string.");
}

TEST(BundledFilterCandidates, FollowTheBundleAndTheInstallPrefix) {
    struct Case { const char* name; fs::path executable; std::vector<fs::path> expected; };
    // The places are the program's own folder, then Resources, Resources/resources and
    // lib/cups/filter one level above it. For /usr/bin the level above is /usr. An empty path
    // gives no candidates, so nothing is looked for relative to the working folder.
    const Case cases[] = {
        {"application bundle", "/Applications/Sorvane.app/Contents/MacOS/sorvane-desk",
         {"/Applications/Sorvane.app/Contents/MacOS/sorvane-filter",
          "/Applications/Sorvane.app/Contents/Resources/sorvane-filter",
          "/Applications/Sorvane.app/Contents/Resources/resources/sorvane-filter",
          "/Applications/Sorvane.app/Contents/lib/cups/filter/sorvane-filter"}},
        {"installed", "/usr/bin/sorvane-desk",
         {"/usr/bin/sorvane-filter", "/usr/Resources/sorvane-filter", "/usr/Resources/resources/sorvane-filter",
          "/usr/lib/cups/filter/sorvane-filter"}},
        {"no executable path", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the vectors checks the order as well, and the order decides which filter wins
        // when several exist.
        EXPECT_EQ(detail::bundled_filter_candidates(c.executable), c.expected);
    }
}

TEST(ResolveBundledFilter, FindsTheNamedFilterOrTheOneBesideInTheBundleOrInstalled) {
    sorvane_test::TempDir root;
    // Keeps a filter named in the environment of the test run from answering in place of the files
    // created below.
    sorvane_test::ScopedEnv unnamed(filter_path_variable, "");
    struct Case { const char* name; std::string executable; std::string filter; };
    const Case cases[] = {
        {"beside the program", "flat/sorvane-desk", "flat/sorvane-filter"},
        {"in the bundle's resources", "Sorvane.app/Contents/MacOS/sorvane-desk", "Sorvane.app/Contents/Resources/sorvane-filter"},
        {"installed", "prefix/bin/sorvane-desk", "prefix/lib/cups/filter/sorvane-filter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The files stay for the rest of the test. Each case has its own top folder, so no filter
        // of one case is a candidate for another.
        write_file(root / c.executable, "");
        write_file(root / c.filter, "");
        AppHandle app;
        app.executable = root / c.executable;
        EXPECT_EQ(resolve_bundled_filter(app), root / c.filter);
    }
    // A folder of that name is no filter; a program built elsewhere finds none, however it was
    // built: no build tree is written into the library.
    fs::create_directories(root / "empty" / "sorvane-filter");
    AppHandle app;
    app.executable = root / "empty" / "sorvane-desk";
    EXPECT_EQ(resolve_bundled_filter(app), std::nullopt);
    // The named filter comes first, even before one beside the program; a name of nothing
    // leaves the usual places.
    app.executable = root / "flat" / "sorvane-desk";
    {
        // The program in "flat" still has a filter beside it from the first case, so getting the
        // named one shows that the variable takes precedence.
        sorvane_test::ScopedEnv named(filter_path_variable, SORVANE_BUILT_FILTER);
        EXPECT_EQ(resolve_bundled_filter(app), fs::path(SORVANE_BUILT_FILTER));
    }
    {
        // Nothing exists at this path. A named filter that is not there does not end the search,
        // and the one beside the program is found.
        sorvane_test::ScopedEnv named(filter_path_variable, (root / "nowhere" / "sorvane-filter").string());
        EXPECT_EQ(resolve_bundled_filter(app), root / "flat" / "sorvane-filter");
    }
}

}  // namespace
}  // namespace sorvane_desk_lib
