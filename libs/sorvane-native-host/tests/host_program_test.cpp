// The built sorvane-desk driven the way a browser drives it: a framed request on stdin, the
// framed reply read back. Fake lpstat and lp are the only programs on PATH.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane_test/zpl_decoder.hpp"
#include "sorvane/base64.hpp"
#include "sorvane/native_host.hpp"
#include "sorvane/version.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both paths are fixed at build time. The log tests also compare this one, since it is the
// program's first argument.
const std::string desk = SORVANE_DESK_PATH;
const fs::path fixtures = SORVANE_FIXTURES_DIR;

// Puts the length in front in this machine's byte order. `announced` replaces the true length to
// build a faulty frame: frame("{\"co", 10) promises ten bytes and delivers four.
std::string frame(const std::string& body, std::optional<std::uint32_t> announced = std::nullopt) {
    const std::uint32_t length = announced.value_or(static_cast<std::uint32_t>(body.size()));
    std::string out(4, '\0');
    std::memcpy(out.data(), &length, 4);
    return out + body;
}

// Gives each test its own HOME, TMPDIR, tool folder and job folder and hands them to the program
// through its environment. Every request starts a new process, but HOME stays the same within a
// test, so settings saved by one request are seen by the next.
class Host : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tools_.path());
        // One Zebra queue on USB, one office queue; lp keeps every job it is given.
        add_tool("lpstat", R"(case "$1" in
  -v) printf 'device for Office_Laser: ipp://printer.invalid/ipp/print\ndevice for Zebra_ZD421: usb://Zebra/ZD421?serial=1\n' ;;
  -l) if [ "$3" = "Zebra_ZD421" ]; then printf 'printer Zebra_ZD421 is idle.  enabled since Mon\n'; else printf 'printer Office_Laser disabled since Mon -\n\treason unknown\n'; fi ;;
  *) exit 1 ;;
esac)");
        // The number is taken before anything is written, and each job leaves two files, so jobs
        // are numbered 0, 2, 4, 6. The empty loop leaves the last argument, the document's path,
        // in `last`. ls, wc and cat need full paths because PATH holds only the fake tools.
        add_tool("lp", "n=$(/bin/ls \"$JOBS\" | /usr/bin/wc -l); printf '%s\\n' \"$@\" > \"$JOBS/args$n\"; for last; do :; done; "
                       "/bin/cat \"$last\" > \"$JOBS/job$n\"; echo \"request id is Zebra_ZD421-$n (1 file(s))\"");
        fs::create_directories(jobs_.path());
    }
    // Runs after each test, so every test here also checks that the program removed its temporary
    // documents, on success and on failure alike.
    void TearDown() override { EXPECT_TRUE(fs::is_empty(tmp_.path())) << "temporary documents left behind"; }

    // Writing a name again replaces the tool, which is how a test swaps in a failing lpstat. The
    // stream is a temporary and closes at the end of its statement, so the script is complete
    // before it is made executable.
    void add_tool(const std::string& name, const std::string& body) {
        const auto path = tools_.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    // Runs the program once and returns its output unparsed. `extra_args` replaces the default
    // switch rather than adding to it, so a test that wants the host must pass --native-host
    // itself.
    sorvane_test::ProgramRun raw(const std::string& input, std::vector<std::string> extra_args = {"--native-host"},
                                 bool close_stdout = false) {
        sorvane_test::RunOptions options;
        options.input = input;
        options.close_stdout_early = close_stdout;
        // Empty XDG variables count as unset: the files go to their defaults under HOME.
        options.env = {{"HOME", home_.path().string()}, {"TMPDIR", tmp_.path().string()},
                       {"PATH", tools_.path().string()}, {"JOBS", jobs_.path().string()},
                       {"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", ""}, {"XDG_CACHE_HOME", ""}};
        std::vector<std::string> argv = {desk};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        return sorvane_test::run_program(argv, options);
    }

    // Sends one request and returns the parsed reply, checking the frame on the way.
    json ask(const json& request) { return reply_of(raw(frame(request.dump()))); }

    // Status 0 and a silent stderr are demanded for error replies too: a refused request is still
    // a completed exchange.
    static json reply_of(const sorvane_test::ProgramRun& run) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // Without four bytes there is no length to copy. The null returned here makes the caller's
        // own comparison fail as well, instead of reading past the output.
        if (run.out.size() < 4) {
            ADD_FAILURE() << "no reply frame";
            return nullptr;
        }
        std::uint32_t length = 0;
        std::memcpy(&length, run.out.data(), 4);
        const std::string body = run.out.substr(4);
        // The frame must be the whole output; a stray byte printed before or after it breaks this
        // equality.
        EXPECT_EQ(length, body.size());
        const json reply = json::parse(body);
        // Dumping the parsed value again gives compact text with sorted keys, so only a body
        // already in that form comes back identical.
        EXPECT_EQ(reply.dump(), body) << "reply must be compact with sorted keys";
        return reply;
    }

    std::vector<std::string> log_lines() {
        std::istringstream in(sorvane_test::read_file(log_file()));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    fs::path log_file() const { return home_.path() / ".local/state/sorvane/sorvane-native-host.log"; }

    // Counts payload files only. The args files lie in the same folder and would double the
    // number.
    int jobs_submitted() {
        int n = 0;
        for (const auto& e : fs::directory_iterator(jobs_.path())) n += e.path().filename().string().starts_with("job");
        return n;
    }

    // work_ holds the documents a test makes for itself. They must stay out of tmp_, which has to
    // be empty at the end.
    sorvane_test::TempDir home_, tmp_, tools_, jobs_, work_;
};

// The shape of a failed print or preview. Framing faults and the settings commands reply without
// helperOk, so their tests spell the object out.
json error_reply(const std::string& message) { return {{"ok", false}, {"error", message}, {"helperOk", true}}; }

}  // namespace

TEST_F(Host, FramingFaultsAreAnsweredWithErrorReplies) {
    struct Case { const char* name; std::string input; std::string error; };
    // The oversized case announces one byte more than the 67108864 allowed and sends no body,
    // which shows that the length alone is refused. The short header needs an explicit size of 2,
    // because a plain literal would end at its zero byte.
    const Case cases[] = {
        {"header of zero", frame("", 0u), "Empty native message."},
        {"too large", frame("", 67108865u), "Native message is too large."},
        {"short header", std::string("\x02\x00", 2), "Incomplete native message length."},
        {"short body", frame("{\"co", 10u), "Incomplete native message body."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reply_of(raw(c.input)), (json{{"error", c.error}, {"ok", false}}));
    }
    // Here the frame is correct and the JSON is not: the parser accepts "{}" and stops at the
    // third character, hence column 3. The position must survive the removal of the library's tag.
    const json malformed = reply_of(raw(frame("{}x")));
    EXPECT_EQ(malformed["ok"], false);
    EXPECT_NE(malformed["error"].get<std::string>().find("line 1, column 3"), std::string::npos) << malformed;
    EXPECT_EQ(malformed.size(), 2u);
    // A number no double can hold is refused like any other malformed body.
    EXPECT_EQ(reply_of(raw(frame("1e400"))), (json{{"error", "number overflow parsing '1e400'"}, {"ok", false}}));
    // The number sits in a member that ping has no use for, yet the whole body is refused, because
    // parsing comes before any look at the command.
    EXPECT_EQ(reply_of(raw(frame(R"({"command":"ping","x":-1e400})")))["ok"], false);
}

TEST_F(Host, EmptyInputAndLogging) {
    // The switch comes second here, after an extension origin, and the log must show all arguments
    // in order.
    const auto run = raw("", {"chrome-extension://abc/", "--native-host"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "started args=[\"" + desk + "\", \"chrome-extension://abc/\", \"--native-host\"]",
                               "stdin closed before message"}));

    // The log is only ever appended to, so it is removed to let the next comparison see a single
    // run.
    fs::remove(log_file());
    // An array is valid JSON, so it passes the transport and is refused by the command handler.
    // The log then shows an empty command name but a reply sent all the same.
    EXPECT_EQ(ask(json::array({1, 2})),
              (json{{"ok", false}, {"error", "A request must be a JSON object with a \"command\" member."}}));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"started args=[\"" + desk + "\", \"--native-host\"]", "command=",
                                                     "response sent; exiting"}));
    // Command names are case-sensitive, and the refused name is repeated as it was sent.
    EXPECT_EQ(ask({{"command", "Ping"}}), (json{{"ok", false}, {"error", "Unknown command: Ping"}}));
}

// Help and version answer on standard output and start nothing: no window (without a display
// it would end with 101), no host (no reply frame, no log line), no file in HOME. Only alone:
// with another argument the call is the window's, as it always was.
TEST_F(Host, HelpAndVersionStartNothing) {
    struct Case { std::vector<std::string> args; int status; std::string first_line; };
    const Case cases[] = {
        {{"--help"}, 0, "usage: sorvane-desk [FILE]"},
        {{"-h"}, 0, "usage: sorvane-desk [FILE]"},
        {{"--version"}, 0, "sorvane-desk " + std::string(sorvane_core::version)},
        {{"--version", "x"}, 101, ""},
        {{"--help", "--version"}, 101, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        sorvane_test::RunOptions options;
        // Empty display variables keep a case that falls through to the window from opening one on
        // the machine running the tests.
        options.env = {{"HOME", home_.path().string()}, {"TMPDIR", tmp_.path().string()},
                       {"PATH", tools_.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
        std::vector<std::string> argv = {desk};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = sorvane_test::run_program(argv, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        // With no output at all, find gives npos and the substring is empty, which matches the
        // empty first line of the 101 cases.
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), c.first_line);
        // Only the answered calls must be silent on stderr and leave HOME empty; a call that went
        // on to the window is not held to this.
        if (c.status == 0) {
            EXPECT_EQ(run.err, "");
            EXPECT_TRUE(run.out.ends_with("\n"));
            EXPECT_TRUE(fs::is_empty(home_.path()));
        }
    }
    EXPECT_EQ(jobs_submitted(), 0);
}

// The accepted side of the size limit; the framing test sends a length one byte larger and expects
// a refusal.
TEST_F(Host, LargestFrameIsAccepted) {
    std::string body = R"({"command":"ping","pad":")";
    // The opening part takes 25 bytes and the closing quote and brace 2, so 67108837 letters fill
    // the body to exactly 67108864.
    body += std::string(67108864 - body.size() - 2, 'a');
    body += "\"}";
    ASSERT_EQ(body.size(), 67108864u);
    EXPECT_EQ(reply_of(raw(frame(body)))["ok"], true);
}

TEST_F(Host, ModeSwitchAndWriteFailure) {
    // The switch must match a whole argument, case included. A longer word, capitals or no
    // argument at all lead to the window, which ends with 101 without a display and never answers
    // the frame on stdin.
    for (const auto& args : {std::vector<std::string>{"--native-hostx"}, {"--NATIVE-HOST"}, {}}) {
        const auto run = raw(frame(R"({"command":"ping"})"), args);
        EXPECT_EQ(run.status, 101);
        EXPECT_EQ(run.out, "");
    }
    // The position of the switch does not matter, and other arguments beside it are tolerated.
    EXPECT_EQ(reply_of(raw(frame(R"({"command":"ping"})"), {"a", "--native-host", "b"}))["ok"], true);

    // With the reader gone the reply cannot be written. The host must outlive SIGPIPE to report
    // this itself: status 1 and the system's error text, not death by signal.
    const auto closed = raw(frame(R"({"command":"ping"})"), {"--native-host"}, true);
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "Broken pipe\n");
}

TEST_F(Host, PingPdfInfoAndSettings) {
    const json ping = ask({{"command", "ping"}});
    EXPECT_EQ(ping["ok"], true);
    EXPECT_EQ(ping["host"], "com.tq418.bridge");
    EXPECT_EQ(ping["version"], "0.5.1");
    EXPECT_EQ(ping["engine"], "sorvane-cpp");
    EXPECT_EQ(ping["pdfBackend"], "macOS PDFKit");
    EXPECT_FALSE(ping["cwd"].get<std::string>().empty());
    // Together with the members checked above, this shows that ping reports nothing else.
    EXPECT_EQ(ping.size(), 6u);

    // The replies differ in shape: a request without a path is refused before a backend is named,
    // while a missing file is reported with the backend. The path is quoted as sent, with its
    // tilde.
    EXPECT_EQ(ask({{"command", "pdfInfo"}}), (json{{"ok", false}, {"error", "Missing PDF path."}}));
    EXPECT_EQ(ask({{"command", "pdfInfo"}, {"path", "~/x.pdf"}}),
              (json{{"ok", false}, {"error", "This file does not exist: ~/x.pdf"}, {"backend", "macOS PDFKit"}}));
    const auto pdf = (fixtures / "label_4x6.pdf").string();
    EXPECT_EQ(ask({{"command", "pdfInfo"}, {"path", pdf}}),
              (json{{"ok", true}, {"pageCount", 1}, {"path", fs::canonical(pdf).string()}, {"backend", "macOS PDFKit"}}));

    const json defaults = {{"customLabelSizes", json::array()}, {"lastLabelSize", "4x6"}, {"lastPrinter", "Auto"}};
    // Reading settings gives the defaults without creating the file. A save with no members does
    // create it, with those same defaults.
    EXPECT_EQ(ask({{"command", "getSettings"}}), (json{{"ok", true}, {"settings", defaults}}));
    EXPECT_FALSE(fs::exists(home_.path() / ".config/sorvane/settings.json"));
    EXPECT_EQ(ask({{"command", "saveSettings"}}), (json{{"ok", true}, {"settings", defaults}}));
    EXPECT_TRUE(fs::exists(home_.path() / ".config/sorvane/settings.json"));
    // Values are tidied before they are stored: "4.5 x 6" becomes "4.5x6" and " Zebra " loses its
    // spaces.
    EXPECT_EQ(ask({{"command", "saveSettings"}, {"label", "4.5 x 6"}, {"printer", " Zebra "}, {"saveCustomLabel", true}}),
              (json{{"ok", true},
                    {"settings", {{"customLabelSizes", {"4.5x6"}}, {"lastLabelSize", "4.5x6"}, {"lastPrinter", "Zebra"}}}}));
    EXPECT_EQ(ask({{"command", "saveSettings"}, {"label", "wide"}}),
              (json{{"ok", false}, {"error", "Label size must look like 4x6."}}));
}

TEST_F(Host, PrintersAndChecks) {
    // Arrays compare in order, so this also checks the sorting: the Zebra queue comes first
    // although lpstat lists it second.
    const json printers = {{{"name", "Zebra_ZD421"}, {"device", "usb://Zebra/ZD421?serial=1"}, {"isZebraLike", true}},
                           {{"name", "Office_Laser"}, {"device", "ipp://printer.invalid/ipp/print"}, {"isZebraLike", false}}};
    EXPECT_EQ(ask({{"command", "listPrinters"}}), (json{{"ok", true}, {"printers", printers}}));

    // Neither the capitals nor the underscore of the queue name are given, and it still resolves
    // to Zebra_ZD421.
    const json ready = ask({{"command", "checkPrinter"}, {"printer", "zebra zd421"}});
    EXPECT_EQ(ready["ok"], true);
    EXPECT_EQ(ready["helperOk"], true);
    EXPECT_EQ(ready["version"], "0.5.1");
    EXPECT_EQ(ready["printers"], printers);
    EXPECT_EQ(ready["printer"]["resolved"], "Zebra_ZD421");
    EXPECT_EQ(ready["printer"]["connectionState"], "connected");
    EXPECT_FALSE(ready.contains("error"));
    // The name is remembered as the user typed it, not as the queue it resolved to.
    EXPECT_EQ(ask({{"command", "getSettings"}})["settings"]["lastPrinter"], "zebra zd421");

    const json disabled = ask({{"command", "checkPrinter"}, {"printer", "Office_Laser"}});
    EXPECT_EQ(disabled["ok"], false);
    EXPECT_EQ(disabled["printer"]["queueEnabled"], false);
    EXPECT_TRUE(disabled["error"].is_string() && !disabled["error"].get<std::string>().empty());
    // A printer that was found but is disabled is still remembered; only the unknown name below
    // leaves the setting alone.
    EXPECT_EQ(ask({{"command", "getSettings"}})["settings"]["lastPrinter"], "Office_Laser");

    // An unknown printer has no queue to describe, so the printer member is absent. helperOk stays
    // true to show that the host itself works and only the lookup failed.
    const json missing = ask({{"command", "checkPrinter"}, {"printer", "Nope"}});
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(missing["helperOk"], true);
    EXPECT_FALSE(missing.contains("printer"));
    EXPECT_TRUE(missing["error"].get<std::string>().find("Nope") != std::string::npos) << missing;
    EXPECT_EQ(ask({{"command", "getSettings"}})["settings"]["lastPrinter"], "Office_Laser");

    // Replaces the tool for the rest of this test, so it has to come last.
    add_tool("lpstat", "echo 'lpstat: scheduler is not running' >&2; exit 1");
    const json broken = ask({{"command", "listPrinters"}});
    EXPECT_EQ(broken["ok"], false);
    EXPECT_FALSE(broken.contains("helperOk"));
}

TEST_F(Host, PrintByPathAndByContent) {
    const auto pdf = work_ / "two.pdf";
    // Two pages of 288 x 432 points, which is 4 x 6 inches at 72 points to the inch, each with its
    // mark in a different place.
    sorvane_test::write_file(pdf, sorvane_test::make_pdf({{288, 432, 0, {{10, 10, 50, 50}}}, {288, 432, 0, {{100, 100, 50, 50}}}}));
    const json by_path = ask({{"command", "printPdfPath"}, {"path", pdf.string()}, {"printer", "Zebra_ZD421"},
                              {"pageMode", "range"}, {"pageRange", "2"}, {"label", "4x6"}});
    EXPECT_EQ(by_path["ok"], true) << by_path;
    EXPECT_EQ(by_path["printedPages"], 1);
    EXPECT_EQ(by_path["pageCount"], 2);
    EXPECT_EQ(by_path["backend"], "macOS PDFKit");
    EXPECT_EQ(by_path["path"], pdf.string());
    EXPECT_FALSE(by_path.contains("filename"));
    ASSERT_EQ(jobs_submitted(), 1);
    // The folder was empty when the first job arrived, so its files carry the number 0.
    const std::string zpl = sorvane_test::read_file(jobs_.path() / "job0");
    // The reply counts the bytes that reached the printer queue, not those of the source document.
    EXPECT_EQ(by_path["bytes"], zpl.size());
    // The fake lp writes one argument per line. The last is the file handed over, which must lie
    // in TMPDIR, where TearDown later checks that it is gone.
    EXPECT_TRUE(sorvane_test::read_file(jobs_.path() / "args0").starts_with("-d\nZebra_ZD421\n-n\n1\n-o\nraw\n" + tmp_.path().string() + "/"));
    const auto label = sorvane_test::decode_zpl_label(zpl);
    ASSERT_TRUE(label);
    // 4 inches at 203 dots per inch.
    EXPECT_EQ(label->print_width, 812u);

    // A PNG by content, under its own name; the page members are ignored for images.
    sorvane_core::Image img(400, 600, sorvane_core::PixelFormat::Gray8, 255);
    // White except for one black column at x = 200, from row 100 to row 299.
    for (std::uint32_t y = 100; y < 300; ++y) img.row(y)[200] = 0;
    const auto png = sorvane_zpl::encode_png_gray(img).value();
    const json by_data = ask({{"command", "printPdfData"}, {"dataBase64", sorvane_core::base64_encode(png)},
                              {"filename", "label.png"}, {"pageMode", "range"}, {"pageRange", "9"}, {"label", "2x3"},
                              {"printer", "zebra zd421"}});
    EXPECT_EQ(by_data["ok"], true) << by_data;
    EXPECT_EQ(by_data["filename"], "label.png");
    EXPECT_EQ(by_data["backend"], "image");
    EXPECT_FALSE(by_data.contains("path"));
    // A successful print saves its settings: 2x3 joins the custom sizes although saveCustomLabel
    // was not sent, while the 4x6 of the first print did not.
    const auto settings = ask({{"command", "getSettings"}})["settings"];
    EXPECT_EQ(settings["lastLabelSize"], "2x3");
    EXPECT_EQ(settings["customLabelSizes"], json({"2x3"}));
    EXPECT_EQ(settings["lastPrinter"], "zebra zd421");

    // The data URL sample by path: decoded, printed, and its temporary copy removed.
    const json data_url = ask({{"command", "printPdfPath"}, {"path", (fixtures / "data_url_label.txt").string()},
                               {"label", "2x1"}, {"printer", "Zebra_ZD421"}});
    EXPECT_EQ(data_url["ok"], true) << data_url;
    EXPECT_EQ(data_url["backend"], "image");
    // The reported path is that of the decoded picture, not of the text file that was asked for.
    EXPECT_EQ(fs::path(data_url["path"].get<std::string>()).extension(), ".png");
    EXPECT_EQ(jobs_submitted(), 3);

    // A size in millimetres prints at its size and is remembered in inches (the fourth job: lp
    // numbers its files by how many are there, arguments and payloads).
    const json by_mm = ask({{"command", "printPdfData"}, {"dataBase64", sorvane_core::base64_encode(png)},
                            {"filename", "label.png"}, {"label", "50.8 x 76.2 mm"}, {"printer", "zebra zd421"}});
    EXPECT_EQ(by_mm["ok"], true) << by_mm;
    ASSERT_EQ(jobs_submitted(), 4);
    std::string why;
    // Three earlier jobs left six files, so this one is number 6.
    const auto mm_label = sorvane_test::decode_zpl_label(sorvane_test::read_file(jobs_.path() / "job6"), &why);
    ASSERT_TRUE(mm_label) << why;
    // 50.8 mm is 2 inches and 76.2 mm is 3 inches; at 203 dots per inch that makes 406 by 609.
    EXPECT_EQ(mm_label->print_width, 406u);
    EXPECT_EQ(mm_label->label_length, 609u);
    // The print before this one asked for 2x1, so finding 2x3 here proves that the millimetre size
    // was converted and saved.
    EXPECT_EQ(ask({{"command", "getSettings"}})["settings"]["lastLabelSize"], "2x3");
}

TEST_F(Host, PrintFailures) {
    struct Case { const char* name; json request; json reply; };
    // The same blank payload gets two answers: printing calls it invalid Base64, previewing calls
    // it missing. The unknown bytes are sent without a filename, and the message then speaks of a
    // .pdf file. A null reply marks a case whose wording is left open; only its ok and helperOk
    // members are checked.
    const Case cases[] = {
        {"no path", {{"command", "printPdfPath"}}, error_reply("Missing PDF path.")},
        {"blank payload", {{"command", "printPdfData"}, {"dataBase64", "   "}}, error_reply("The selected file payload is not valid Base64.")},
        {"empty payload", {{"command", "printPdfData"}, {"dataBase64", ""}}, error_reply("The selected file payload is missing.")},
        {"unknown bytes", {{"command", "printPdfData"}, {"dataBase64", "aGVsbG8="}},
         error_reply("Unsupported .pdf file. Use PDF, GIF, PNG, JPG, TIFF, or TXT containing data:image base64.")},
        {"bad label", {{"command", "printPdfPath"}, {"path", (fixtures / "label_4x6.pdf").string()}, {"label", "abc"}},
         error_reply("Label size must look like 4x6.")},
        {"no such printer", {{"command", "printPdfPath"}, {"path", (fixtures / "label_4x6.pdf").string()}, {"printer", "Nope"}},
         nullptr},
        {"preview blank payload", {{"command", "previewLabelData"}, {"dataBase64", "   "}}, error_reply("The selected file payload is missing.")},
        {"preview no path", {{"command", "previewLabel"}}, error_reply("Missing label path.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json reply = ask(c.request);
        if (c.reply.is_null()) {
            EXPECT_EQ(reply["ok"], false);
            EXPECT_EQ(reply["helperOk"], true);
        } else {
            EXPECT_EQ(reply, c.reply);
        }
    }
    // Each of these requests must fail before lp is run.
    EXPECT_EQ(jobs_submitted(), 0);
    EXPECT_FALSE(fs::exists(home_.path() / ".config/sorvane/settings.json"));  // a failed print remembers nothing
}

TEST_F(Host, Previews) {
    const auto pdf = work_ / "three.pdf";
    sorvane_test::write_file(pdf, sorvane_test::make_pdf({{}, {}, {288, 432, 0, {{10, 10, 50, 50}}}}));
    // Pairs of page asked for and page shown. Numbers outside the document are clamped rather than
    // refused: 0 shows page 1, and 10 shows page 3 of 3.
    for (auto [page, shown] : {std::pair{0, 1}, {1, 1}, {3, 3}, {10, 3}}) {
        const json reply = ask({{"command", "previewLabel"}, {"path", pdf.string()}, {"page", page}});
        EXPECT_EQ(reply["ok"], true) << reply;
        EXPECT_EQ(reply["page"], shown);
        EXPECT_EQ(reply["pageCount"], 3);
        // No label was sent, so the default 4x6 applies: 4 x 203 = 812 and 6 x 203 = 1218 dots.
        EXPECT_EQ(reply["width"], 812);
        EXPECT_EQ(reply["height"], 1218);
        EXPECT_EQ(reply["path"], pdf.string());
    }
    const auto data = sorvane_test::read_file(fixtures / "data_url_label.txt");
    // Base64 twice over: the text file already holds a data URL, and the whole file is encoded
    // again for the request.
    const json reply = ask({{"command", "previewLabelData"}, {"dataBase64", sorvane_core::base64_encode(std::vector<std::uint8_t>(data.begin(), data.end()))},
                            {"filename", "label.txt"}, {"label", "2x1"}});
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["filename"], "label.txt");
    EXPECT_EQ(reply["backend"], "image");
    EXPECT_EQ(reply["width"], 406);
    EXPECT_EQ(reply["height"], 203);
    const std::string url = reply["previewDataUrl"];
    // The prefix is 22 characters long, which is where the cut below starts; the check must stop
    // the test before a shorter string is cut.
    ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
    const auto png = sorvane_core::base64_decode(url.substr(22)).value();
    const auto image = sorvane_zpl::decode_image(png, sorvane_zpl::ImageFormat::Png).value();
    // The picture itself must have the size that the reply states.
    EXPECT_EQ(std::make_pair(image.width, image.height), std::make_pair(406u, 203u));
}

// "fit": "actual" through the print and preview commands: the letter page's label prints at
// its size (its ink 1188 x 1788 dots at 300 dpi, centred), and the preview is the printed bitmap.
TEST_F(Host, ActualSizePrintsAndPreviewsAlike) {
    // width and height are the whole label in dots; the ink sizes are what the black area should
    // span on it.
    struct Case { const char* name; json document; json settings; std::uint32_t width, height, ink_width, ink_height; };
    const auto png = sorvane_test::read_file(fixtures / "frame_2x3_300dpi.png");
    // Neither case names a label, so both use 4x6: 1200 x 1800 dots at the 300 dpi asked for, and
    // 812 x 1218 at 203 when no dpi is given. " Actual " also shows that capitals and outer spaces
    // in the fit value are ignored.
    const Case cases[] = {
        {"letter page by path", {{"path", (fixtures / "letter_top_label.pdf").string()}}, {{"fit", "actual"}, {"dpi", 300}},
         1200, 1800, 1188, 1788},
        // 600 x 900 pixels stating 300 dpi: 2 x 3 inches, 406 x 609 dots at 203 dpi.
        {"image stating its resolution, by content",
         {{"dataBase64", sorvane_core::base64_encode(std::vector<std::uint8_t>(png.begin(), png.end()))}, {"filename", "frame.png"}},
         {{"fit", " Actual "}}, 812, 1218, 406, 609},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool by_path = c.document.contains("path");
        // Both requests start from the same document and settings; only the command and the
        // printer differ, so any difference in the bitmap comes from the commands.
        json print = c.document, preview = c.document;
        print.update(c.settings);
        preview.update(c.settings);
        print["command"] = by_path ? "printPdfPath" : "printPdfData";
        print["printer"] = "Zebra_ZD421";
        preview["command"] = by_path ? "previewLabel" : "previewLabelData";
        // The fake lp names a job after the files already in its folder.
        const auto job = std::distance(fs::directory_iterator(jobs_.path()), fs::directory_iterator());
        const json printed = ask(print);
        ASSERT_EQ(printed["ok"], true) << printed;
        const auto label = sorvane_test::decode_zpl_label(sorvane_test::read_file(jobs_.path() / ("job" + std::to_string(job))));
        ASSERT_TRUE(label);
        ASSERT_EQ(std::make_pair(label->print_width, label->rows()), std::make_pair(c.width, c.height));
        const auto ink = sorvane_test::ink_extent(*label);
        ASSERT_TRUE(ink);
        EXPECT_NEAR(double(ink->width()), double(c.ink_width), 2.0);
        EXPECT_NEAR(double(ink->height()), double(c.ink_height), 2.0);
        // Centred means equal margins. With ink 1188 wide on 1200 dots, 12 are left over: the ink
        // runs from 6 to 1193, and 1200 - 1 - 1193 is 6 again.
        EXPECT_NEAR(double(ink->left), double(c.width - 1 - ink->right), 2.0);

        const json shown = ask(preview);
        ASSERT_EQ(shown["ok"], true) << shown;
        EXPECT_EQ(shown["width"], c.width);
        EXPECT_EQ(shown["height"], c.height);
        const std::string url = shown["previewDataUrl"];
        const auto image = sorvane_zpl::decode_image(sorvane_core::base64_decode(url.substr(22)).value(),
                                                     sorvane_zpl::ImageFormat::Png).value();
        // The sizes must agree before pixels are compared, since the loops index both bitmaps with
        // the same coordinates.
        ASSERT_EQ(std::make_pair(image.width, image.height), std::make_pair(c.width, c.height));
        // Every pixel is compared, black against black; the assertion stops at the first mismatch
        // instead of reporting thousands.
        for (std::uint32_t y = 0; y < image.height; ++y)
            for (std::uint32_t x = 0; x < image.width; ++x) ASSERT_EQ(image.row(y)[x] == 0, label->black(x, y)) << x << "," << y;
    }
}

// Browser hosts run side by side; none of them may leave a settings file another cannot read.
TEST_F(Host, ConcurrentHostsNeverLeaveAnUnreadableSettingsFile) {
    const auto settings = home_.path() / ".config/sorvane/settings.json";
    std::vector<pid_t> hosts;
    for (int w = 0; w < 6; ++w) {
        const pid_t pid = ::fork();
        // Each child saves 15 times, a different label each time, so six of them compete for one
        // file with 90 saves. It leaves through _exit, so that the fixture's cleanup does not run
        // in the child and take away folders the others still use. A failed check inside the child
        // is unknown to the parent, so it travels as status 3; a refused save travels as 2.
        if (pid == 0) {
            for (int i = 0; i < 15; ++i) {
                const json reply = ask({{"command", "saveSettings"}, {"label", std::to_string(w + 1) + "x" + std::to_string(i + 1)},
                                        {"printer", "Printer " + std::to_string(w)}, {"saveCustomLabel", true}});
                if (reply["ok"] != true) ::_exit(2);
            }
            ::_exit(::testing::Test::HasFailure() ? 3 : 0);
        }
        hosts.push_back(pid);
    }
    int unreadable = 0, reads = 0, finished = 0;
    while (finished < static_cast<int>(hosts.size())) {
        // By reference, because a finished child is marked with -1 in the list. The test for a
        // positive pid then skips it; waitpid given -1 would wait for any child at all.
        for (pid_t& pid : hosts) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a host's save failed";
                pid = -1;
                ++finished;
            }
        }
        // Until the first save lands there is no file, which is not a fault.
        if (!fs::exists(settings)) continue;
        ++reads;
        // Exceptions are switched off, so broken JSON comes back as a discarded value and is
        // counted instead of ending the loop with children still running.
        const json value = json::parse(sorvane_test::read_file(settings), nullptr, false);
        // Complete settings have exactly three members; fewer or more count as damage too, even
        // when the JSON parses.
        if (value.is_discarded() || !value.is_object() || value.size() != 3) ++unreadable;
    }
    // Guards against an empty success: with no read during the run, zero unreadable files would
    // prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(unreadable, 0);
    // The settings file must be alone in its folder, with no temporary file left by any of the
    // hosts.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings.parent_path()), fs::directory_iterator()), 1);
}

// The browser ends a host it no longer waits for with SIGTERM: the decoded document goes with
// it, and the host dies of that signal.
TEST_F(Host, AHostEndedBySignalLeavesNoDocumentBehind) {
    // Long enough that preparation is still running when the signal comes.
    const std::string pdf = sorvane_test::make_pdf(std::vector<sorvane_test::PdfPage>(400, {288, 432, 0, {{20, 20, 100, 100}}}));
    const json request = {{"command", "printPdfData"}, {"filename", "long.pdf"}, {"printer", "Zebra_ZD421"},
                          {"dataBase64", sorvane_core::base64_encode(std::vector<std::uint8_t>(pdf.begin(), pdf.end()))}};
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        sorvane_test::RunOptions options;
        options.input = frame(request.dump());
        // Empty XDG variables count as unset: the files go to their defaults under HOME.
        options.env = {{"HOME", home_.path().string()}, {"TMPDIR", tmp_.path().string()},
                       {"PATH", tools_.path().string()}, {"JOBS", jobs_.path().string()},
                       {"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", ""}, {"XDG_CACHE_HOME", ""}};
        bool seen = false;
        // The signal waits until something appears in TMPDIR, the moment when there is a document
        // to leave behind. The assignment both records this and gives the answer.
        options.signal_when = [&] { return seen = !fs::is_empty(tmp_.path()); };
        options.signal = sig;
        const auto r = sorvane_test::run_program({desk, "--native-host"}, options);
        EXPECT_TRUE(seen) << "the request ended before its document was seen";
        // run_program reports death by a signal as its negative number. A host that cleaned up and
        // then exited normally would fail here.
        EXPECT_EQ(r.status, -sig) << r.err;
        EXPECT_EQ(r.out, "");
        // Checked for each signal as well as in TearDown: a leftover would make the next round
        // fire its signal too early.
        EXPECT_TRUE(fs::is_empty(tmp_.path()));
    }
    EXPECT_EQ(jobs_submitted(), 0);
}
