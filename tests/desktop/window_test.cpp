// The desktop window end to end: the real sorvane-desk on a private X server (Xvfb), with a
// fresh HOME, fake CUPS tools alone on PATH, and the real backend behind the page's bridge.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "close_window.hpp"
#include "sorvane_test/barcode_reader.hpp"
#include "sorvane_test/child_process.hpp"
#include "sorvane_test/file_text.hpp"
#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane_test/tracked_labels.hpp"
#include "sorvane_test/virtual_printer.hpp"
#include "sorvane_test/wait_until.hpp"
#include "sorvane_test/zpl_decoder.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* TITLE = "Sorvane for Zebra";
// Generous: WebKit's first start on a busy machine takes seconds; a pass takes far less.
constexpr auto START_TIMEOUT = 120s;

using sorvane_test::read_file;

void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                    fs::perms::owner_write) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

using sorvane_test::wait_until;

// A started program with its output in files, so a test reads it while the program runs, and
// with exactly the environment `env` ("NAME=value"; a later entry wins). `extra_fd` becomes
// its descriptor 3.
class Child : public sorvane_test::ChildProcess {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
          const fs::path& err, int extra_fd = -1)
        : ChildProcess(options(argv, env, out, err, extra_fd)) {}

private:
    static sorvane_test::ChildOptions options(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                              const fs::path& out, const fs::path& err, int extra_fd) {
        sorvane_test::ChildOptions options;
        options.argv = argv;
        options.inherit_env = false;
        for (const auto& entry : env) {
            const auto eq = entry.find('=');
            if (eq != std::string::npos) options.env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        options.out = sorvane_test::ChildOutput::to_file(out);
        options.err = sorvane_test::ChildOutput::to_file(err);
        if (extra_fd >= 0) options.pass_fds.emplace_back(extra_fd, 3);
        return options;
    }
};

// One X server for the whole suite, on the first free display (Xvfb picks it: -displayfd).
// -noreset: by default Xvfb resets when its last client leaves, and a window started during
// the reset finds no display.
class XServer {
public:
    explicit XServer(const fs::path& dir) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        server_.emplace(std::vector<std::string>{SORVANE_XVFB, "-displayfd", "3", "-screen", "0", "1920x1080x24",
                                                 "-nolisten", "tcp", "-noreset"},
                        env, dir / "xvfb.out", dir / "xvfb.err", fds[1]);
        ::close(fds[1]);
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end && ::poll(&pfd, 1, 1000) >= 0) {
            char c;
            const ssize_t n = ::read(fds[0], &c, 1);
            if (n <= 0 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    const std::string& display() const { return display_; }
    std::string log() const { return server_ ? server_->err() : ""; }

private:
    std::optional<Child> server_;
    std::string display_;
};

struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
    bool viewable = false;
};

// What differs between two measurements of the page (layout_report.js): the state shown, and
// every region edge further apart than `tolerance` pixels. Empty when they agree.
std::string layout_differences(const nlohmann::json& window, const nlohmann::json& chromium, int tolerance) {
    std::string differences;
    for (const char* key : {"width", "height", "lang", "started", "drawerOpen", "backdropShown", "printers", "service"}) {
        const auto mine = window.contains(key) ? window[key] : nlohmann::json();
        const auto theirs = chromium.contains(key) ? chromium[key] : nlohmann::json();
        if (mine != theirs) differences += std::string(key) + ": window " + mine.dump() + ", chromium " + theirs.dump() + "\n";
    }
    const auto their_boxes = chromium.value("boxes", nlohmann::json::object());
    const auto boxes = window.value("boxes", nlohmann::json::object());
    for (const auto& [selector, theirs] : their_boxes.items()) {
        const auto mine = boxes.contains(selector) ? boxes[selector] : nlohmann::json("absent");
        bool apart = mine.is_null() != theirs.is_null() || mine.is_string() || mine.size() != theirs.size();
        for (std::size_t i = 0; !apart && theirs.is_array() && i < theirs.size(); ++i) {
            apart = std::abs(mine[i].get<int>() - theirs[i].get<int>()) > tolerance;
        }
        if (apart) differences += selector + ": window " + mine.dump() + ", chromium " + theirs.dump() + "\n";
    }
    return differences;
}

class DesktopWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        x_dir_ = new sorvane_test::TempDir("sorvane-xvfb");
        x_server_ = new XServer(x_dir_->path());
    }
    static void TearDownTestSuite() {
        delete x_server_;
        delete x_dir_;
    }

    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_FALSE(x_server_->display().empty()) << "Xvfb did not start: " << x_server_->log();
        for (const char* sub : {"home", "tmp", "run", "bin"}) fs::create_directories(dir_ / sub);
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        // The printing system as the backend sees it: no queues, and every call recorded.
        const std::string log = (dir_ / "tools.log").string();
        for (const char* tool : {"lpstat", "lp", "lpadmin", "lpoptions", "cupsenable", "cupsaccept", "xdg-open"}) {
            write_file(dir_ / "bin" / tool,
                       "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> '" + log + "'\nexit 0\n",
                       fs::perms::owner_all);
        }
    }

    fs::path home() const { return dir_ / "home"; }

    std::vector<std::string> program_env() const {
        std::vector<std::string> env = {
            "HOME=" + home().string(),
            "TMPDIR=" + (dir_ / "tmp").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "PATH=" + (dir_ / "bin").string(),
            "DISPLAY=" + x_server_->display(),
            "GDK_BACKEND=x11",
            "NO_AT_BRIDGE=1",
            // No session bus here: nothing may try to start one.
            "DBUS_SESSION_BUS_ADDRESS=disabled:",
            "LANG=C.UTF-8",
        };
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
        }
        return env;
    }

    std::unique_ptr<Child> start(const char* program, std::vector<std::string> extra_env = {},
                                 const std::string& name = "desk", const std::vector<std::string>& args = {}) {
        auto env = program_env();
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = std::make_unique<Child>(argv, env, dir_ / (name + ".out"), dir_ / (name + ".err"));
        EXPECT_TRUE(child->started());
        return child;
    }

    sorvane_test::ProgramRun x_tool(std::vector<std::string> argv) const {
        sorvane_test::RunOptions options;
        options.env["DISPLAY"] = x_server_->display();
        return sorvane_test::run_program(argv, options);
    }

    // The visible top-level window titled exactly TITLE, once it is mapped.
    std::optional<std::string> find_window(Child& program) const {
        std::string id;
        wait_until(
            [&] {
                if (program.wait(0ms)) return true;  // ended: stop looking
                const auto run = x_tool({SORVANE_XDOTOOL, "search", "--onlyvisible", "--name",
                                         std::string("^") + TITLE + "$"});
                std::istringstream lines(run.out);
                std::getline(lines, id);
                return !id.empty();
            },
            START_TIMEOUT);
        if (id.empty()) return std::nullopt;
        return id;
    }

    Geometry geometry(const std::string& window) const {
        const auto run = x_tool({SORVANE_XWININFO, "-id", window});
        Geometry g;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            const auto read = [&](const char* label, int& into) {
                const auto at = line.find(label);
                if (at != std::string::npos) into = std::atoi(line.c_str() + at + std::strlen(label));
            };
            read("Absolute upper-left X:", g.x);
            read("Absolute upper-left Y:", g.y);
            read("Width:", g.width);
            read("Height:", g.height);
            if (line.find("Map State: IsViewable") != std::string::npos) g.viewable = true;
        }
        return g;
    }

    // What a window manager's close button does: WM_DELETE_WINDOW to the window.
    bool request_close(const std::string& window) const {
        return send_delete_window(x_server_->display(), std::stoul(window));
    }

    // Closes the window and expects the program to end with status 0.
    void close_and_expect_clean_exit(Child& program, const std::string& window) {
        ASSERT_TRUE(request_close(window));
        const auto status = program.wait(60s);
        ASSERT_TRUE(status) << "still running after the window was closed";
        EXPECT_EQ(*status, 0) << program.err();
    }

    // The probe's reports ("PROBE <json>" lines) once one of them has `key`.
    std::vector<nlohmann::json> probe_reports(Child& probe, const std::string& key) const {
        std::vector<nlohmann::json> reports;
        wait_until(
            [&] {
                reports.clear();
                std::istringstream lines(probe.out());
                bool done = false;
                for (std::string line; std::getline(lines, line);) {
                    if (!line.starts_with("PROBE ")) continue;
                    auto report = nlohmann::json::parse(line.substr(6), nullptr, false);
                    if (report.is_discarded()) continue;
                    done = done || report.contains(key);
                    reports.push_back(std::move(report));
                }
                return done || probe.wait(0ms).has_value();
            },
            START_TIMEOUT);
        return reports;
    }

    // The first probe report after report number `after` ("seq"; a report without one counts
    // as 0) for which `wanted` holds.
    std::optional<nlohmann::json> next_report(Child& probe, int after,
                                              const std::function<bool(const nlohmann::json&)>& wanted) const {
        std::optional<nlohmann::json> found;
        wait_until(
            [&] {
                std::istringstream lines(probe.out());
                for (std::string line; std::getline(lines, line);) {
                    if (!line.starts_with("PROBE ")) continue;
                    auto report = nlohmann::json::parse(line.substr(6), nullptr, false);
                    if (report.is_discarded() || report.value("seq", 0) <= after || !wanted(report)) continue;
                    found = std::move(report);
                    return true;
                }
                return probe.wait(0ms).has_value();
            },
            START_TIMEOUT);
        return found;
    }

    // A click at a point of the window, as the user's pointer makes it.
    bool click(const std::string& window, int x, int y) const {
        return x_tool({SORVANE_XDOTOOL, "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click",
                       "1"})
                   .status == 0;
    }

    // The window's picture, once import can take it.
    bool screenshot(const std::string& window, const fs::path& file) const {
        fs::create_directories(file.parent_path());
        fs::remove(file);
        return x_tool({SORVANE_IMPORT, "-window", window, file.string()}).status == 0 && fs::exists(file);
    }

    // The window's picture once its paint has caught up with the page: two pictures 300 ms
    // apart are the same (WebKit on a loaded Xvfb paints well after its layout is done), and
    // drawn (WebKit switching to composited drawing for a large picture shows a blank window
    // for a while, and two blank pictures agree too).
    bool settled_screenshot(const std::string& window, const fs::path& file) const {
        const fs::path before = file.string() + ".before.png";
        const bool settled = wait_until(
            [&] {
                if (!screenshot(window, before)) return false;
                std::this_thread::sleep_for(300ms);
                if (!screenshot(window, file)) return false;
                const auto differ = sorvane_test::run_program(
                    {SORVANE_COMPARE, "-metric", "AE", before.string(), file.string(), "null:"});
                const auto colours = sorvane_test::run_program({SORVANE_IDENTIFY, "-format", "%k", file.string()});
                return differ.status == 0 && differ.err == "0" && std::atoi(colours.out.c_str()) > 16;
            },
            60s);
        fs::remove(before);
        return settled;
    }

    sorvane_test::TempDir dir_{"sorvane-window"};
    static sorvane_test::TempDir* x_dir_;
    static XServer* x_server_;
};

sorvane_test::TempDir* DesktopWindow::x_dir_ = nullptr;
XServer* DesktopWindow::x_server_ = nullptr;

TEST_F(DesktopWindow, OpensCentredWithItsTitleKeepsItsMinimumAndEndsWhenClosed) {
    auto desk = start(SORVANE_DESK_PATH);
    const auto window = find_window(*desk);
    ASSERT_TRUE(window) << "no window; stderr: " << desk->err();

    const Geometry opened = geometry(*window);
    EXPECT_TRUE(opened.viewable);
    EXPECT_EQ(opened.width, 1280);
    EXPECT_EQ(opened.height, 900);
    EXPECT_EQ(opened.x, (1920 - 1280) / 2);
    EXPECT_EQ(opened.y, (1080 - 900) / 2);
    const auto hints = x_tool({SORVANE_XPROP, "-id", *window, "WM_NORMAL_HINTS"});
    EXPECT_NE(hints.out.find("program specified minimum size: 760 by 600"), std::string::npos) << hints.out;

    struct Case { const char* name; int width, height, expected_width, expected_height; };
    const Case cases[] = {
        {"below the minimum on both sides", 500, 400, 760, 600},
        {"narrower only", 700, 800, 760, 800},
        {"lower only", 900, 500, 900, 600},
        {"exactly the minimum", 760, 600, 760, 600},
        {"larger", 1400, 1000, 1400, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        x_tool({SORVANE_XDOTOOL, "windowsize", *window, std::to_string(c.width), std::to_string(c.height)});
        Geometry now;
        wait_until(
            [&] {
                now = geometry(*window);
                return now.width == c.expected_width && now.height == c.expected_height;
            },
            10s);
        EXPECT_EQ(now.width, c.expected_width);
        EXPECT_EQ(now.height, c.expected_height);
    }

    close_and_expect_clean_exit(*desk, *window);
}

// "Open with" from a file manager: the desktop entry runs `sorvane-desk FILE`, and the file goes
// the open dialog's way without the dialog. A text file holding a data URL shows that: its
// image is decoded into the preview folder under the file's own name.
TEST_F(DesktopWindow, AFileOnTheCommandLineIsOpenedAsTheOpenDialogWouldOpenIt) {
    const fs::path given = dir_ / "my label.txt";
    const std::string text = read_file(fs::path(SORVANE_FIXTURES_DIR) / "data_url_label.txt");
    ASSERT_TRUE(text.starts_with("data:image/png;base64,"));
    write_file(given, text);
    auto desk = start(SORVANE_DESK_PATH, {}, "desk", {given.string()});
    const auto window = find_window(*desk);
    ASSERT_TRUE(window) << "no window; stderr: " << desk->err();
    const auto imported = [&]() -> std::optional<fs::path> {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(home(), ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file(ec) && it->path().filename().string().ends_with("-my_label.png")) return it->path();
        }
        return std::nullopt;
    };
    ASSERT_TRUE(wait_until([&] { return imported() && read_file(*imported()).starts_with("\x89PNG\r\n"); },
                           START_TIMEOUT))
        << "the file was not opened; stderr: " << desk->err();
    close_and_expect_clean_exit(*desk, *window);
}

TEST_F(DesktopWindow, PageCallsBootstrapStateThroughTheBridgeAndIsShown) {
    auto desk = start(SORVANE_DESK_PATH);
    const auto window = find_window(*desk);
    ASSERT_TRUE(window) << "no window; stderr: " << desk->err();

    // bootstrap_state registers the browser host: its files appear only when the page's call
    // went through the bridge to the backend.
    const fs::path manifest = home() / ".config/google-chrome/NativeMessagingHosts/com.tq418.bridge.json";
    const fs::path launcher = home() / ".tq418-bridge/native_host_launcher.sh";
    ASSERT_TRUE(wait_until([&] { return fs::exists(manifest) && fs::exists(launcher); }, START_TIMEOUT))
        << "stderr: " << desk->err();
    const auto manifest_json = nlohmann::json::parse(read_file(manifest), nullptr, false);
    ASSERT_FALSE(manifest_json.is_discarded());
    EXPECT_EQ(manifest_json.value("path", ""), launcher.string());
    EXPECT_NE(read_file(launcher).find(fs::canonical(SORVANE_DESK_PATH).string()), std::string::npos);
    // The snapshot asks the printing system (the fakes) for its queues too.
    EXPECT_TRUE(wait_until([&] { return read_file(dir_ / "tools.log").find("lpstat") != std::string::npos; }, 30s));

    // Keep a picture of the window as a test artefact once the page has painted its answer
    // (a busy machine may take a while to draw the first frame).
    fs::create_directories(SORVANE_ARTEFACT_DIR);
    const fs::path shot = fs::path(SORVANE_ARTEFACT_DIR) / "window.png";
    int width = 0, height = 0, colours = 0;
    wait_until(
        [&] {
            fs::remove(shot);
            const auto imported = x_tool({SORVANE_IMPORT, "-window", *window, shot.string()});
            if (imported.status != 0) return false;
            const auto size = sorvane_test::run_program({SORVANE_IDENTIFY, "-format", "%w %h %k", shot.string()});
            std::istringstream fields(size.out);
            fields >> width >> height >> colours;
            return colours > 16;
        },
        START_TIMEOUT);
    ASSERT_TRUE(fs::exists(shot));
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 900);
    // A blank or single-colour window has one or two; drawn text and controls have many.
    EXPECT_GT(colours, 16) << "the window looks blank: " << shot;

    close_and_expect_clean_exit(*desk, *window);
}

// The page's calls that fail come back as rejected promises with the backend's message, and
// the window stays up.
TEST_F(DesktopWindow, BadCallsFromThePageGetErrorsNotACrash) {
    const fs::path script = dir_ / "probe.js";
    write_file(script, R"JS(
(async () => {
  const report = (x) => window.webkit.messageHandlers.sorvaneProbe.postMessage(JSON.stringify(x));
  const calls = [
    ["no_such_command", {}],
    ["render_pdf_page", { path: "/nowhere/label.pdf", pageIndex: -1 }],
    ["render_pdf_page", { path: "/nowhere/label.pdf" }],
    ["render_pdf_page", { path: "/nowhere/label.pdf", pageIndex: "1" }],
    ["render_pdf_page", { path: "/nowhere/label.pdf", pageIndex: 1.5 }],
    ["import_pdf_data", "not an object"],
    ["render_pdf_page", { pageIndex: 1n }],
  ];
  for (const [cmd, args] of calls) {
    try {
      report({ cmd, ok: await window.sorvaneInvoke(cmd, args) });
    } catch (e) {
      report({ cmd, error: e.message, isError: e instanceof Error });
    }
  }
  // Still answering afterwards.
  const help = await window.sorvaneInvoke("open_help_url", { url: null });
  report({ done: true, help, globals: Object.keys(window).filter((k) => k.startsWith("sorvane")) });
})();
)JS");
    auto probe = start(SORVANE_PROBE_PATH, {"SORVANE_PROBE_SCRIPT=" + script.string()}, "probe");
    const auto window = find_window(*probe);
    ASSERT_TRUE(window) << "no window; stderr: " << probe->err();
    const auto reports = probe_reports(*probe, "done");
    ASSERT_EQ(reports.size(), 8u) << probe->out() << probe->err();

    const nlohmann::json expected[] = {
        {{"cmd", "no_such_command"}, {"error", "Unknown command: no_such_command"}, {"isError", true}},
        {{"cmd", "render_pdf_page"},
         {"error", "Invalid argument \"pageIndex\" for command \"render_pdf_page\": expected a whole number (0 or "
                   "more), found a negative number."},
         {"isError", true}},
        {{"cmd", "render_pdf_page"},
         {"error", "Missing argument \"pageIndex\" for command \"render_pdf_page\"."},
         {"isError", true}},
        {{"cmd", "render_pdf_page"},
         {"error", "Invalid argument \"pageIndex\" for command \"render_pdf_page\": expected a whole number (0 or "
                   "more), found a string."},
         {"isError", true}},
        {{"cmd", "render_pdf_page"},
         {"error", "Invalid argument \"pageIndex\" for command \"render_pdf_page\": expected a whole number (0 or "
                   "more), found a number with a fraction."},
         {"isError", true}},
        {{"cmd", "import_pdf_data"},
         {"error", "Invalid arguments for command \"import_pdf_data\": expected an object, found a string."},
         {"isError", true}},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i], expected[i]);
    }
    // Refused in the page before anything is posted, in the script engine's own words.
    EXPECT_EQ(reports[6].value("cmd", ""), "render_pdf_page");
    EXPECT_EQ(reports[6].value("isError", false), true);
    EXPECT_FALSE(reports[6].value("error", "").empty());
    EXPECT_EQ(reports[7], nlohmann::json::parse(R"({"done": true, "help": null, "globals": ["sorvaneInvoke"]})"));
    EXPECT_NE(read_file(dir_ / "tools.log").find("xdg-open "), std::string::npos);

    close_and_expect_clean_exit(*probe, *window);
}

// The page is served from memory under its own origin with its content rules, keeps nothing
// but that origin, and its local storage (the page's language) survives a restart.
TEST_F(DesktopWindow, PageStaysOnItsOwnOriginAndKeepsLocalStorage) {
    const fs::path script = dir_ / "probe.js";
    write_file(script, R"JS(
(async () => {
  const report = (x) => window.webkit.messageHandlers.sorvaneProbe.postMessage(JSON.stringify(x));
  const before = localStorage.getItem("sorvane-locale");
  localStorage.setItem("sorvane-locale", "en");
  const fetched = {};
  for (const path of ["/index.html", "/main.js", "/styles.css", "/favicon.png", "/missing.js"]) {
    const response = await fetch(path);
    fetched[path] = [response.status, response.headers.get("content-type")];
  }
  const policy = (await fetch("/index.html")).headers.get("content-security-policy");
  // Script written into the page does not run; the content rules say so with an event.
  const refused = new Promise((resolve) => addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true }));
  const inline = document.createElement("script");
  inline.textContent = "window.inlineRan = true;";
  document.head.append(inline);
  const violated = await refused;
  // No pop-up (the window's settings), no local file (WebKit's own rule), and no other site (the
  // window's policy: the test waits for that decision, then resizes the window to ask for the
  // report).
  const opened = window.open("https://example.invalid/popup");
  location.href = "file:///etc/hostname";
  setTimeout(() => { location.href = "https://example.invalid/"; }, 0);
  addEventListener("resize", () => report({ done: true, before, origin: location.origin, href: location.href,
    opened: opened === null, secure: window.isSecureContext, fetched, policy, violated,
    inlineRan: window.inlineRan === true }), { once: true });
  report({ asked: true });
})();
)JS");
    for (const char* before : {"null", "\"en\""}) {
        SCOPED_TRACE(before);
        auto probe = start(SORVANE_PROBE_PATH, {"SORVANE_PROBE_SCRIPT=" + script.string()}, "probe");
        const auto window = find_window(*probe);
        ASSERT_TRUE(window) << "no window; stderr: " << probe->err();
        ASSERT_FALSE(probe_reports(*probe, "asked").empty()) << probe->out() << probe->err();
        const auto decided = [&] {
            return probe->out().find("POLICY ignore https://example.invalid/\n") != std::string::npos;
        };
        ASSERT_TRUE(wait_until(decided, START_TIMEOUT)) << probe->out();
        x_tool({SORVANE_XDOTOOL, "windowsize", *window, "1200", "880"});
        const auto reports = probe_reports(*probe, "done");
        ASSERT_FALSE(reports.empty()) << probe->out() << probe->err();
        EXPECT_EQ(reports.back(), nlohmann::json::parse(std::string(R"({"done": true, "before": )") + before + R"(,
            "origin": "sorvane://app", "href": "sorvane://app/index.html", "opened": true, "secure": true,
            "fetched": {
              "/index.html": [200, "text/html; charset=utf-8"],
              "/main.js": [200, "text/javascript; charset=utf-8"],
              "/styles.css": [200, "text/css; charset=utf-8"],
              "/favicon.png": [200, "image/png"],
              "/missing.js": [404, "text/plain; charset=utf-8"]},
            "policy": "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
            "violated": "script-src-elem", "inlineRan": false})"));
        // The page's own load is the one navigation let through; the pop-up and the local file
        // never reach the window.
        std::vector<std::string> decisions;
        std::istringstream lines(probe->out());
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("POLICY ")) decisions.push_back(line);
        }
        EXPECT_EQ(decisions, (std::vector<std::string>{"POLICY allow sorvane://app/index.html",
                                                       "POLICY ignore https://example.invalid/"}));
        close_and_expect_clean_exit(*probe, *window);
    }
    EXPECT_TRUE(fs::is_directory(home() / ".local/share/sorvane-desk"));
}

// A file dragged from another program (XDND, as from a file manager) arrives at the page as an
// ordinary drop event; where the page does not take it, the window still shows the page and
// lets no load through. (From this synthetic source WebKitGTK hands the page the file's URI,
// not a File: the file's bytes are not checked here.)
TEST_F(DesktopWindow, DroppedFilesReachThePageAndNeverReplaceIt) {
    const fs::path file = dir_ / "drop me.txt";
    write_file(file, "hello from a drop");
    struct Case { const char* name; const char* script; const char* expected; };
    const Case cases[] = {
        {"the page takes the drop", R"JS(
const report = (x) => window.webkit.messageHandlers.sorvaneProbe.postMessage(JSON.stringify(x));
document.addEventListener("dragover", (e) => e.preventDefault());
document.addEventListener("drop", (e) => {
  e.preventDefault();
  report({ done: true, types: [...e.dataTransfer.types].includes("text/uri-list"),
           named: e.dataTransfer.getData("text/html").includes("drop%20me.txt"), href: location.href });
});
report({ ready: true });
)JS",
         R"({"done": true, "types": true, "named": true, "href": "sorvane://app/index.html"})"},
        // The listener only watches: the drop is not taken. WebKit asks for any load the drop
        // brings while it handles the drop, so by the task after it that request has reached the
        // window, ahead of the report, and its decision is counted.
        {"the page ignores the drop", R"JS(
const report = (x) => window.webkit.messageHandlers.sorvaneProbe.postMessage(JSON.stringify(x));
document.addEventListener("drop", () => setTimeout(() => report({ done: true, href: location.href })), { once: true });
report({ ready: true });
)JS",
         R"({"done": true, "href": "sorvane://app/index.html"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path script = dir_ / "drop.js";
        write_file(script, c.script);
        auto probe = start(SORVANE_PROBE_PATH, {"SORVANE_PROBE_SCRIPT=" + script.string()}, "probe");
        const auto window = find_window(*probe);
        ASSERT_TRUE(window) << "no window; stderr: " << probe->err();
        ASSERT_FALSE(probe_reports(*probe, "ready").empty()) << probe->out() << probe->err();

        Child drag({SORVANE_DRAG_SOURCE_PATH, file.string()}, program_env(), dir_ / "source.out",
                   dir_ / "source.err");
        std::string source_window;
        ASSERT_TRUE(wait_until(
            [&] {
                const auto run = x_tool({SORVANE_XDOTOOL, "search", "--onlyvisible", "--name", "^drag source$"});
                std::istringstream lines(run.out);
                std::getline(lines, source_window);
                return !source_window.empty();
            },
            60s))
            << drag.err();
        const Geometry from = geometry(source_window);
        const Geometry to = geometry(*window);
        const int fx = from.x + from.width / 2, fy = from.y + from.height / 2;
        const int tx = to.x + to.width / 2, ty = to.y + to.height / 2;
        const auto moved = x_tool({SORVANE_XDOTOOL, "mousemove", std::to_string(fx), std::to_string(fy), "sleep", "0.3",
                                   "mousedown", "1", "sleep", "0.3", "mousemove", std::to_string(fx + 20),
                                   std::to_string(fy + 20), "sleep", "0.3", "mousemove", std::to_string((fx + tx) / 2),
                                   std::to_string((fy + ty) / 2), "sleep", "0.3", "mousemove", std::to_string(tx),
                                   std::to_string(ty), "sleep", "0.5", "mousemove", std::to_string(tx + 5),
                                   std::to_string(ty + 5), "sleep", "0.5", "mouseup", "1"});
        ASSERT_EQ(moved.status, 0) << moved.err;
        const auto reports = probe_reports(*probe, "done");
        ASSERT_FALSE(reports.empty()) << probe->out() << probe->err();
        EXPECT_EQ(reports.back(), nlohmann::json::parse(c.expected)) << probe->out();
        // The page's own load is the one navigation let through (a load the drop asked for
        // would be refused: WebKit's choice, not the page's).
        std::vector<std::string> allowed;
        std::istringstream lines(probe->out());
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("POLICY allow ")) allowed.push_back(line);
        }
        EXPECT_EQ(allowed, std::vector<std::string>{"POLICY allow sorvane://app/index.html"}) << probe->out();
        drag.stop();
        close_and_expect_clean_exit(*probe, *window);
    }
}

// The real page in the real window, as a user sees it: the bootstrap fills the side bar and the
// printer list from the backend; at each of the three widths, in English and then in Chinese
// (switched with a click on the language button), the page's regions lie where Chromium lays
// out the same page in the same state (same backend, same fake printing system); at 760 px a
// click on "settings" slides the drawer in and a click on the backdrop closes it. Both
// engines' screenshots are kept side by side in the artefacts folder.
TEST_F(DesktopWindow, PageLayoutMatchesChromiumAtEveryWidthAndTheDrawerOpensAndCloses) {
    // Two queues, idle and enabled, so the printer list and the device list have entries.
    write_file(dir_ / "bin" / "lpstat",
               "#!/bin/sh\necho \"lpstat $*\" >> '" + (dir_ / "tools.log").string() + "'\n"
               "case \"$1\" in\n"
               "  -v) echo 'device for ZD421: usb://Zebra/ZD421?serial=42'\n"
               "      echo 'device for Office_Laser: ipp://127.0.0.1:631/printers/laser' ;;\n"
               "  -l) echo \"printer $3 is idle.  enabled since Mon 14 Dec 2026 09:00:00 UTC\" ;;\n"
               "esac\n",
               fs::perms::owner_all);
    const fs::path artefacts = fs::path(SORVANE_ARTEFACT_DIR) / "layout";
    fs::remove_all(artefacts);
    fs::create_directories(artefacts);
    fs::create_directories(dir_ / "chromium-home");
    const auto chromium = sorvane_test::run_program({SORVANE_NODE, SORVANE_CHROMIUM_LAYOUT, SORVANE_DISPATCH_PATH,
                                                     artefacts.string(), (dir_ / "bin").string(),
                                                     (dir_ / "chromium-home").string(), (dir_ / "tmp").string()});
    ASSERT_EQ(chromium.status, 0) << chromium.err;
    const auto expected = nlohmann::json::parse(chromium.out, nullptr, false);
    ASSERT_TRUE(expected.is_object()) << chromium.out;

    const fs::path script = dir_ / "layout.js";
    write_file(script, "const measure = () => " + read_file(SORVANE_LAYOUT_REPORT) + R"JS(;
const post = (x) => window.webkit.messageHandlers.sorvaneProbe.postMessage(JSON.stringify(x));
let seq = 0;
let timer = 0;
// Once the page has redrawn and the drawer has stopped sliding: no transition runs and two
// measurements 150 ms apart agree (WebKit under a loaded Xvfb slides slowly).
// Past 20 s it reports what it has, and the comparison says what still differs.
const settle = (why) => {
  clearTimeout(timer);
  const until = performance.now() + 20000;
  let last = "";
  const again = () => {
    const now = JSON.stringify(measure());
    if ((now === last && !JSON.parse(now).moving) || performance.now() > until) post({ seq: ++seq, why, layout: JSON.parse(now) });
    else timer = setTimeout(again, 150);
    last = now;
  };
  timer = setTimeout(again, 300);
};
addEventListener("resize", () => settle("resize"));
addEventListener("click", () => settle("click"), true);
const poll = setInterval(() => {
  if (!measure().started) return;
  clearInterval(poll);
  settle("started");
}, 100);
)JS");
    auto probe = start(SORVANE_PROBE_PATH, {"SORVANE_PROBE_SCRIPT=" + script.string()}, "probe");
    const auto window = find_window(*probe);
    ASSERT_TRUE(window) << "no window; stderr: " << probe->err();
    auto report = next_report(*probe, 0, [](const nlohmann::json& r) { return r.value("why", "") == "started"; });
    ASSERT_TRUE(report) << probe->out() << probe->err();
    // Filled from the backend: the registered helper, the fake system's queues.
    const auto& started = (*report)["layout"];
    EXPECT_EQ(started["printers"], nlohmann::json::parse(R"(["Auto", "ZD421", "Office_Laser"])"));
    EXPECT_EQ(started.value("service", ""), "Local helper is ready.");
    int seq = report->value("seq", 0);

    // The window's state after an action, checked against Chromium's and photographed.
    const auto check = [&](const std::string& name, const nlohmann::json& layout) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(expected.contains(name));
        EXPECT_EQ(layout_differences(layout, expected[name], 2), "");
        EXPECT_TRUE(settled_screenshot(*window, artefacts / ("window-" + name + ".png")));
    };
    const auto centre = [](const nlohmann::json& layout, const char* selector) {
        const auto& box = layout["boxes"][selector];
        return std::pair{(box[0].get<int>() + box[2].get<int>()) / 2, (box[1].get<int>() + box[3].get<int>()) / 2};
    };
    nlohmann::json layout = started;
    for (const std::string lang : {"en", "zh"}) {
        SCOPED_TRACE(lang);
        if (lang != layout.value("lang", "").substr(0, 2)) {
            const auto [x, y] = centre(layout, "#languageButton");
            ASSERT_TRUE(click(*window, x, y));
            report = next_report(*probe, seq, [](const nlohmann::json& r) { return r.value("why", "") == "click"; });
            ASSERT_TRUE(report) << probe->out();
            seq = report->value("seq", 0);
            layout = (*report)["layout"];
        }
        for (const auto& [width, height] : {std::pair{1280, 900}, {1000, 800}, {760, 600}}) {
            const std::string name = lang + "-" + std::to_string(width) + "x" + std::to_string(height);
            if (layout.value("width", 0) != width || layout.value("height", 0) != height) {
                x_tool({SORVANE_XDOTOOL, "windowsize", *window, std::to_string(width), std::to_string(height)});
                report = next_report(*probe, seq, [&](const nlohmann::json& r) {
                    return r["layout"].value("width", 0) == width && r["layout"].value("height", 0) == height;
                });
                ASSERT_TRUE(report) << name << probe->out();
                seq = report->value("seq", 0);
                layout = (*report)["layout"];
            }
            check(name, layout);
        }
        // The compact layout: "settings" opens the drawer over a backdrop.
        auto [x, y] = centre(layout, "[data-nav=\"settings\"]");
        ASSERT_TRUE(click(*window, x, y));
        report = next_report(*probe, seq, [](const nlohmann::json& r) { return r.value("why", "") == "click"; });
        ASSERT_TRUE(report) << probe->out();
        seq = report->value("seq", 0);
        layout = (*report)["layout"];
        EXPECT_TRUE(layout.value("drawerOpen", false));
        EXPECT_TRUE(layout.value("backdropShown", false));
        EXPECT_EQ(layout["boxes"]["#settingsPanel"][0], 760 - 320);
        check(lang + "-760x600-drawer", layout);
        // A click on the backdrop, left of the drawer, closes it.
        ASSERT_TRUE(click(*window, 200, 300));
        report = next_report(*probe, seq, [](const nlohmann::json& r) { return r.value("why", "") == "click"; });
        ASSERT_TRUE(report) << probe->out();
        seq = report->value("seq", 0);
        layout = (*report)["layout"];
        EXPECT_FALSE(layout.value("drawerOpen", true));
        EXPECT_FALSE(layout.value("backdropShown", true));
        // Slid out of view (and hidden once out).
        const auto& panel = layout["boxes"]["#settingsPanel"];
        EXPECT_TRUE(panel.is_null() || panel[0].get<int>() >= 760) << panel;
        check(lang + "-760x600-closed", layout);
    }

    close_and_expect_clean_exit(*probe, *window);
}

// A file dropped on the real page's preview goes through the page's whole drop flow in the
// window: a drop event whose dataTransfer holds a real File (what a file manager's drop gives
// the page) is read, sent through the bridge to import_pdf_data, cached under HOME with the
// same bytes, and previewed; the arrow key then turns the page through render_pdf_page.
TEST_F(DesktopWindow, ADroppedFileReachesThePreviewThroughThePageAndTheBackend) {
    const std::string pdf = read_file(fs::path(SORVANE_FIXTURES_DIR) / "mixed_pages.pdf");
    ASSERT_FALSE(pdf.empty());
    std::string bytes;
    for (const char c : pdf) bytes += std::to_string(static_cast<unsigned char>(c)) + ",";
    const fs::path script = dir_ / "drop.js";
    write_file(script, "const BYTES = new Uint8Array([" + bytes + R"JS(]);
const post = (x) => window.webkit.messageHandlers.sorvaneProbe.postMessage(JSON.stringify(x));
const $ = (id) => document.getElementById(id);
const shown = () => ({
  fileName: $("fileName").textContent, page: $("pageIndicator").textContent, toast: $("toast").textContent,
  empty: !$("previewEmptyState").classList.contains("hidden") && getComputedStyle($("previewEmptyState")).display !== "none",
  image: $("previewImage").src.slice(0, 22), naturalWidth: $("previewImage").naturalWidth,
  naturalHeight: $("previewImage").naturalHeight, dragging: $("dropzone").classList.contains("is-dragging"),
});
const until = (done) => new Promise((resolve) => {
  const poll = setInterval(() => { if (done()) { clearInterval(poll); resolve(); } }, 50);
});
(async () => {
  await until(() => !["正在检查驱动状态…", "Checking driver status…"].includes($("driverStatusText").textContent));
  const transfer = new DataTransfer();
  transfer.items.add(new File([BYTES], "five pages.PDF", { type: "application/pdf" }));
  const drag = (type) => $("dropzone").dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
  drag("dragenter");
  const entered = shown();
  drag("dragover");
  drag("drop");
  await until(() => $("previewImage").naturalWidth > 0 && $("fileName").textContent !== "");
  post({ seq: 1, entered, dropped: shown() });
  await until(() => $("pageIndicator").textContent !== "1 / 5");
  post({ seq: 2, paged: shown() });
})();
)JS");
    auto probe = start(SORVANE_PROBE_PATH, {"SORVANE_PROBE_SCRIPT=" + script.string()}, "probe");
    const auto window = find_window(*probe);
    ASSERT_TRUE(window) << "no window; stderr: " << probe->err();
    auto report = next_report(*probe, 0, [](const nlohmann::json& r) { return r.contains("dropped"); });
    ASSERT_TRUE(report) << probe->out() << probe->err();

    EXPECT_TRUE((*report)["entered"].value("dragging", false));
    const auto& dropped = (*report)["dropped"];
    EXPECT_FALSE(dropped.value("dragging", true));
    EXPECT_FALSE(dropped.value("empty", true));
    EXPECT_EQ(dropped.value("page", ""), "1 / 5");
    EXPECT_EQ(dropped.value("image", ""), "data:image/png;base64,");
    EXPECT_GT(dropped.value("naturalWidth", 0), 0);
    // Cached under the import's name for it ("<milliseconds>-five_pages.pdf"), with the dropped bytes.
    const std::string cached_name = dropped.value("fileName", "");
    EXPECT_TRUE(cached_name.ends_with("-five_pages.pdf")) << cached_name;
    EXPECT_EQ(dropped.value("toast", ""), "Loaded " + cached_name + ".");
    EXPECT_EQ(read_file(home() / ".cache/sorvane" / cached_name), pdf);
    EXPECT_TRUE(settled_screenshot(*window, fs::path(SORVANE_ARTEFACT_DIR) / "window-dropped.png"));

    // The right arrow key, typed into the window, shows the next page.
    x_tool({SORVANE_XDOTOOL, "windowfocus", "--sync", *window});
    x_tool({SORVANE_XDOTOOL, "key", "--window", *window, "Right"});
    report = next_report(*probe, 1, [](const nlohmann::json& r) { return r.contains("paged"); });
    ASSERT_TRUE(report) << probe->out() << probe->err();
    EXPECT_EQ((*report)["paged"].value("page", ""), "2 / 5");
    EXPECT_EQ((*report)["paged"].value("toast", ""), "Switched to page 2.");

    close_and_expect_clean_exit(*probe, *window);
}

// A printer out of paper behind the selected queue (the virtual printer on 127.0.0.1, its
// queue listed by the fake lpstat): the badge says so from the start, Print stays usable, and
// a print says what the labels wait for, in English and then in Chinese.
TEST_F(DesktopWindow, APrinterOutOfPaperIsShownAndAPrintSaysWhatItWaitsFor) {
    const fs::path labels = dir_ / "labels";
    fs::create_directories(labels);
    auto zebra = sorvane_test::VirtualPrinterProcess::start(SORVANE_VPRINTER_PATH, labels, {"--state", "paper-out"});
    ASSERT_TRUE(zebra);
    write_file(dir_ / "bin" / "lpstat",
               "#!/bin/sh\necho \"lpstat $*\" >> '" + (dir_ / "tools.log").string() + "'\n"
               "case \"$1\" in\n"
               "  -v) echo 'device for ZD421: " + zebra->device_uri() + "' ;;\n"
               "  -l) echo \"printer $3 is idle.  enabled since Mon 14 Dec 2026 09:00:00 UTC\" ;;\n"
               "esac\n",
               fs::perms::owner_all);
    fs::create_directories(home() / ".config" / "sorvane");
    write_file(home() / ".config" / "sorvane" / "settings.json",
               R"({"customLabelSizes": [], "lastLabelSize": "4x6", "lastPrinter": "ZD421"})" "\n");
    const std::string pdf = read_file(fs::path(SORVANE_FIXTURES_DIR) / "label_4x6.pdf");
    ASSERT_FALSE(pdf.empty());
    std::string bytes;
    for (const char c : pdf) bytes += std::to_string(static_cast<unsigned char>(c)) + ",";
    const fs::path script = dir_ / "paper-out.js";
    write_file(script, "const BYTES = new Uint8Array([" + bytes + R"JS(]);
const post = (x) => window.webkit.messageHandlers.sorvaneProbe.postMessage(JSON.stringify(x));
const $ = (id) => document.getElementById(id);
const shown = () => ({ badge: $("bridgeBadgeText").textContent, toast: $("toast").textContent, printable: !$("printButton").disabled });
const until = (done) => new Promise((resolve) => {
  const poll = setInterval(() => { if (done()) { clearInterval(poll); resolve(); } }, 50);
});
// The message stays up until the next print, for the photograph: WebKit on a loaded Xvfb
// paints it late, and its own timer may take it down first.
let pin = null;
const print = async (sent) => {
  pin?.disconnect();
  $("printButton").click();
  await until(() => $("toast").textContent.startsWith(sent) && !$("printButton").disabled);
  pin = new MutationObserver(() => { if ($("toast").classList.contains("hidden")) $("toast").classList.remove("hidden"); });
  pin.observe($("toast"), { attributes: true, attributeFilter: ["class"] });
};
(async () => {
  await until(() => $("bridgeBadgeText").textContent.includes("Paper out"));
  const transfer = new DataTransfer();
  transfer.items.add(new File([BYTES], "label_4x6.pdf", { type: "application/pdf" }));
  $("dropzone").dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
  await until(() => $("previewImage").naturalWidth > 0 && !$("printButton").disabled);
  const before = shown();
  await print("Sent ");
  post({ seq: 1, before, en: shown() });
  // The test has photographed the English state; F8, typed into the window, goes on.
  await new Promise((resolve) => addEventListener("keydown", (event) => { if (event.key === "F8") resolve(); }));
  $("languageButton").click();
  await print("已发送");
  post({ seq: 2, zh: shown() });
})();
)JS");
    auto probe = start(SORVANE_PROBE_PATH, {"SORVANE_PROBE_SCRIPT=" + script.string()}, "probe");
    const auto window = find_window(*probe);
    ASSERT_TRUE(window) << "no window; stderr: " << probe->err();
    auto report = next_report(*probe, 0, [](const nlohmann::json& r) { return r.contains("en"); });
    ASSERT_TRUE(report) << probe->out() << probe->err();
    EXPECT_EQ((*report)["before"]["badge"], "Printer: Paper out");
    EXPECT_EQ((*report)["before"]["printable"], true);
    EXPECT_EQ((*report)["en"]["toast"], "Sent 1 label(s). The printer reports: paper out; they print once labels are loaded.");
    EXPECT_EQ((*report)["en"]["badge"], "Printer: Paper out");
    EXPECT_EQ((*report)["en"]["printable"], true);
    EXPECT_TRUE(settled_screenshot(*window, fs::path(SORVANE_ARTEFACT_DIR) / "window-paper-out-printed-en.png"));

    x_tool({SORVANE_XDOTOOL, "windowfocus", "--sync", *window});
    x_tool({SORVANE_XDOTOOL, "key", "--window", *window, "F8"});
    report = next_report(*probe, 1, [](const nlohmann::json& r) { return r.contains("zh"); });
    ASSERT_TRUE(report) << probe->out() << probe->err();
    EXPECT_EQ((*report)["zh"]["toast"], "已发送 1 张标签。打印机报告：缺纸；装入标签后即会打印。");
    EXPECT_EQ((*report)["zh"]["badge"], "打印机：缺纸");
    EXPECT_TRUE(settled_screenshot(*window, fs::path(SORVANE_ARTEFACT_DIR) / "window-paper-out-printed-zh.png"));
    close_and_expect_clean_exit(*probe, *window);
}

// A 50-page carrier batch in the window, printed as its user chooses: a range of pages with two
// copies, then every page after a question. The print goes through a stand-in lp that hands the
// job to the virtual printer as a raw queue would, and the labels that come out, read by the
// tests' own ZPL reader and a barcode reader, are exactly the pages chosen. The label preview
// shows the dots that print, follows the label size and reads a size typed in millimetres; the
// printer list is read afresh on its button.
TEST_F(DesktopWindow, FiftyPagesPrintExactlyTheChosenLabelsAndThePreviewShowsTheirDots) {
    const fs::path pdf = dir_ / "fifty.pdf";
    const auto tracking = sorvane_test::make_tracked_labels(SORVANE_BENCH_DIR "/make_labels.py", 50, pdf);
    ASSERT_EQ(tracking.size(), 50u);

    const fs::path labels = dir_ / "labels";
    const fs::path jobs = dir_ / "jobs";
    fs::create_directories(labels);
    fs::create_directories(jobs);
    auto zebra = sorvane_test::VirtualPrinterProcess::start(SORVANE_VPRINTER_PATH, labels);
    ASSERT_TRUE(zebra);
    const std::string port = zebra->device_uri().substr(zebra->device_uri().rfind(':') + 1);
    const fs::path devices = dir_ / "devices";
    write_file(devices, "device for ZD421: " + zebra->device_uri() + "\n");
    write_file(dir_ / "bin" / "lpstat",
               "#!/bin/sh\ncase \"$1\" in\n"
               "  -v) /bin/cat '" + devices.string() + "' ;;\n"
               "  -l) echo \"printer $3 is idle.  enabled since Mon 14 Dec 2026 09:00:00 UTC\" ;;\n"
               "esac\n",
               fs::perms::owner_all);
    // A raw queue sends the job once per copy; each job is also kept for the reader.
    write_file(dir_ / "bin" / "lp",
               "#!/bin/bash\necho \"lp $*\" >> '" + (dir_ / "tools.log").string() + "'\n"
               "copies=1\nwhile [ $# -gt 1 ]; do [ \"$1\" = -n ] && copies=$2; shift; done\n"
               "shopt -s nullglob\nkept=('" + jobs.string() + "'/*.zpl)\n"
               "/bin/cp \"$1\" '" + jobs.string() + "'/${#kept[@]}.zpl || exit 1\n"
               "for ((i = 0; i < copies; i++)); do /bin/cat \"$1\" > /dev/tcp/127.0.0.1/" + port + " || exit 1; done\n"
               "echo \"request id is ZD421-${#kept[@]} (1 file(s))\"\n",
               fs::perms::owner_all);
    fs::create_directories(home() / ".config" / "sorvane");
    write_file(home() / ".config" / "sorvane" / "settings.json",
               R"({"customLabelSizes": [], "lastLabelSize": "4x6", "lastPrinter": "ZD421"})" "\n");

    const std::string bytes = read_file(pdf);
    std::string list;
    for (const char c : bytes) list += std::to_string(static_cast<unsigned char>(c)) + ",";
    const fs::path script = dir_ / "fifty.js";
    write_file(script, "const BYTES = new Uint8Array([" + list + R"JS(]);
const post = (x) => window.webkit.messageHandlers.sorvaneProbe.postMessage(JSON.stringify(x));
const $ = (id) => document.getElementById(id);
const until = (done) => new Promise((resolve) => {
  const poll = setInterval(() => { if (done()) { clearInterval(poll); resolve(); } }, 50);
});
const key = (name) => new Promise((resolve) => {
  const seen = (event) => { if (event.key === name) { removeEventListener("keydown", seen); resolve(); } };
  addEventListener("keydown", seen);
});
const type = (input, text) => { input.value = text; input.dispatchEvent(new Event("input", { bubbles: true })); };
const button = () => $("printButtonText").textContent;
// The label preview as drawn: its size and its black dots, counted as the printer counts them.
const preview = () => {
  const image = $("previewImage");
  const canvas = document.createElement("canvas");
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const context = canvas.getContext("2d");
  context.drawImage(image, 0, 0);
  const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
  let dark = 0;
  for (let i = 0; i < data.length; i += 4) if (data[i] < 128) dark += 1;
  return { info: $("labelPreviewInfo").textContent, width: canvas.width, height: canvas.height, dark };
};
const printed = async (sent) => {
  document.activeElement?.blur();
  setTimeout(() => $("printButton").click(), 0);
  await until(() => $("toast").textContent.startsWith(sent) && !$("printButton").disabled);
};
(async () => {
  await until(() => $("printerSelect").value === "ZD421");
  const transfer = new DataTransfer();
  transfer.items.add(new File([BYTES], "fifty.pdf", { type: "application/pdf" }));
  $("dropzone").dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
  await until(() => $("previewImage").naturalWidth > 0 && $("pageIndicator").textContent === "1 / 50");
  const all = button();
  $("nextPageButton").click();
  await until(() => $("pageIndicator").textContent === "2 / 50");
  $("pagesCurrentButton").click();
  const current = button();
  $("pagesRangeButton").click();
  type($("pageRangeInput"), "2-4,60");
  await until(() => $("pageRangeHint").textContent !== "");
  const outside = { hint: $("pageRangeHint").textContent, button: button(), disabled: $("printButton").disabled };
  type($("pageRangeInput"), "2-4,7");
  await until(() => $("pageRangeHint").textContent === "4 page(s)");
  $("copiesUpButton").click();
  const range = button();
  await printed("Sent ");
  post({ seq: 1, all, current, outside, range, toast: $("toast").textContent });

  $("previewLabelButton").click();
  await until(() => $("labelPreviewInfo").textContent.startsWith("812 × 1218"));
  await until(() => $("previewImage").naturalWidth === 812);
  const label = preview();
  $("labelSelect").value = "2x1";
  $("labelSelect").dispatchEvent(new Event("change", { bubbles: true }));
  await until(() => $("previewImage").naturalWidth === 406 && $("labelPreviewInfo").textContent.startsWith("406"));
  const small = preview();
  $("advancedTitle").click();
  type($("customLabelInput"), "100x150mm");
  await until(() => $("customSizeHint").textContent === "= 3.937 × 5.906 in");
  $("saveCustomLabelButton").click();
  await until(() => $("previewImage").naturalWidth === 799 && $("labelPreviewInfo").textContent.startsWith("799"));
  post({ seq: 2, label, small, millimetres: preview() });

  // The test has photographed the label preview and listed another printer.
  await key("F8");
  $("refreshPrintersButton").click();
  await until(() => [...$("printerSelect").options].some((option) => option.value === "Shipping"));
  const printers = [...$("printerSelect").options].map((option) => option.value).sort();
  $("labelSelect").value = "4x6";
  $("labelSelect").dispatchEvent(new Event("change", { bubbles: true }));
  $("pagesAllButton").click();
  $("copiesDownButton").click();
  post({ seq: 3, printers, chosen: $("printerSelect").value, button: button() });

  // Twice the question: the first answered No with Escape, the second Yes with Return.
  await key("F9");
  await printed("");
  post({ seq: 4, declined: true });
  await key("F10");
  await printed("Sent ");
  post({ seq: 5, accepted: $("toast").textContent });
})();
)JS");
    auto probe = start(SORVANE_PROBE_PATH, {"SORVANE_PROBE_SCRIPT=" + script.string()}, "probe");
    const auto window = find_window(*probe);
    ASSERT_TRUE(window) << "no window; stderr: " << probe->err();

    // What the labels that came out carry: one tracking number each, in order.
    const auto read_job = [&](int number) {
        std::vector<std::string> read;
        const auto docs = sorvane_test::split_documents(read_file(jobs / (std::to_string(number) + ".zpl")));
        for (const auto& doc : docs) {
            std::string why;
            const auto label = sorvane_test::decode_zpl_label(doc, &why);
            EXPECT_TRUE(label) << why;
            if (!label) continue;
            const auto codes = sorvane_test::scan_label(*label, label->print_width, dir_.path());
            read.push_back(codes.size() == 1 ? codes.begin()->bytes_hex : "?");
        }
        return read;
    };
    const auto tracking_of = [&](std::initializer_list<int> pages) {
        std::vector<std::string> out;
        for (const int page : pages) out.push_back(sorvane_test::hex_bytes(tracking[page - 1]));
        return out;
    };

    auto report = next_report(*probe, 0, [](const nlohmann::json& r) { return r.contains("range"); });
    ASSERT_TRUE(report) << probe->out() << probe->err();
    EXPECT_EQ((*report)["all"], "Print 50 labels");
    EXPECT_EQ((*report)["current"], "Print 1 label");
    EXPECT_EQ((*report)["outside"]["hint"], "Page 60 is outside this PDF.");
    EXPECT_EQ((*report)["outside"]["disabled"], true);
    EXPECT_EQ((*report)["range"], "Print 8 labels");
    EXPECT_EQ((*report)["toast"], "Sent 4 page(s) to the printer.");
    // Two copies of four pages: eight labels at the printer, the four pages in their order.
    ASSERT_TRUE(zebra->wait_for_out_lines(8, 60s));
    EXPECT_NE(read_file(dir_ / "tools.log").find("-n 2 "), std::string::npos) << read_file(dir_ / "tools.log");
    EXPECT_EQ(read_job(0), tracking_of({2, 3, 4, 7}));

    report = next_report(*probe, 1, [](const nlohmann::json& r) { return r.contains("label"); });
    ASSERT_TRUE(report) << probe->out() << probe->err();
    const auto& label = (*report)["label"];
    EXPECT_EQ(label["info"], "812 × 1218 dots · 4 × 6 in · 203 dpi");
    // The preview is the label that printed for page 2, dot for dot in number.
    const auto docs = sorvane_test::split_documents(read_file(jobs / "0.zpl"));
    ASSERT_FALSE(docs.empty());
    const auto page_two = sorvane_test::decode_zpl_label(docs[0]);
    ASSERT_TRUE(page_two);
    int black = 0;
    for (std::uint32_t y = 0; y < page_two->rows(); ++y)
        for (std::uint32_t x = 0; x < page_two->print_width; ++x) black += page_two->black(x, y);
    EXPECT_EQ(label["width"], page_two->print_width);
    EXPECT_EQ(label["height"], page_two->rows());
    EXPECT_EQ(label["dark"], black);
    const auto& small = (*report)["small"];
    EXPECT_EQ(small["info"], "406 × 203 dots · 2 × 1 in · 203 dpi");
    EXPECT_GT(small["dark"].get<int>(), 0);
    EXPECT_LT(small["dark"].get<int>(), black / 4);
    const auto& millimetres = (*report)["millimetres"];
    EXPECT_EQ(millimetres["info"], "799 × 1199 dots · 3.936 × 5.906 in · 203 dpi");
    EXPECT_TRUE(settled_screenshot(*window, fs::path(SORVANE_ARTEFACT_DIR) / "window-label-preview.png"));

    write_file(devices, "device for ZD421: " + zebra->device_uri() + "\ndevice for Shipping: usb://Zebra/ZT411\n");
    x_tool({SORVANE_XDOTOOL, "windowfocus", "--sync", *window});
    x_tool({SORVANE_XDOTOOL, "key", "--window", *window, "F8"});
    report = next_report(*probe, 2, [](const nlohmann::json& r) { return r.contains("printers"); });
    ASSERT_TRUE(report) << probe->out() << probe->err();
    EXPECT_EQ((*report)["printers"], nlohmann::json::array({"Auto", "Shipping", "ZD421"}));
    EXPECT_EQ((*report)["chosen"], "ZD421");
    EXPECT_EQ((*report)["button"], "Print 50 labels");

    // The question is the window's own dialog, up some time after the click: its key is typed
    // again after each wait for the page to go on that ends without it.
    const auto answer = [&](const char* go, const char* key, const char* wanted) {
        x_tool({SORVANE_XDOTOOL, "key", "--window", *window, go});
        const auto answered = [&] { return probe->out().find("\"" + std::string(wanted) + "\"") != std::string::npos; };
        const auto end = std::chrono::steady_clock::now() + START_TIMEOUT;
        while (!answered() && std::chrono::steady_clock::now() < end) {
            x_tool({SORVANE_XDOTOOL, "key", "--window", *window, key});
            wait_until(answered, 2s);
        }
        return next_report(*probe, 0, [&](const nlohmann::json& r) { return r.contains(wanted); });
    };
    report = answer("F9", "Escape", "declined");
    ASSERT_TRUE(report) << probe->out() << probe->err();
    EXPECT_EQ((*report)["declined"], true);
    EXPECT_FALSE(fs::exists(jobs / "1.zpl"));
    report = answer("F10", "Return", "accepted");
    ASSERT_TRUE(report) << probe->out() << probe->err();
    EXPECT_EQ((*report)["accepted"], "Sent 50 page(s) to the printer.");
    ASSERT_TRUE(zebra->wait_for_out_lines(58, 120s));
    std::vector<std::string> every;
    for (const auto& number : tracking) every.push_back(sorvane_test::hex_bytes(number));
    EXPECT_EQ(read_job(1), every);
    EXPECT_FALSE(fs::exists(jobs / "2.zpl"));

    close_and_expect_clean_exit(*probe, *window);
}

// A dropped PDF whose page renders without end: the window keeps drawing and taking input
// while the worker renders, the page shows the page-time message once the bound is reached
// (lowered through the environment), and the next dropped file previews as usual.
TEST_F(DesktopWindow, AnEndlessPageShowsItsMessageAndTheWindowAnswersTheNextCommand) {
    const auto js_bytes = [](const std::string& data) {
        std::string list;
        for (const char c : data) list += std::to_string(static_cast<unsigned char>(c)) + ",";
        return "new Uint8Array([" + list + "])";
    };
    const fs::path script = dir_ / "endless.js";
    write_file(script, "const ENDLESS = " + js_bytes(sorvane_test::endless_page_pdf()) + ";\nconst PLAIN = " +
                           js_bytes(read_file(fs::path(SORVANE_FIXTURES_DIR) / "mixed_pages.pdf")) + R"JS(;
const post = (x) => window.webkit.messageHandlers.sorvaneProbe.postMessage(JSON.stringify(x));
const $ = (id) => document.getElementById(id);
const until = (done) => new Promise((resolve) => {
  const poll = setInterval(() => { if (done()) { clearInterval(poll); resolve(); } }, 50);
});
const drop = (bytes, name) => {
  const transfer = new DataTransfer();
  transfer.items.add(new File([bytes], name, { type: "application/pdf" }));
  for (const type of ["dragenter", "dragover", "drop"]) {
    $("dropzone").dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }
};
const toast = () => ({ text: $("toast").textContent, error: $("toast").classList.contains("is-error") });
let seq = 0;
(async () => {
  await until(() => !["正在检查驱动状态…", "Checking driver status…"].includes($("driverStatusText").textContent));
  addEventListener("resize", () => post({ seq: ++seq, resized: toast() }), { once: true });
  drop(ENDLESS, "endless.pdf");
  post({ seq: ++seq, dropped: true });
  await until(() => $("toast").textContent.includes("took longer"));
  post({ seq: ++seq, endless: toast() });
  drop(PLAIN, "plain.pdf");
  await until(() => $("pageIndicator").textContent === "1 / 5");
  await until(() => $("previewImage").naturalWidth > 0);
  post({ seq: ++seq, plain: { toast: toast(), page: $("pageIndicator").textContent, image: $("previewImage").src.slice(0, 22),
    empty: !$("previewEmptyState").classList.contains("hidden"), busy: $("printButton").textContent } });
})();
)JS");
    auto probe = start(SORVANE_PROBE_PATH, {"SORVANE_PROBE_SCRIPT=" + script.string(), "SORVANE_PAGE_SECONDS=6"},
                       "probe");
    const auto window = find_window(*probe);
    ASSERT_TRUE(window) << "no window; stderr: " << probe->err();
    ASSERT_TRUE(next_report(*probe, 0, [](const nlohmann::json& r) { return r.contains("dropped"); }))
        << probe->out() << probe->err();
    // The main thread is free while the page renders: a resize reaches the page before the
    // render is given up.
    x_tool({SORVANE_XDOTOOL, "windowsize", *window, "1200", "880"});
    const auto resized = next_report(*probe, 0, [](const nlohmann::json& r) { return r.contains("resized"); });
    const auto endless = next_report(*probe, 0, [](const nlohmann::json& r) { return r.contains("endless"); });
    ASSERT_TRUE(resized && endless) << probe->out() << probe->err();
    EXPECT_LT(resized->value("seq", 0), endless->value("seq", 0)) << probe->out();
    EXPECT_EQ((*endless)["endless"],
              nlohmann::json::parse(R"({"text": "Page 1 took longer than 6 seconds to render.", "error": true})"));
    const auto plain = next_report(*probe, 0, [](const nlohmann::json& r) { return r.contains("plain"); });
    ASSERT_TRUE(plain) << probe->out() << probe->err();
    EXPECT_FALSE((*plain)["plain"]["toast"].value("error", true)) << *plain;
    EXPECT_EQ((*plain)["plain"].value("image", ""), "data:image/png;base64,") << *plain;
    EXPECT_FALSE((*plain)["plain"].value("empty", true)) << *plain;
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    EXPECT_TRUE(settled_screenshot(*window, fs::path(SORVANE_ARTEFACT_DIR) / "window-after-endless-page.png"));

    close_and_expect_clean_exit(*probe, *window);
}

// WebKit's web process may die (a crash, or the memory a page took): the window loads the page
// again and tells it why in its address, and the new page's calls are answered as before.
TEST_F(DesktopWindow, ThePageIsLoadedAgainWhenItsWebProcessDies) {
    const fs::path script = dir_ / "reload.js";
    write_file(script, R"JS(
const post = (x) => window.webkit.messageHandlers.sorvaneProbe.postMessage(JSON.stringify(x));
(async () => {
  const help = await window.sorvaneInvoke("open_help_url", { url: null });
  // A reloaded page has taken the reason out of its address by now, and shows it.
  post({ loaded: location.href, help, toast: document.getElementById("toast").textContent });
})();
)JS");
    auto probe = start(SORVANE_PROBE_PATH, {"SORVANE_PROBE_SCRIPT=" + script.string()}, "probe");
    const auto window = find_window(*probe);
    ASSERT_TRUE(window) << "no window; stderr: " << probe->err();
    ASSERT_FALSE(probe_reports(*probe, "loaded").empty()) << probe->out() << probe->err();

    // The window's web process: a child of the probe, by the name WebKit gives it.
    const auto web_process = [&]() -> std::optional<pid_t> {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string pid, name, state;
            pid_t parent = 0;
            if (stat >> pid >> name >> state >> parent && parent == probe->pid() && name == "(WebKitWebProces)") {
                return std::stoi(pid);
            }
        }
        return std::nullopt;
    };
    const auto pid = web_process();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);

    auto reloaded = next_report(*probe, -1, [](const nlohmann::json& r) { return r.value("toast", "") != ""; });
    ASSERT_TRUE(reloaded) << probe->out() << probe->err();
    const std::string toast = reloaded->value("toast", "");
    EXPECT_TRUE(toast == "页面意外停止，已重新加载。" || toast == "The page stopped unexpectedly and was reloaded.") << toast;
    reloaded->erase("toast");
    EXPECT_EQ(*reloaded, nlohmann::json::parse(
                             R"({"loaded": "sorvane://app/index.html", "help": null})"));
    EXPECT_TRUE(settled_screenshot(*window, fs::path(SORVANE_ARTEFACT_DIR) / "window-reloaded.png"));

    close_and_expect_clean_exit(*probe, *window);
}

// The open dialog of "choose_pdf" in the window: Escape cancels it and the command answers
// null; a path typed into its location field is what the answer previews.
TEST_F(DesktopWindow, TheOpenDialogAnswersNullWhenCancelledAndTheTypedFileWhenChosen) {
    const fs::path label = dir_ / "chosen label.pdf";
    fs::copy_file(fs::path(SORVANE_FIXTURES_DIR) / "mixed_pages.pdf", label);
    const fs::path script = dir_ / "choose.js";
    write_file(script, R"JS(
const post = (x) => window.webkit.messageHandlers.sorvaneProbe.postMessage(JSON.stringify(x));
const call = async () => {
  try {
    const answer = await window.sorvaneInvoke("choose_pdf", {});
    return answer === null ? { answer: null } : { answer: { path: answer.path, fileName: answer.fileName,
      pageCount: answer.pageCount, image: String(answer.previewDataUrl).slice(0, 22) } };
  } catch (error) {
    return { error: error.message };
  }
};
(async () => {
  post({ seq: 1, first: await call() });
  post({ seq: 2, second: await call() });
})();
)JS");
    // The dialog keeps its own settings: in memory here, with no session bus.
    auto probe = start(SORVANE_PROBE_PATH, {"SORVANE_PROBE_SCRIPT=" + script.string(), "GSETTINGS_BACKEND=memory"},
                       "probe");
    const auto window = find_window(*probe);
    ASSERT_TRUE(window) << "no window; stderr: " << probe->err();

    // The dialog's own window, once it is up.
    const auto dialog = [&] {
        std::string id;
        wait_until(
            [&] {
                const auto run =
                    x_tool({SORVANE_XDOTOOL, "search", "--onlyvisible", "--name", "^Open a label file$"});
                std::istringstream lines(run.out);
                std::getline(lines, id);
                return !id.empty();
            },
            START_TIMEOUT);
        return id;
    };
    std::string shown = dialog();
    ASSERT_FALSE(shown.empty()) << probe->out() << probe->err();
    x_tool({SORVANE_XDOTOOL, "windowfocus", "--sync", shown});
    x_tool({SORVANE_XDOTOOL, "key", "--delay", "100", "Escape"});
    auto report = next_report(*probe, 0, [](const nlohmann::json& r) { return r.contains("first"); });
    ASSERT_TRUE(report) << probe->out() << probe->err();
    EXPECT_EQ((*report)["first"], nlohmann::json::parse(R"({"answer": null})"));

    shown = dialog();
    ASSERT_FALSE(shown.empty()) << probe->out() << probe->err();
    x_tool({SORVANE_XDOTOOL, "windowfocus", "--sync", shown});
    x_tool({SORVANE_XDOTOOL, "key", "--delay", "200", "ctrl+l"});
    x_tool({SORVANE_XDOTOOL, "type", "--delay", "20", label.string()});
    EXPECT_TRUE(settled_screenshot(shown, fs::path(SORVANE_ARTEFACT_DIR) / "open-dialog-typed.png"));
    x_tool({SORVANE_XDOTOOL, "key", "--delay", "300", "Return"});
    report = next_report(*probe, 1, [](const nlohmann::json& r) { return r.contains("second"); });
    ASSERT_TRUE(report) << probe->out() << probe->err();
    const auto& second = (*report)["second"];
    ASSERT_TRUE(second.contains("answer")) << second;
    EXPECT_EQ(second["answer"].value("path", ""), label.string());
    EXPECT_EQ(second["answer"].value("fileName", ""), "chosen label.pdf");
    EXPECT_EQ(second["answer"].value("pageCount", 0), 5);
    EXPECT_EQ(second["answer"].value("image", ""), "data:image/png;base64,");

    close_and_expect_clean_exit(*probe, *window);
}

TEST_F(DesktopWindow, WithoutADisplayEndsWithStatus101AndOneLine) {
    struct Case { const char* name; const char* display; };
    const Case cases[] = {{"no DISPLAY", nullptr}, {"a display nobody serves", ":4095"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = program_env();
        std::erase_if(env, [](const std::string& v) { return v.starts_with("DISPLAY="); });
        if (c.display) env.push_back(std::string("DISPLAY=") + c.display);
        Child desk({SORVANE_DESK_PATH}, env, dir_ / "nodisplay.out", dir_ / "nodisplay.err");
        const auto status = desk.wait(60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 101);
        EXPECT_EQ(desk.err(),
                  "Cannot open the window: no graphical display (set DISPLAY or WAYLAND_DISPLAY, or run it from a "
                  "desktop session).\n");
        EXPECT_EQ(desk.out(), "");
    }
}

}  // namespace
