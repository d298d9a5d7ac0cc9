// "bootstrap_state", "refresh_environment", "save_preferences", "save_custom_label" through the
// real dispatcher.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>

#include "desk_fixture.hpp"
#include "sorvane/settings.hpp"

namespace sorvane_desk_lib::testing {
namespace {

const char* const no_printers = "No printers were found in CUPS.";

// A TCP listener on 127.0.0.1: the status check's connection probe succeeds against it.
class Listener {
public:
    // Port 0 in the zeroed address lets the system pick a free port, so parallel runs do not
    // collide, and getsockname reads back which one it was. No accept is needed: the kernel
    // completes connections for a listening socket from its backlog.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The chain stops at the first failing call and leaves `port_` at 0. A constructor cannot
        // return an error, so a test has to check the port before using it.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 8) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    // The port stops answering here, so the object must live as long as the checks that are to
    // reach it.
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

using Clock = std::chrono::system_clock;

// Splits the nanoseconds since the epoch into the two timespec parts: 1,500,000,000 becomes 1
// second and 500,000,000 nanoseconds. This holds for times after 1970, as a negative remainder is
// not a valid timespec.
void set_mtime(const fs::path& path, Clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    // A fatal assertion in a helper returns only from the helper. The test is marked as failed but
    // its body goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Adds nothing to the shared fixture and only gives these tests a suite name of their own.
class EnvironmentCommands : public DeskCommands {};

TEST_F(EnvironmentCommands, SnapshotWithoutQueuesChecksNothing) {
    // An empty listing that succeeds. The status then has no resolved queue and the state
    // not_found, unlike a named queue that is missing among others, which gives not_ready.
    fake_lpstat("", "");
    const ordered_json snapshot = ok("bootstrap_state");
    const ordered_json expected = ordered_json::parse(R"({
        "helper": {"ready": true, "detail": "Registered native bridge for 1 extension ID(s).", "extensionCount": 1},
        "printers": [],
        "printerStatus": {"ready": false, "selected": "Auto", "resolved": null, "state": "not_found",
                          "detail": "No printers were found in CUPS."},
        "settings": {"customLabelSizes": [], "lastLabelSize": "4x6", "lastPrinter": "Auto"},
        "pdfBackend": "macOS PDFKit",
        "selectedPrinter": "Auto"})");
    // The dump compares the members' order as well as their values.
    EXPECT_EQ(snapshot.dump(), expected.dump());
    // Reading a snapshot never writes the settings.
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(EnvironmentCommands, PrinterStatusFollowsTheQueueAndItsCheck) {
    Listener listener;
    // Stops here if the listener could not be set up; otherwise the probe case would fail with a
    // misleading printer state.
    ASSERT_NE(listener.port(), 0);
    const std::string reachable = "socket://127.0.0.1:" + std::to_string(listener.port());
    struct Case {
        const char* name;
        std::string devices, status;
        bool lpstat_fails;
        ordered_json expected;
    };
    // `ready` needs the state connected and a queue that is not reported as disabled. The second
    // case is connected but disabled, so not ready. The third has no status text, yet the socket
    // probe succeeds and an unreported enabled state does not hold it back. A usb device cannot be
    // probed that way and stays unknown.
    const Case cases[] = {
        {"idle and enabled", "device for Zebra_ZD421: usb://Zebra/ZD421\n",
         "printer Zebra_ZD421 is idle.  enabled since Mon 10:00\n", false,
         {{"ready", true}, {"selected", "Auto"}, {"resolved", "Zebra_ZD421"}, {"state", "connected"},
          {"detail", "The printer queue reports that the printer is available."}}},
        {"connected but the queue disabled", "device for Zebra_ZD421: usb://Zebra/ZD421\n",
         "printer Zebra_ZD421 disabled since Mon 10:00 -\n\tAlerts: none\n", false,
         {{"ready", false}, {"selected", "Auto"}, {"resolved", "Zebra_ZD421"}, {"state", "connected"},
          {"detail", "The printer queue reports that the printer is available."}}},
        {"connected, enabled state not reported", "device for Zebra_ZD421: " + reachable + "\n", "", false,
         {{"ready", true}, {"selected", "Auto"}, {"resolved", "Zebra_ZD421"}, {"state", "connected"},
          {"detail", "Reached 127.0.0.1:" + std::to_string(listener.port()) + "."}}},
        {"status text says nothing", "device for Zebra_ZD421: usb://Zebra/ZD421\n", "", false,
         {{"ready", false}, {"selected", "Auto"}, {"resolved", "Zebra_ZD421"}, {"state", "unknown"},
          {"detail", "The printer status could not be confirmed quickly."}}},
        {"offline", "device for Zebra_ZD421: usb://Zebra/ZD421\n",
         "printer Zebra_ZD421 is idle.  enabled since Mon 10:00\n\tWaiting for printer to become available.\n", false,
         {{"ready", false}, {"selected", "Auto"}, {"resolved", "Zebra_ZD421"}, {"state", "not_connected"},
          {"detail", "The printer queue reports that the printer is not currently reachable."}}},
        {"Auto among two queues: the check fails", "device for A: usb://x/a\ndevice for B: usb://x/b\n", "", false,
         {{"ready", false}, {"selected", "Auto"}, {"resolved", nullptr}, {"state", "not_ready"},
          {"detail", "Could not choose a printer automatically. Enter the exact printer queue name. Available printers: A, B"}}},
        {"listing fails", "", "", true,
         {{"ready", false}, {"selected", "Auto"}, {"resolved", nullptr}, {"state", "not_found"}, {"detail", no_printers}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_lpstat(c.devices, c.status);
        // Comes after `fake_lpstat`, so that the failing tool is the one in place when the command
        // runs.
        if (c.lpstat_fails) add_tool("lpstat", "echo 'lpstat: Bad file descriptor' >&2; exit 1");
        // A failing lpstat or an undecided Auto is reported inside the snapshot. The command
        // itself succeeds in every case, which `ok` relies on.
        const ordered_json snapshot = ok("refresh_environment", {{"requestedPrinter", nullptr}});
        EXPECT_EQ(snapshot["printerStatus"].dump(), c.expected.dump());
        EXPECT_EQ(snapshot["selectedPrinter"], "Auto");
        // Each device line ends in a newline, so counting them gives the number of queues: the
        // case with A and B expects 2. A failed listing gives an empty list.
        EXPECT_EQ(snapshot["printers"].size(), c.lpstat_fails ? 0u : c.devices.empty() ? 0u : std::count(c.devices.begin(), c.devices.end(), '\n'));
    }
}

TEST_F(EnvironmentCommands, ACupsThatNeverAnswersDoesNotHoldTheWindow) {
    // CUPS waiting on an unreachable server: lpstat never answers. The snapshot and the driver
    // status answer once the deadline has ended it, as for a failed listing.
    add_tool("lpstat", "exec /bin/sleep 60");
    // The deadline of 300 milliseconds is far below the 60 seconds of the sleep, so only the
    // deadline can end the call. The script uses exec, so the sleep replaces the shell and ending
    // that one process leaves no child behind.
    const sorvane_cups::SystemRunner runner(sorvane_cups::ToolDeadlines{.query = std::chrono::milliseconds(300)});
    const auto snapshot = call_with(runner, "bootstrap_state");
    // Running into the deadline is not an error of the command: the answer arrives with an empty
    // printer list.
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ((*snapshot)["printers"].dump(), "[]");
    EXPECT_EQ((*snapshot)["printerStatus"]["state"], "not_found");
    const auto status = call_with(runner, "get_driver_status");
    ASSERT_TRUE(status) << status.error();
    // The driver status makes its own lpstat query and has to come through the same deadline, here
    // with the queue reported as not installed.
    EXPECT_EQ((*status)["queueInstalled"], false);
    EXPECT_EQ((*status)["device"], nullptr);
}

TEST_F(EnvironmentCommands, QueuesAreListedZebraFirst) {
    // Office is listed first and also sorts first by name, so only a preference for Zebra-like
    // queues can explain the order expected below.
    fake_lpstat("device for Office: ipp://10.0.0.9/ipp/print\ndevice for Zebra_ZD421: usb://Zebra/ZD421\n",
                "printer Zebra_ZD421 is idle.\n");
    const ordered_json snapshot = ok("refresh_environment", {{"requestedPrinter", "Zebra_ZD421"}});
    EXPECT_EQ(snapshot["printers"].dump(),
              R"([{"name":"Zebra_ZD421","device":"usb://Zebra/ZD421","isZebraLike":true},)"
              R"({"name":"Office","device":"ipp://10.0.0.9/ipp/print","isZebraLike":false}])");
}

TEST_F(EnvironmentCommands, RequestedNameIsTrimmedOrFallsBackToTheRememberedPrinter) {
    fake_lpstat("device for Zebra_ZD421: usb://Zebra/ZD421\ndevice for Office: usb://x/office\n",
                "printer is idle.\n");
    // Puts Office into the settings as the remembered printer. Without it the blank cases would
    // fall back to Auto and prove nothing about the memory.
    ASSERT_TRUE(sorvane_core::remember_settings(std::nullopt, "Office", false));
    struct Case { const char* name; json args; const char* selected; const char* resolved; };
    // "zebra zd421" stays as typed in `selected`, while `resolved` gives the queue's real name.
    // Blank, null and missing names all count as not given and take the remembered printer.
    const Case cases[] = {
        {"spaces around", {{"requestedPrinter", "  Zebra_ZD421 \t"}}, "Zebra_ZD421", "Zebra_ZD421"},
        {"loosely written", {{"requestedPrinter", "zebra zd421"}}, "zebra zd421", "Zebra_ZD421"},
        {"spaces only", {{"requestedPrinter", "   "}}, "Office", "Office"},
        {"empty", {{"requestedPrinter", ""}}, "Office", "Office"},
        {"null", {{"requestedPrinter", nullptr}}, "Office", "Office"},
        {"left out", json::object(), "Office", "Office"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ordered_json snapshot = ok("refresh_environment", c.args);
        EXPECT_EQ(snapshot["selectedPrinter"], c.selected);
        EXPECT_EQ(snapshot["printerStatus"]["selected"], c.selected);
        EXPECT_EQ(snapshot["printerStatus"]["resolved"], c.resolved);
        // Asking for a printer only affects this snapshot. The remembered one changes through the
        // save commands, not here.
        EXPECT_EQ(snapshot["settings"]["lastPrinter"], "Office");
    }
    EXPECT_EQ(ok("bootstrap_state")["selectedPrinter"], "Office");
}

TEST_F(EnvironmentCommands, UnknownRequestedPrinterIsNotReadyWithTheCheckMessage) {
    fake_lpstat("device for Zebra_ZD421: usb://Zebra/ZD421\n", "printer is idle.\n");
    // There is exactly one queue, which Auto would take. A name that matches nothing must not fall
    // back to it, so `resolved` stays null and the message lists what is available.
    const ordered_json status = ok("refresh_environment", {{"requestedPrinter", "Kitchen"}})["printerStatus"];
    EXPECT_EQ(status.dump(), ordered_json({{"ready", false}, {"selected", "Kitchen"}, {"resolved", nullptr},
                                           {"state", "not_ready"},
                                           {"detail", "Printer \"Kitchen\" was not found. Available printers: Zebra_ZD421"}})
                                 .dump());
}

TEST_F(EnvironmentCommands, RegistrationIsRepeatedOnEverySnapshotAndCountsTheExtensionIds) {
    fake_lpstat("", "");
    // The variable adds to the built-in extension ID and does not replace it: the count is 1 in
    // the snapshot without it and 2 here.
    EnvOverride ids("TQ418_EXTENSION_IDS", "abcdefghijklmnopabcdefghijklmnop");
    const ordered_json helper = ok("bootstrap_state")["helper"];
    EXPECT_EQ(helper.dump(),
              R"({"ready":true,"detail":"Registered native bridge for 2 extension ID(s).","extensionCount":2})");
    const fs::path launcher = home_ / ".tq418-bridge" / "native_host_launcher.sh";
    ASSERT_TRUE(fs::exists(launcher));
    // The browser starts the launcher, which in turn has to start this very program, so the
    // program's path must appear in the script.
    EXPECT_NE(read_file(launcher).find(app_.executable.string()), std::string::npos) << read_file(launcher);
    // The per-user folder where Chrome on Linux looks for native messaging hosts, here under the
    // test's own home.
    const fs::path manifest = home_ / ".config" / "google-chrome" / "NativeMessagingHosts" / "com.tq418.bridge.json";
    ASSERT_TRUE(fs::exists(manifest));
    // A second snapshot writes both again.
    fs::remove(launcher);
    fs::remove(manifest);
    EXPECT_EQ(ok("refresh_environment")["helper"]["ready"], true);
    EXPECT_TRUE(fs::exists(launcher));
    EXPECT_TRUE(fs::exists(manifest));
}

TEST_F(EnvironmentCommands, RegistrationFailureIsFoldedIntoTheHelperSnapshot) {
    fake_lpstat("", "");
    // A file where the support folder belongs: nothing can be created inside it.
    std::ofstream(home_ / ".tq418-bridge") << "in the way";
    // The failure is carried in the helper part with `ready` false and a count of 0, while the
    // command as a whole succeeds and still works out the printer status.
    const ordered_json snapshot = ok("bootstrap_state");
    EXPECT_EQ(snapshot["helper"].dump(),
              ordered_json({{"ready", false},
                            {"detail", "Could not create " + (home_ / ".tq418-bridge").string()},
                            {"extensionCount", 0}})
                  .dump());
    EXPECT_EQ(snapshot["printerStatus"]["state"], "not_found");
}

TEST_F(EnvironmentCommands, PreviewCacheKeepsADayAndASecondLess) {
    fake_lpstat("", "");
    fs::create_directories(cache());
    // The ages are counted from this moment, but the command reads the clock a little later. Keep
    // the work in between short, since the file of exactly a day must still be within its limit by
    // then.
    const auto now = Clock::now();
    struct Entry { const char* name; Clock::duration age; bool kept; };
    // The limit is 86,400 seconds. A file of that age is kept although some milliseconds are added
    // before the check, and one of 86,401 seconds goes. A time in the future gives a negative age
    // and is kept.
    const Entry entries[] = {
        {"fresh.pdf", std::chrono::seconds(0), true},
        {"exactly-a-day.pdf", std::chrono::seconds(86'400), true},
        {"a-day-and-a-second.pdf", std::chrono::seconds(86'401), false},
        {"a-week.png", std::chrono::hours(24 * 7), false},
        {"from-the-future.pdf", -std::chrono::hours(1), true},
    };
    for (const auto& e : entries) {
        std::ofstream(cache() / e.name) << "x";
        // Set only after the stream has closed the file, because writing would move the
        // modification time back to the present.
        set_mtime(cache() / e.name, now - e.age);
    }
    // Old folders are no files: they stay.
    fs::create_directory(cache() / "old-folder");
    // Two days is well past the limit, so the folder's age alone would have it removed. Nothing
    // may be created inside it afterwards, as that would renew its time.
    set_mtime(cache() / "old-folder", now - std::chrono::hours(48));

    // Pruning is part of taking a snapshot, so this one call is all that is needed.
    ok("bootstrap_state");
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(fs::exists(cache() / e.name), e.kept);
    }
    EXPECT_TRUE(fs::exists(cache() / "old-folder"));
}

TEST_F(EnvironmentCommands, MissingCacheOrHomeSkipsPruningSilently) {
    fake_lpstat("", "");
    // The cache folder has not been created in this test. The snapshot must work without it and
    // must not create it either.
    EXPECT_EQ(ok("bootstrap_state")["helper"]["ready"], true);
    EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(EnvironmentCommands, SavePreferencesStoresWhatIsGivenAndKeepsWhatIsNot) {
    struct Case { const char* name; json args; const char* expected; };
    // The cases share one settings file and build on each other, so their order matters. "4X8" is
    // stored as 4x8, survives the null label, and gives way to "3.5 x 1.5", stored as 3.5x1.5.
    // Without the flag 1x1 becomes the last size but does not join the custom list. An unknown
    // argument is ignored.
    const Case cases[] = {
        {"nothing given rewrites the defaults", {{"printer", nullptr}, {"label", nullptr}, {"saveCustomLabel", false}},
         R"({"customLabelSizes":[],"lastLabelSize":"4x6","lastPrinter":"Auto"})"},
        {"printer and label", {{"printer", " Zebra_ZD421 "}, {"label", "4X8"}},
         R"({"customLabelSizes":[],"lastLabelSize":"4x8","lastPrinter":"Zebra_ZD421"})"},
        {"null label keeps 4x8", {{"printer", "Office"}, {"label", nullptr}, {"saveCustomLabel", nullptr}},
         R"({"customLabelSizes":[],"lastLabelSize":"4x8","lastPrinter":"Office"})"},
        {"custom size added", {{"label", "3.5 x 1.5"}, {"saveCustomLabel", true}, {"unknown", 1}},
         R"({"customLabelSizes":["3.5x1.5"],"lastLabelSize":"3.5x1.5","lastPrinter":"Office"})"},
        {"custom size without the flag", {{"label", "1x1"}},
         R"({"customLabelSizes":["3.5x1.5"],"lastLabelSize":"1x1","lastPrinter":"Office"})"},
        {"all left out rewrites unchanged", json::object(),
         R"({"customLabelSizes":["3.5x1.5"],"lastLabelSize":"1x1","lastPrinter":"Office"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ok("save_preferences", c.args).dump(), c.expected);
        // The file holds the same members in the same order as the answer, but indented by two
        // spaces and ended with a newline. Parsing into an ordered object is what keeps that
        // order.
        EXPECT_EQ(read_file(settings_file()),
                  ordered_json::parse(c.expected).dump(2) + "\n");
    }
}

TEST_F(EnvironmentCommands, SaveCustomLabelAddsTheSizeOrAnswersTheLabelError) {
    // No flag is needed here, unlike in save_preferences: the size is both added and made the last
    // one, with "2.5X1" stored as 2.5x1.
    EXPECT_EQ(ok("save_custom_label", {{"label", "2.5X1"}}).dump(),
              R"({"customLabelSizes":["2.5x1"],"lastLabelSize":"2.5x1","lastPrinter":"Auto"})");
    // 4x6 is accepted and becomes the last size, but it does not appear among the custom sizes.
    EXPECT_EQ(ok("save_custom_label", {{"label", "4x6"}}).dump(),
              R"({"customLabelSizes":["2.5x1"],"lastLabelSize":"4x6","lastPrinter":"Auto"})");
    // Taken after the successful saves, so the comparison at the end shows that neither refused
    // label changed the file.
    const std::string before = read_file(settings_file());
    const auto failed = call("save_custom_label", {{"label", "wide"}});
    ASSERT_FALSE(failed);
    // The expected text comes from the label parser itself, so rewording its messages does not
    // break this test. What is checked is that the command passes the message on unchanged.
    EXPECT_EQ(failed.error(), sorvane_core::canonical_label_size("wide").error().message());
    // save_preferences checks the label even when it is not to be saved as a custom size.
    EXPECT_EQ(error("save_preferences", {{"label", "0x1"}}), sorvane_core::canonical_label_size("0x1").error().message());
    EXPECT_EQ(read_file(settings_file()), before);
}

}  // namespace
}  // namespace sorvane_desk_lib::testing
