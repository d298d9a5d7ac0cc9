// "print_pdf" and "open_help_url" through the real dispatcher, with fake lpstat, lp and
// xdg-open: what lp was given, what the log says, what the settings remember.

#include <sys/stat.h>

#include "desk_fixture.hpp"
#include "sorvane/image_codecs.hpp"
#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/zpl_decoder.hpp"

namespace sorvane_desk_lib::testing {
namespace {

// Sends print_pdf and open_help_url requests and checks the traces they leave: the arguments and
// payload that the fake lp or xdg-open recorded, the log lines and the settings file. A print
// passes through these in order: the request is validated, its line is logged, the document is
// prepared, lp is called and the settings are saved, so the traces that are present show how far a
// failed print got. Loops that read the log remove it before each case, because log lines are
// appended.
const fs::path fixtures = SORVANE_FIXTURES_DIR;

// The settings a print command left behind.
std::string settings_text(const fs::path& home) {
    return sorvane_test::read_file(home / ".config" / "sorvane" / "settings.json");
}

class PrintCommand : public DeskCommands {
protected:
    void SetUp() override {
        DeskCommands::SetUp();
        fake_idle_zebra();
        fake_lp();
        pdf_ = work_ / "label.pdf";
        sorvane_test::write_file(pdf_, sorvane_test::make_pdf({{288, 432, 0, {{20, 20, 100, 200}}}}));
        // A mid-grey block: black at the default threshold, white at threshold 0.
        sorvane_core::Image grey(400, 200, sorvane_core::PixelFormat::Gray8, 255);
        // Fills columns 100 to 299 of rows 50 to 149 with grey 100 on a white ground, leaving a
        // white margin on all four sides.
        for (std::uint32_t y = 50; y < 150; ++y)
            for (std::uint32_t x = 100; x < 300; ++x) grey.row(y)[x] = 100;
        png_ = work_ / "grey.png";
        sorvane_test::write_file(png_, text_of(sorvane_zpl::encode_png_gray(grey).value()));
    }

    // The one label lp received, decoded the way a printer reads it.
    sorvane_test::DecodedLabel received_label() {
        // A failed check here is recorded without ending the test, so the code goes on with an
        // empty string in place of a missing docs[0] and a default label in place of one that did
        // not decode.
        const auto docs = sorvane_test::split_documents(lp_payload());
        EXPECT_EQ(docs.size(), 1u);
        std::string why;
        auto label = sorvane_test::decode_zpl_label(docs.empty() ? "" : docs[0], &why);
        EXPECT_TRUE(label) << why;
        return label.value_or(sorvane_test::DecodedLabel{});
    }
    std::size_t black_dots(const sorvane_test::DecodedLabel& label) {
        std::size_t n = 0;
        for (const auto& row : label.dots) n += std::count(row.begin(), row.end(), true);
        return n;
    }
    void forget_lp() {
        fs::remove(lp_args_path());
        fs::remove(lp_payload_path());
    }

    fs::path pdf_, png_;
};

TEST_F(PrintCommand, OnlyAPathPrintsWithEveryDefault) {
    const ordered_json outcome = ok("print_pdf", {{"request", {{"path", pdf_.string()}}}});
    const std::string payload = lp_payload();
    EXPECT_EQ(outcome.dump(), R"({"printedPages":1,"pageCount":1,"bytes":)" + std::to_string(payload.size()) +
                                  R"(,"backend":"macOS PDFKit"})");
    const auto args = lp_args();
    // Seven arguments are asserted before the first six are copied, since begin() + 6 needs them
    // to exist. The seventh is not compared.
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
              (std::vector<std::string>{"-d", "Zebra_ZD421", "-n", "1", "-o", "raw"}));
    // Printed at 203 dpi with darkness 15 and speed 4.
    const auto label = received_label();
    EXPECT_EQ(label.print_width, 812u);
    EXPECT_EQ(label.label_length, 1218u);
    EXPECT_NE(payload.find("^PR4\n"), std::string::npos);
    EXPECT_NE(payload.find("^MD15\n"), std::string::npos);
    // The three lines follow the order of the work: request, preparation, submission. Defaults
    // such as Auto and 4x6 are already filled in on the first.
    EXPECT_EQ(log_messages(), (std::vector<std::string>{
                                  "print request path=" + pdf_.string() + " printer=Auto label=4x6 dpi=203 copies=1",
                                  "prepared pages=1 page_count=1 bytes=" + std::to_string(payload.size()) +
                                      " backend=macOS PDFKit",
                                  "print sent successfully"}));
    EXPECT_EQ(settings_text(home_),
              "{\n  \"customLabelSizes\": [],\n  \"lastLabelSize\": \"4x6\",\n  \"lastPrinter\": \"Auto\"\n}\n");
}

TEST_F(PrintCommand, NumbersAreKeptClampedOrReplacedAsThePrinterNeeds) {
    struct Case {
        const char* name;
        json extra;
        std::uint32_t width;
        const char* request_tail;  // the request line after "label=..."
        const char* speed;
        const char* darkness;
        const char* copies;
    };
    // The request line logs dpi and copies as asked, while the job gets the values the printer can
    // use: 250 dpi is logged as 250 but prints 4 x 203 = 812 dots wide, and 0 copies is logged as
    // 0 but reaches lp as 1. Speed 1 becomes 2 and 14 becomes 6; darkness above 30 becomes 30.
    const Case cases[] = {
        {"300 dpi", {{"dpi", 300}}, 1200, " dpi=300 copies=1", "^PR4\n", "^MD15\n", "1"},
        {"600 dpi", {{"dpi", 600}}, 2400, " dpi=600 copies=1", "^PR4\n", "^MD15\n", "1"},
        {"250 dpi prints at 203", {{"dpi", 250}}, 812, " dpi=250 copies=1", "^PR4\n", "^MD15\n", "1"},
        {"0 dpi prints at 203", {{"dpi", 0}}, 812, " dpi=0 copies=1", "^PR4\n", "^MD15\n", "1"},
        {"darkness 31 prints with 30", {{"darkness", 31}}, 812, " dpi=203 copies=1", "^PR4\n", "^MD30\n", "1"},
        {"darkness 255 prints with 30", {{"darkness", 255}}, 812, " dpi=203 copies=1", "^PR4\n", "^MD30\n", "1"},
        {"speed 1 prints with 2", {{"speed", 1}}, 812, " dpi=203 copies=1", "^PR2\n", "^MD15\n", "1"},
        {"speed 14 prints with 6", {{"speed", 14}}, 812, " dpi=203 copies=1", "^PR6\n", "^MD15\n", "1"},
        {"nulls take the defaults", {{"dpi", nullptr}, {"copies", nullptr}, {"speed", nullptr}, {"darkness", nullptr}},
         812, " dpi=203 copies=1", "^PR4\n", "^MD15\n", "1"},
        {"three copies", {{"copies", 3}}, 812, " dpi=203 copies=3", "^PR4\n", "^MD15\n", "3"},
        {"zero copies asks lp for one", {{"copies", 0}}, 812, " dpi=203 copies=0", "^PR4\n", "^MD15\n", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is appended to, so it has to go before each case, or messages[0] below would
        // still be the first case's request.
        fs::remove(log_path());
        forget_lp();
        json request = {{"path", pdf_.string()}};
        request.update(c.extra);
        ok("print_pdf", {{"request", request}});
        EXPECT_EQ(received_label().print_width, c.width);
        const std::string payload = lp_payload();
        // The search text ends in a line break, so "^PR4" cannot match the start of a longer
        // number.
        EXPECT_NE(payload.find(c.speed), std::string::npos);
        EXPECT_NE(payload.find(c.darkness), std::string::npos);
        ASSERT_GE(lp_args().size(), 4u);
        EXPECT_EQ(lp_args()[3], c.copies);
        const auto messages = log_messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], "print request path=" + pdf_.string() + " printer=Auto label=4x6" + c.request_tail);
    }
}

TEST_F(PrintCommand, ThresholdDecidesWhichGreyPrintsBlack) {
    ok("print_pdf", {{"request", {{"path", png_.string()}, {"label", "2x1"}}}});
    // Grey 100 counts as black at the default threshold. With threshold 0 it is not dark enough,
    // so the same picture must print without a single black dot.
    const std::size_t at_default = black_dots(received_label());
    EXPECT_GT(at_default, 0u);
    forget_lp();
    const ordered_json outcome = ok("print_pdf", {{"request", {{"path", png_.string()}, {"label", "2x1"}, {"threshold", 0}}}});
    EXPECT_EQ(outcome["backend"], "image");
    EXPECT_EQ(black_dots(received_label()), 0u);
}

TEST_F(PrintCommand, BlankPrinterAndLabelMeanAutoAnd4x6) {
    // The path is trimmed before it is used and logged; a printer of spaces and an empty label
    // count as not given.
    ok("print_pdf", {{"request", {{"path", "  " + pdf_.string() + "\t"}, {"printer", "   "}, {"label", ""}}}});
    EXPECT_EQ(log_messages().at(0), "print request path=" + pdf_.string() + " printer=Auto label=4x6 dpi=203 copies=1");
    EXPECT_EQ(received_label().print_width, 812u);
    forget_lp();
    fs::remove(log_path());
    // A label that is not built in joins the custom sizes; the printer is remembered trimmed.
    ok("print_pdf", {{"request", {{"path", pdf_.string()}, {"printer", " zebra zd421 "}, {"label", "3 X 2.5"}}}});
    // The log keeps printer and label as typed, hence the spaces around the name and "3 X 2.5".
    // The queue is still found as Zebra_ZD421, so matching ignores case and treats the space like
    // the underscore. The settings hold the tidy forms, "zebra zd421" and "3x2.5".
    EXPECT_EQ(log_messages().at(0), "print request path=" + pdf_.string() + " printer= zebra zd421  label=3 X 2.5 dpi=203 copies=1");
    EXPECT_EQ(lp_args().at(1), "Zebra_ZD421");
    EXPECT_EQ(received_label().print_width, 609u);
    EXPECT_EQ(settings_text(home_), "{\n  \"customLabelSizes\": [\n    \"3x2.5\"\n  ],\n  \"lastLabelSize\": \"3x2.5\",\n"
                                    "  \"lastPrinter\": \"zebra zd421\"\n}\n");
}

TEST_F(PrintCommand, BadArgumentsAreRefusedBeforeAnythingRuns) {
    struct Case { const char* name; json request; std::string expected; };
    const std::string prefix = "Invalid argument \"request\" for command \"print_pdf\": ";
    // Numbers are tried just outside their range: 256 where 255 is the most, -1 for an unsigned
    // count, and 4294967296, which is 2 to the 32nd, for a 32-bit value. A path that is absent and
    // a path that is null give different messages.
    const Case cases[] = {
        {"threshold 256", {{"path", pdf_.string()}, {"threshold", 256}},
         prefix + "its member \"threshold\" must be a whole number from 0 to 255, or null."},
        {"copies -1", {{"path", pdf_.string()}, {"copies", -1}},
         prefix + "its member \"copies\" must be a whole number from 0 to 4294967295, or null."},
        {"dpi above 32 bits", {{"path", pdf_.string()}, {"dpi", 4294967296ull}},
         prefix + "its member \"dpi\" must be a whole number from 0 to 4294967295, or null."},
        {"speed as text", {{"path", pdf_.string()}, {"speed", "4"}},
         prefix + "its member \"speed\" must be a whole number from 0 to 255, or null."},
        {"darkness with a fraction", {{"path", pdf_.string()}, {"darkness", 1.5}},
         prefix + "its member \"darkness\" must be a whole number from 0 to 255, or null."},
        {"printer as a number", {{"path", pdf_.string()}, {"printer", 3}},
         prefix + "its member \"printer\" must be a string or null."},
        {"no path", {{"printer", "Zebra"}}, prefix + "its member \"path\" must be present, a string."},
        {"path null", {{"path", nullptr}}, prefix + "its member \"path\" must be a string."},
        {"request is a string", "label.pdf", prefix + "expected an object, found a string."},
        {"request is null", nullptr, prefix + "expected an object, found null."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error("print_pdf", {{"request", c.request}}), c.expected);
    }
    EXPECT_EQ(error("print_pdf", json::object()), "Missing argument \"request\" for command \"print_pdf\".");
    EXPECT_FALSE(fs::exists(log_path()));
    EXPECT_FALSE(fs::exists(lp_args_path()));
    EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(PrintCommand, FailuresAnswerTheirMessageAndLogWhatHappened) {
    // The extension alone picks the reader, whatever its letter case: LABEL.PDF goes to the PDF
    // reader despite its broken content, and label.txt goes to the image reader because it does
    // not end in .pdf.
    const fs::path text = work_ / "label.txt";
    sorvane_test::write_file(text, "not an image");
    const fs::path upper = work_ / "LABEL.PDF";
    sorvane_test::write_file(upper, "%PDF-1.4 broken");
    const fs::path fifo = work_ / "pipe.pdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path loop = work_ / "loop.pdf";
    // The link's target is its own name in the same folder, so following it never reaches a file
    // and the system reports too many levels of links.
    fs::create_symlink("loop.pdf", loop);
    const std::string request_line = " printer=Auto label=4x6 dpi=203 copies=1";
    struct Case {
        const char* name;
        json request;
        std::string expected;
        std::vector<std::string> log;
    };
    // The expected log shows where a request stopped. Missing files, pipes and link loops are
    // refused before the request line, so their log is empty. A bad label leaves the request line
    // alone, and a file that cannot be prepared adds a "prepare failed" line with the message the
    // caller gets.
    const Case cases[] = {
        {"missing file", {{"path", (work_ / "gone.pdf").string()}}, "No such file: " + (work_ / "gone.pdf").string(), {}},
        {"empty path", {{"path", "  "}}, "No such file: ", {}},
        // A FIFO would hang the reader; a link loop is no missing file.
        {"a FIFO", {{"path", fifo.string()}}, "Not a regular file: " + fifo.string(), {}},
        {"a link loop", {{"path", loop.string()}}, "Too many levels of symbolic links: " + loop.string(), {}},
        {"bad label", {{"path", pdf_.string()}, {"label", "huge"}},
         sorvane_core::canonical_label_size("huge").error().message(),
         {"print request path=" + pdf_.string() + " printer=Auto label=huge dpi=203 copies=1"}},
        {".txt is prepared as an image", {{"path", text.string()}},
         "Unsupported image file type: " + text.string() + " (use PNG, JPEG, GIF or TIFF).",
         {"print request path=" + text.string() + request_line,
          "prepare failed: Unsupported image file type: " + text.string() + " (use PNG, JPEG, GIF or TIFF)."}},
        {".PDF is prepared as a PDF", {{"path", upper.string()}}, "Poppler could not open this PDF: " + upper.string(),
         {"print request path=" + upper.string() + request_line,
          "prepare failed: Poppler could not open this PDF: " + upper.string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log_path());
        EXPECT_EQ(error("print_pdf", {{"request", c.request}}), c.expected);
        EXPECT_EQ(log_messages(), c.log);
        EXPECT_FALSE(fs::exists(lp_args_path()));
    }
    EXPECT_FALSE(fs::exists(log_path().parent_path() / "nothing"));
}

TEST_F(PrintCommand, SubmissionFailuresAreLogged) {
    fake_lp(1, "lp: The printer or class does not exist.");
    const std::string message = error("print_pdf", {{"request", {{"path", pdf_.string()}}}});
    EXPECT_EQ(message, "Could not print to \"Zebra_ZD421\": lp: The printer or class does not exist.");
    const auto messages = log_messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_TRUE(messages[1].starts_with("prepared pages=1 page_count=1 bytes=")) << messages[1];
    EXPECT_EQ(messages[2], "lp failed: " + message);
    // A failed submission must leave no settings, so a printer or size that did not work is not
    // remembered.
    EXPECT_FALSE(fs::exists(settings_file()));

    fake_lpstat("", "");
    fs::remove(log_path());
    EXPECT_EQ(error("print_pdf", {{"request", {{"path", pdf_.string()}}}}), "No printers were found in CUPS.");
    EXPECT_EQ(log_messages().back(), "lp failed: No printers were found in CUPS.");
}

TEST_F(PrintCommand, SettingsFailureAfterTheJobWasSent) {
    // A folder where the settings file belongs: the job goes out, remembering fails.
    fs::create_directories(settings_file());
    const std::string message = error("print_pdf", {{"request", {{"path", pdf_.string()}, {"label", "3x3"}}}});
    // Makes the same save directly to obtain its message, because the directory in the way fails
    // the command and this call alike.
    auto expected = sorvane_core::remember_settings(std::string("3x3"), std::string("Auto"), true);
    ASSERT_FALSE(expected);
    EXPECT_EQ(message, expected.error().message());
    EXPECT_FALSE(lp_payload().empty()) << "the printer should have the job";
    const auto messages = log_messages();
    // Two lines, without "print sent successfully": the success line is missing when saving fails,
    // although lp holds the job.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with("print request "));
    EXPECT_TRUE(messages[1].starts_with("prepared pages=1 "));
}

TEST_F(PrintCommand, LogLinesAreAppendedAndTheFolderMadeOnDemand) {
    app_log_line("first");
    app_log_line("second line");
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"first", "second line"}));
    EXPECT_EQ(app_log_path(), log_path());
    // The folders above the log are checked too, as they are created on the way. Mask 07777 takes
    // in the set-user, set-group and sticky bits, so the mode must be exactly 0700.
    for (const fs::path& folder : {home_ / ".local", home_ / ".local" / "state", log_path().parent_path()}) {
        SCOPED_TRACE(folder);
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << "made for this user alone";
    }
    EnvOverride state("XDG_STATE_HOME", (root_ / "state").c_str());
    EXPECT_EQ(app_log_path(), root_ / "state" / "sorvane" / "sorvane-app.log");
    // Without HOME the current folder stands in for it, and a relative XDG_STATE_HOME is ignored,
    // so the path falls back to .local/state below ".".
    EnvOverride no_home("HOME", nullptr);
    EnvOverride relative("XDG_STATE_HOME", "state");
    EXPECT_EQ(app_log_path(), fs::path(".") / ".local" / "state" / "sorvane" / "sorvane-app.log");
}

TEST_F(PrintCommand, HelpPageOpensTheGivenOrDefaultAddress) {
    const fs::path args = root_ / "xdg-open-args.txt";
    // The fake writes each argument on a line of its own and exits with 4. The command must still
    // succeed, so a failing exit status of xdg-open is not reported as an error.
    add_tool("xdg-open", "printf '%s\\n' \"$@\" >> '" + args.string() + "'\nexit 4");
    struct Case { const char* name; json args; const char* opened; };
    const Case cases[] = {
        {"no arguments", json::object(), "https://sorvane.com/help"},
        {"url null", {{"url", nullptr}}, "https://sorvane.com/help"},
        {"given address", {{"url", "https://example.com/zebra"}}, "https://example.com/zebra"},
        {"query and fragment", {{"url", "https://example.com/a?b=c&d#e"}}, "https://example.com/a?b=c&d#e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(args);
        EXPECT_EQ(ok("open_help_url", c.args).dump(), "null");
        // One line means one argument: an address with & and # arrives whole, not split or
        // interpreted by a shell.
        EXPECT_EQ(lines_of(args), std::vector<std::string>{c.opened});
    }
}

TEST_F(PrintCommand, HelpPageRefusesAnythingButAnHttpsAddress) {
    const fs::path args = root_ / "xdg-open-args.txt";
    add_tool("xdg-open", "printf '%s\\n' \"$@\" >> '" + args.string() + "'");
    const char* const refused = "Only https:// web addresses can be opened.";
    struct Case { const char* name; std::string url; };
    const Case cases[] = {
        {"an option of xdg-open", "--help"},
        {"an option before an address", "-https://example.com"},
        {"a local file", "file:///etc/passwd"},
        {"a program's path", "/usr/bin/xterm"},
        {"plain http", "http://example.com"},
        {"the scheme alone", "https://"},
        {"capital scheme", "HTTPS://example.com"},
        {"a space inside", "https://example.com/a b"},
        {"a line break inside", "https://example.com/\n--help"},
        {"a control character", std::string("https://example.com/\x01")},
        {"words", "just words"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error("open_help_url", {{"url", c.url}}), refused);
    }
    EXPECT_FALSE(fs::exists(args)) << "xdg-open ran";
}

TEST_F(PrintCommand, HelpPageFailuresGiveTheirMessages) {
    // Without the tool the launch itself fails, which, unlike a non-zero exit status, is reported
    // to the caller.
    fs::remove(bin_ / "xdg-open");
    EXPECT_EQ(error("open_help_url", {{"url", "https://example.com/x"}}), "Could not open https://example.com/x");
    EXPECT_EQ(error("open_help_url", {{"url", 5}}),
              "Invalid argument \"url\" for command \"open_help_url\": expected a string or null, found a number.");
    // A browser started in the foreground holds xdg-open: the deadline ends the wait.
    add_tool("xdg-open", "exec /bin/sleep 60");
    // The 300 ms limit ends the wait long before the 60 seconds are up; call_with runs the command
    // with this runner.
    const sorvane_cups::SystemRunner runner(sorvane_cups::ToolDeadlines{.change = std::chrono::milliseconds(300)});
    const auto opened = call_with(runner, "open_help_url", {{"url", "https://example.com/x"}});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Could not open https://example.com/x");
    EXPECT_FALSE(fs::exists(log_path()));
}

}  // namespace
}  // namespace sorvane_desk_lib::testing
