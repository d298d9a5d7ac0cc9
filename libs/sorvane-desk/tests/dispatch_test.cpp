// The command table: names, argument decoding by key, and the sorvane-desk-dispatch program
// that answers the same calls line by line.

#include "desk_fixture.hpp"
#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/run_program.hpp"

namespace sorvane_desk_lib::testing {
namespace {

// Checks the command table from two sides. The Dispatcher tests hand a command name and a JSON
// value to the fixture's ok() and error() and compare the answer or the exact error sentence. The
// DispatchProgram tests start the program at this path as a child process, write one JSON call per
// line to its input and read the answers back line by line. Both work on the fixture's folders, so
// a test puts its files and fake tools in place before it makes the call.
const std::string dispatch_program = SORVANE_DESK_DISPATCH_PATH;

// `expected` and `found` carry their own articles ("a string", "an array"), because the sentence
// is joined without any grammar of its own.
std::string invalid(const char* key, const char* command, const char* expected, const char* found) {
    return std::string("Invalid argument \"") + key + "\" for command \"" + command + "\": expected " + expected +
           ", found " + found + ".";
}
std::string missing(const char* key, const char* command) {
    return std::string("Missing argument \"") + key + "\" for command \"" + command + "\".";
}

// Adds nothing to its base. Googletest names a suite after its fixture class, so this gives the
// table tests a suite name of their own.
class Dispatcher : public DeskCommands {};

TEST_F(Dispatcher, NamesOutsideTheTableAreUnknown) {
    // Names must match exactly: a capital letter, a trailing space or camel case is enough to
    // miss, and the name comes back in the message untrimmed.
    for (const char* name : {"", "Bootstrap_state", "bootstrap_state ", "printPdf", "list_printers"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(error(name), std::string("Unknown command: ") + name);
    }
}

TEST_F(Dispatcher, ArgumentsAreCheckedByKeyInTableOrderBeforeAnythingRuns) {
    struct Case { const char* name; const char* command; json args; std::string expected; };
    // Three rules show here. An absent required key is "missing", while a null under that key is a
    // wrong type. Optional arguments take null, so their messages say "or null". The first bad
    // argument in table order wins: with pageIndex -1 and no path the answer is about path, and
    // with printer 4 and label 5 it is about printer.
    const Case cases[] = {
        {"page index missing", "render_pdf_page", {{"path", "/x.pdf"}}, missing("pageIndex", "render_pdf_page")},
        {"page index negative", "render_pdf_page", {{"path", "/x.pdf"}, {"pageIndex", -1}},
         invalid("pageIndex", "render_pdf_page", "a whole number (0 or more)", "a negative number")},
        {"page index as text", "render_pdf_page", {{"path", "/x.pdf"}, {"pageIndex", "1"}},
         invalid("pageIndex", "render_pdf_page", "a whole number (0 or more)", "a string")},
        {"page index with a fraction", "render_pdf_page", {{"path", "/x.pdf"}, {"pageIndex", 1.5}},
         invalid("pageIndex", "render_pdf_page", "a whole number (0 or more)", "a number with a fraction")},
        {"path before page index", "render_pdf_page", {{"pageIndex", -1}}, missing("path", "render_pdf_page")},
        {"path null", "render_pdf_page", {{"path", nullptr}, {"pageIndex", 0}},
         invalid("path", "render_pdf_page", "a string", "null")},
        {"file name missing", "import_pdf_data", {{"dataBase64", ""}}, missing("filename", "import_pdf_data")},
        {"data not text", "import_pdf_data", {{"filename", "a.pdf"}, {"dataBase64", json::array()}},
         invalid("dataBase64", "import_pdf_data", "a string", "an array")},
        {"label missing", "save_custom_label", json::object(), missing("label", "save_custom_label")},
        {"label null", "save_custom_label", {{"label", nullptr}}, invalid("label", "save_custom_label", "a string", "null")},
        {"printer as a number", "save_preferences", {{"printer", 4}, {"label", 5}},
         invalid("printer", "save_preferences", "a string or null", "a number")},
        {"flag as text", "save_preferences", {{"saveCustomLabel", "yes"}},
         invalid("saveCustomLabel", "save_preferences", "a boolean or null", "a string")},
        {"requested printer as an object", "refresh_environment", {{"requestedPrinter", json::object()}},
         invalid("requestedPrinter", "refresh_environment", "a string or null", "an object")},
        {"url as a boolean", "open_help_url", {{"url", true}}, invalid("url", "open_help_url", "a string or null", "a boolean")},
        {"driver queue as a number", "get_driver_status", {{"queueName", 1}},
         invalid("queueName", "get_driver_status", "a string or null", "a number")},
        {"driver device missing", "install_system_driver", {{"queueName", nullptr}},
         missing("device", "install_system_driver")},
        {"driver default as text", "install_system_driver", {{"device", "usb://x"}, {"makeDefault", "no"}},
         invalid("makeDefault", "install_system_driver", "a boolean or null", "a string")},
        {"driver removal flag as a number", "uninstall_system_driver", {{"removeFiles", 1}},
         invalid("removeFiles", "uninstall_system_driver", "a boolean or null", "a number")},
        {"arguments not an object", "bootstrap_state", json::array(),
         "Invalid arguments for command \"bootstrap_state\": expected an object, found an array."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error(c.command, c.args), c.expected);
    }
    // Nothing ran: no settings, no registration, no cache, no log.
    EXPECT_TRUE(fs::is_empty(home_));
}

// The driver commands answer through the table (their own tests: driver_commands_test.cpp).
TEST_F(Dispatcher, DriverCommandsAreListedAndAnswer) {
    // The line has the shape of lpstat's device listing; the queue name and device URI expected
    // below come from it.
    fake_lpstat("device for Sorvane_TQ418: socket://10.0.0.5:9100\n", "");
    const auto status = ok("get_driver_status");
    EXPECT_EQ(status["queueName"], "Sorvane_TQ418");
    EXPECT_EQ(status["queueInstalled"], true);
    EXPECT_EQ(status["device"], "socket://10.0.0.5:9100");
    EXPECT_EQ(ok("get_driver_status", {{"queueName", "Sorvane_TQ418"}})["queueInstalled"], true);
    // Null is valid for makeDefault, so decoding passes and this sentence comes from the command
    // itself, which counts a device of one space as none chosen.
    EXPECT_EQ(error("install_system_driver", {{"device", " "}, {"makeDefault", nullptr}}),
              "Choose a printer device URI first (for example usb://Zebra...).");
}

TEST_F(Dispatcher, UnknownMembersAreIgnoredAndNullArgumentsCountAsNone) {
    fake_lpstat("", "");
    EXPECT_EQ(ok("bootstrap_state", {{"anything", {1, 2}}})["selectedPrinter"], "Auto");
    EXPECT_EQ(ok("bootstrap_state", nullptr)["pdfBackend"], "macOS PDFKit");
    EXPECT_EQ(ok("save_preferences", {{"printer", "Office"}, {"extra", "ignored"}})["lastPrinter"], "Office");
    const fs::path pdf = work_ / "a.pdf";
    sorvane_test::write_file(pdf, sorvane_test::make_pdf({{}}));
    // Built in memory, positive numbers are signed JSON integers; from the page they are unsigned.
    EXPECT_EQ(ok("render_pdf_page", {{"path", pdf.string()}, {"pageIndex", 0}, {"zoom", 2}})["pageCount"], 1);
    // The index is 2^64 - 1, the largest unsigned 64-bit value. It must pass as a whole number and
    // then be limited to the last page, 0 in this one-page file; a detour through a signed type
    // would make it -1 and have it refused.
    EXPECT_EQ(ok("render_pdf_page", json::parse(R"({"path":")" + pdf.string() + R"(","pageIndex":18446744073709551615})"))
                  ["currentPageIndex"],
              0);
}

class DispatchProgram : public DeskCommands {
protected:
    // Entries of `env` are assigned after the defaults, so a test can replace HOME, PATH or TMPDIR
    // as well as add variables. PATH names bin_ alone, so a tool looked up through it comes from
    // that folder and not from the system.
    sorvane_test::ProgramRun run(const std::string& input, std::map<std::string, std::string> env = {}) {
        sorvane_test::RunOptions options;
        options.input = input;
        options.env = {{"HOME", home_.string()}, {"PATH", bin_.string()}, {"TMPDIR", tmp_.string()}};
        for (auto& [k, v] : env) options.env[k] = v;
        return sorvane_test::run_program({dispatch_program}, options);
    }
};

TEST_F(DispatchProgram, AnswersOneLinePerCall) {
    fake_lpstat("", "");
    const fs::path pdf = work_ / "label.pdf";
    sorvane_test::write_file(pdf, sorvane_test::make_pdf({{}, {}}));
    // Eight lines go in and seven answers come out, as the blank third line gets none. The PDF's
    // path is spliced in without JSON escaping, which works as long as it holds no quote or
    // backslash.
    const std::string input =
        R"({"command":"bootstrap_state","args":{}})" "\n"
        R"({"command":"render_pdf_page","args":{"path":")" + pdf.string() + R"(","pageIndex":-1}})" "\n"
        "\n"
        R"({"command":"no_such_command"})" "\n"
        "not json\n"
        R"({"args":{}})" "\n"
        R"({"command":"choose_pdf"})" "\n"
        R"({"command":"save_preferences","args":{"label":"4X8"}})" "\n";
    const auto result = run(input);
    // A failed call is an answer, not a failure of the program: four of these calls are wrong, yet
    // the status is 0 and the error output stays empty.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // Must stop the test on a mismatch, since the checks below index up to lines[6].
    ASSERT_EQ(lines.size(), 7u) << result.out;
    EXPECT_TRUE(lines[0].starts_with(R"({"ok":{"helper":{"ready":true,)")) << lines[0];
    EXPECT_EQ(lines[1], R"({"error":"Invalid argument \"pageIndex\" for command \"render_pdf_page\": expected a whole number (0 or more), found a negative number."})");
    EXPECT_EQ(lines[2], R"({"error":"Unknown command: no_such_command"})");
    EXPECT_EQ(lines[3], R"({"error":"Each line must be one JSON object: {\"command\": NAME, \"args\": {...}}."})");
    EXPECT_EQ(lines[4], R"({"error":"The call has no \"command\" string."})");
    EXPECT_EQ(lines[5], R"({"ok":null})");
    // The label "4X8" is stored in lower case, and the printer left out of the call keeps its
    // default, "Auto".
    EXPECT_EQ(lines[6], R"({"ok":{"customLabelSizes":[],"lastLabelSize":"4x8","lastPrinter":"Auto"}})");
    // The launcher it registers runs the real desktop program, as the window's own would.
    const std::string launcher = read_file(home_ / ".tq418-bridge" / "native_host_launcher.sh");
    // The closing quote is part of the check: without it the text would also match a path ending
    // in sorvane-desk-dispatch.
    EXPECT_NE(launcher.find("sorvane-desk'"), std::string::npos) << launcher;
}

TEST_F(DispatchProgram, ChoosePdfPicksTheFileNamedByTheEnvironment) {
    const fs::path pdf = work_ / "picked.pdf";
    sorvane_test::write_file(pdf, sorvane_test::make_pdf({{}, {}, {}}));
    const auto result = run(R"({"command":"choose_pdf","args":null})" "\n", {{"SORVANE_TEST_CHOOSE", pdf.string()}});
    EXPECT_EQ(result.status, 0) << result.err;
    // The parser refuses text after the first JSON value, so this also proves that the single call
    // got a single answer.
    const json line = json::parse(result.out);
    EXPECT_EQ(line["ok"]["path"], pdf.string());
    EXPECT_EQ(line["ok"]["pageCount"], 3);
    EXPECT_EQ(run(R"({"command":"choose_pdf"})" "\n", {{"SORVANE_TEST_CHOOSE", ""}}).out, "{\"ok\":null}\n");
}

}  // namespace
}  // namespace sorvane_desk_lib::testing
