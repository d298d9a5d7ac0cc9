// The built sorvane-filter, started the way CUPS starts a filter.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane_test/zpl_decoder.hpp"
#include "filter.hpp"
#include "sorvane/version.hpp"

namespace fs = std::filesystem;

namespace {

// Both paths are macros that the build must define.
const fs::path fixtures = SORVANE_FIXTURES_DIR;
const std::string filter_path = SORVANE_FILTER_PATH;

// Runs the real program with a temporary folder of its own. The two folders have separate jobs:
// tmp_ belongs to the filter and must be empty after each test, while the tests write their own
// PDFs and PPDs to work_. An input written to tmp_ would fail TearDown.
class FilterProgram : public ::testing::Test {
protected:
    sorvane_test::ProgramRun run(const std::vector<std::string>& args, const std::string& input = {},
                                 bool close_stdout = false, const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv = {filter_path};
        argv.insert(argv.end(), args.begin(), args.end());
        sorvane_test::RunOptions options;
        options.input = input;
        options.env = env;
        // Set after the caller's variables are copied in, so a case cannot point the filter away
        // from the folder that TearDown inspects.
        options.env["TMPDIR"] = tmp_.path().string();
        options.close_stdout_early = close_stdout;
        return sorvane_test::run_program(argv, options);
    }
    // As CUPS runs the filter of a queue with a PPD.
    sorvane_test::ProgramRun run_in_queue(const std::vector<std::string>& args, const fs::path& ppd) {
        return run(args, {}, false, {{"PPD", ppd.string()}, {"CONTENT_TYPE", "application/pdf"}});
    }
    // Every run must clean up after itself, whatever happened.
    void TearDown() override { EXPECT_TRUE(fs::is_empty(tmp_.path())) << "temporary files left behind"; }

    sorvane_test::TempDir tmp_;
    sorvane_test::TempDir work_;
};

// The label documents of a payload, each with the line feed that ends it.
std::vector<std::string> documents(const std::string& payload) {
    std::vector<std::string> docs;
    for (std::size_t start = 0; start < payload.size();) {
        // Each document runs through its "^XZ" and line feed, four characters in all.
        // "A^XZ\n\nB^XZ\n" gives "A^XZ\n" and "B^XZ\n": the first end is found at 1, the next
        // start is 5, and the blank line moves it to 6. Text after the last end mark is dropped.
        const auto end = payload.find("^XZ\n", start);
        if (end == std::string::npos) break;
        docs.push_back(payload.substr(start, end + 4 - start));
        start = end + 4;
        if (start < payload.size() && payload[start] == '\n') ++start;  // the blank line between documents
    }
    return docs;
}

// Reverses documents(): since each document already ends in a line feed, one more between two of
// them makes the blank line. Nothing is added after the last, so the result can be compared with a
// payload byte for byte.
std::string joined(const std::vector<std::string>& docs) {
    std::string out;
    for (const auto& d : docs) out += (out.empty() ? "" : "\n") + d;
    return out;
}

// The options of a queue as the driver declares them, with the defaults given.
std::string queue_ppd(const std::map<std::string, std::string>& defaults) {
    std::string ppd = "*PPD-Adobe: \"4.3\"\n*DefaultColorSpace: Gray\n";
    // Each entry becomes a small option group. svDither with photo gives an OpenUI line,
    // "*DefaultsvDither: photo" and a CloseUI line. No list of choices is written, so a test that
    // needs one has to add it.
    for (const auto& [key, value] : defaults) {
        ppd += "*OpenUI *" + key + "/" + key + ": PickOne\n*Default" + key + ": " + value + "\n*CloseUI: *" + key + "\n";
    }
    return ppd;
}

// A payload that does not decode is recorded as a failure, but the test goes on with whatever
// labels came back. Callers therefore assert the number of labels before they index into them.
std::vector<sorvane_test::DecodedLabel> decoded(const std::string& payload) {
    std::string why;
    auto labels = sorvane_test::decode_zpl_payload(payload, &why);
    EXPECT_TRUE(why.empty()) << why;
    return labels;
}

}  // namespace

TEST_F(FilterProgram, PrintsEveryPageWithTheDefaults) {
    const auto pdf = work_ / "two.pdf";
    // Two pages of 288 x 432 points, which is 4 x 6 inches at 72 points to the inch, each with its
    // mark in a different place.
    sorvane_test::write_file(pdf, sorvane_test::make_pdf({{288, 432, 0, {{20, 20, 100, 100}}}, {288, 432, 0, {{100, 200, 50, 50}}}}));
    const auto r = run({"1", "user", "title", "1", "", pdf.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto labels = decoded(r.out);
    ASSERT_EQ(labels.size(), 2u);
    for (const auto& l : labels) {
        // 4 inches at 203 dpi are 812 dots, and 6 inches are 1218 rows.
        EXPECT_EQ(l.print_width, 812u);
        EXPECT_EQ(l.rows(), 1218u);
        EXPECT_EQ(l.encoding, "z64");
    }
    // Speed 4 and darkness 15 are what a job without options gets; the option cases below expect
    // the same pair wherever svSpeed and svTemp are not given.
    EXPECT_NE(r.out.find("^PR4\n^MD15\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("^XZ\n"));
}

TEST_F(FilterProgram, CopiesAndStandardInput) {
    const std::string pdf = sorvane_test::read_file(fixtures / "label_4x6.pdf");
    // The single copy is the yardstick for all the cases below, so a failure here has to stop the
    // test.
    const auto once = run({"1", "u", "t", "1", ""}, pdf);
    ASSERT_EQ(once.status, 0) << once.err;
    struct Case { const char* copies; std::vector<std::string> tail; int times; };
    // A copy count of 0 or one that is no number still prints once. Standard input is read when
    // the file argument is absent, "-" or empty, and arguments after the file do not change the
    // result.
    const Case cases[] = {{"3", {}, 3}, {"0", {}, 1}, {"x", {}, 1}, {"2", {"-"}, 2}, {"1", {""}, 1},
                          {"2", {"-", "ignored", "extra"}, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.copies) + " copies, " + std::to_string(c.tail.size()) + " more args");
        std::vector<std::string> args = {"1", "u", "t", c.copies, ""};
        args.insert(args.end(), c.tail.begin(), c.tail.end());
        const auto r = run(args, pdf);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string expected;
        // Copies follow one another with nothing between them, unlike the documents within one
        // copy, which have a blank line between them.
        for (int i = 0; i < c.times; ++i) expected += once.out;
        EXPECT_EQ(r.out, expected);
    }
}

TEST_F(FilterProgram, OptionsReachTheLabel) {
    const auto pdf = work_ / "small.pdf";
    // The page is 162 x 90 points, or 2.25 x 1.25 inches. It stays the same in every case, so the
    // differing label sizes can come only from the options.
    sorvane_test::write_file(pdf, sorvane_test::make_pdf({{162, 90, 0, {{0, 0, 162, 90}}}}));
    struct Case { const char* options; std::uint32_t width, height; const char* encoding; const char* commands; };
    // Sizes are inches times dpi, rounded: 2.25 x 203 = 456.75 gives 457, and 57 mm / 25.4 x 203 =
    // 455.6 gives 456. A media-col width of 5715 is divided by 2540 and is 2.25 inches again. In
    // "Custom.1e2x2e2" the 100 points make 281.9 dots, so 282. "media=Letter" holds no size and
    // falls back to 4x6, yet it still goes before the PageSize beside it. Settings out of range
    // are pulled in: svTemp=40 gives ^MD30 and svSpeed=0 gives ^PR2.
    const Case cases[] = {
        {"svLabel=2.25x1.25", 457, 254, "z64", "^PR4\n^MD15\n"},
        {"PageSize=Custom.2.25x1.25in svCompression=RLE svTemp=40 svSpeed=0", 457, 254, "hex", "^PR2\n^MD30\n"},
        {"svLabel=4x6 svPrinterDpi=300 svCompression=plain", 1200, 1800, "hex", "^PR4\n^MD15\n"},
        {"media=Letter PageSize=Label4x8", 812, 1218, "z64", ""},
        {"media=Custom.57x32mm", 456, 256, "z64", ""},
        {"PageSize=w162h90", 457, 254, "z64", ""},
        {"media=Custom.162x90", 457, 254, "z64", ""},
        {"media=oe_2.25x1.25-label_2.25x1.25in", 457, 254, "z64", ""},
        {"media=om_57x32mm_57x32mm", 456, 256, "z64", ""},
        {"media-col={media-size={x-dimension=5715 y-dimension=3175}} svDither=photo", 457, 254, "z64", ""},
        {"PageSize=Custom.288x432", 812, 1218, "z64", ""},
        // Exponents read as the window reads them, never as the digits after them.
        {"svLabel=1e1x6", 2030, 1218, "z64", ""},
        {"PageSize=Custom.1e2x2e2", 282, 564, "z64", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto r = run({"7", "u", "t", "1", c.options, pdf.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto labels = decoded(r.out);
        // This has to be an assertion, since the lines below read labels[0].
        ASSERT_EQ(labels.size(), 1u);
        EXPECT_EQ(labels[0].print_width, c.width);
        EXPECT_EQ(labels[0].rows(), c.height);
        EXPECT_EQ(labels[0].encoding, c.encoding);
        // An empty command string is found in any output, so the rows that leave it empty check
        // only the size and the encoding.
        EXPECT_NE(r.out.find(c.commands), std::string::npos);
    }
}

TEST_F(FilterProgram, EachFailureGivesOneErrorLine) {
    const auto ps = fixtures / "bad_not_pdf.ps";
    const auto empty = work_ / "empty.pdf";
    sorvane_test::write_file(empty, "");
    const auto fake = work_ / "fake.pdf";
    // The file begins like a PDF, so it gets past the check that turns away the empty file and the
    // PostScript, and fails only when Poppler opens it. The cases at the end of this test use it
    // for that.
    sorvane_test::write_file(fake, "%PDF-1.7\nthis is not really a PDF\n");
    const auto good = (fixtures / "label_4x6.pdf").string();
    const auto missing = (work_ / "missing.pdf").string();

    struct Case { const char* name; std::vector<std::string> args; std::string input; std::string error; };
    // Five arguments make a job, even when the last is empty; with fewer, the usage line is the
    // error. "Label1e1x6" is no size because the 1 before the "x" belongs to an exponent, so
    // read_label hands the text on whole and the label model refuses it. In "Custom.288x432in" the
    // written unit replaces the points that "Custom." stands for, so 288 inches x 203 = 58464
    // dots, over the limit of 32000.
    const Case cases[] = {
        {"too few arguments", {"1", "u", "t", "1"}, "", "usage: sorvane-filter job-id user title copies options [file]"},
        {"no arguments", {}, "", "usage: sorvane-filter job-id user title copies options [file]"},
        {"--help with another argument", {"--help", "x"}, "", "usage: sorvane-filter job-id user title copies options [file]"},
        {"-h is no help", {"-h"}, "", "usage: sorvane-filter job-id user title copies options [file]"},
        {"--help as a job id", {"--help", "u", "t", "1", ""}, "", "Sorvane filter expects PDF input from CUPS."},
        {"missing file", {"1", "u", "t", "1", "", missing}, "", "Could not read " + missing + ": No such file or directory"},
        {"a folder", {"1", "u", "t", "1", "", work_.path().string()}, "", "Could not read " + work_.path().string() + ": Is a directory"},
        {"PostScript", {"1", "u", "t", "1", "", ps.string()}, "", "Sorvane filter expects PDF input from CUPS."},
        {"empty file", {"1", "u", "t", "1", "", empty.string()}, "", "Sorvane filter expects PDF input from CUPS."},
        {"three bytes on stdin", {"1", "u", "t", "1", ""}, "%PD", "Sorvane filter expects PDF input from CUPS."},
        {"text on stdin", {"1", "u", "t", "1", ""}, "hello world\n", "Sorvane filter expects PDF input from CUPS."},
        {"bad label", {"1", "u", "t", "1", "svLabel=0x6", good}, "", "Label size must be positive."},
        {"no width", {"1", "u", "t", "1", "PageSize=Custom.0x432", good}, "", "Label size must be positive."},
        {"a size that does not read whole", {"1", "u", "t", "1", "svLabel=Label1e1x6", good}, "",
         "Label size must use numbers, for example 4x6."},
        {"a point too many", {"1", "u", "t", "1", "PageSize=Custom.1.2.3x4", good}, "",
         "Label size must use numbers, for example 4x6."},
        {"a dimension that does not read whole", {"1", "u", "t", "1", "media-col={media-size={x-dimension=5e3 y-dimension=3175}}", good}, "",
         "Label size must use numbers, for example 4x6."},
        {"beyond a float", {"1", "u", "t", "1", "svLabel=1e39x6", good}, "",
         "Label size must use numbers, for example 4x6."},
        {"a custom size in inches", {"1", "u", "t", "1", "PageSize=Custom.288x432in", good}, "",
         "Label size 288x432 is too large to print: 58464 x 87696 dots at 203 dpi. Labels can be at most 32000 dots "
         "along each side and 100000000 dots in all."},
        {"huge label", {"1", "u", "t", "1", "svLabel=1000x1000", good}, "",
         "Label size 1000x1000 is too large to print: 203000 x 203000 dots at 203 dpi. Labels can be at most 32000 "
         "dots along each side and 100000000 dots in all."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.args, c.input);
        EXPECT_EQ(r.status, 1);
        // The table holds the bare message; the prefix and the line feed are added here. Comparing
        // the whole of standard error also proves that nothing else was written to it.
        EXPECT_EQ(r.err, "ERROR: " + c.error + "\n");
        // Each of these jobs has to fail before the first label is written, or the printer would
        // get part of a job.
        EXPECT_EQ(r.out, "");
    }

    // Poppler refuses it. The filter read its own copy, gone when the user reads the job's
    // state: the message names the job's title, or its number when it has none.
    struct Named { const char* name; std::vector<std::string> args; std::string error; };
    // Unlike the table above, these errors are written out in full, prefix and line feed included.
    // The title loses its outer spaces and tabs, and the byte 0xFF, which cannot occur in UTF-8,
    // comes out as the replacement character U+FFFD.
    const Named named[] = {
        {"by the title", {"42", "u", "Shipping label.pdf", "1", "", fake.string()},
         "ERROR: Poppler could not open this PDF: Shipping label.pdf\n"},
        {"title trimmed", {"42", "u", " invoice.pdf \t", "1", "", fake.string()},
         "ERROR: Poppler could not open this PDF: invoice.pdf\n"},
        {"no title", {"42", "u", "", "1", "", fake.string()}, "ERROR: Poppler could not open this PDF: job 42\n"},
        {"a title that is not UTF-8", {"42", "u", "label-\xff.pdf", "1", "", fake.string()},
         "ERROR: Poppler could not open this PDF: label-\uFFFD.pdf\n"},
    };
    for (const auto& c : named) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(FilterProgram, DamagedInputNeverCrashes) {
    const std::string pdf = sorvane_test::read_file(fixtures / "label_4x6.pdf");
    // The cuts leave only the first four bytes, the first hundred, half the file, and all but its
    // last ten bytes, so the damage falls in the header, the body and the trailer.
    for (std::size_t cut : {std::size_t{4}, std::size_t{100}, pdf.size() / 2, pdf.size() - 10}) {
        SCOPED_TRACE(cut);
        const auto r = run({"1", "u", "t", "1", ""}, pdf.substr(0, cut));
        // Poppler may repair a damaged file or refuse it, so both outcomes pass. A crash does not:
        // a run ended by a signal has a negative status, which the cancelled-job test relies on
        // too.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
        if (r.status == 1) {
            EXPECT_TRUE(r.err.starts_with("ERROR: ")) << r.err;
            // Exactly one line feed means exactly one error line, however many problems were met
            // in the damaged file.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
    const auto truncated = run({"1", "u", "t", "1", "", (fixtures / "bad_truncated.pdf").string()});
    EXPECT_TRUE(truncated.status == 0 || truncated.status == 1);
    EXPECT_TRUE(truncated.status == 0 ? truncated.err.empty() : truncated.err.starts_with("ERROR: ")) << truncated.err;
}

TEST_F(FilterProgram, OutputAndTemporaryFolderFailures) {
    const auto good = (fixtures / "label_4x6.pdf").string();
    // The last argument closes the reading end of standard output early. The filter has to see the
    // failed write and report it; if SIGPIPE ended it instead, the status would be negative and
    // there would be no message.
    const auto closed = run({"1", "u", "t", "1", "", good}, "", true);
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "ERROR: Broken pipe\n");

    sorvane_test::RunOptions options;
    options.env["TMPDIR"] = (work_ / "no-such-folder").string();
    // Started directly, because run() would replace this TMPDIR with the folder that exists.
    const auto r = sorvane_test::run_program({filter_path, "1", "u", "t", "1", "", good}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: No such file or directory\n");
}

// Recorded output of the filter for a document whose pages take every road through label
// preparation (a 4x6 page, a letter page with a small label, a landscape page, a quarter-
// turned page, a blank page): the output stays byte for byte what it was, whether the
// labels leave one by one or all at once.
TEST_F(FilterProgram, OutputMatchesTheRecordedLabels) {
    const auto pdf = fixtures / "mixed_pages.pdf";
    const std::string pdf_bytes = sorvane_test::read_file(pdf);
    struct Case { const char* recorded; const char* options; const char* copies; int times; bool from_stdin; };
    // Rows that share a recording differ in copies or in where the input comes from. A file and
    // standard input must therefore give the same bytes, and more copies must be exact repeats.
    const Case cases[] = {
        {"default", "", "1", 1, false},
        {"default", "", "3", 3, false},
        {"default", "", "2", 2, true},
        {"rle_photo", "svLabel=2.25x1.25 svCompression=RLE svDither=photo", "1", 1, false},
        {"rle_photo", "svLabel=2.25x1.25 svCompression=RLE svDither=photo", "2", 2, true},
        {"plain_tiny", "svLabel=1x0.5 svCompression=plain svDither=none svThresh=200", "1", 1, false},
        {"dpi300", "svPrinterDpi=300 svTemp=22 svSpeed=6 svLabel=4x3", "1", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.recorded) + ", " + c.copies + " copies" + (c.from_stdin ? ", stdin" : ""));
        const std::string recorded =
            sorvane_test::read_file(fixtures / ("mixed_pages." + std::string(c.recorded) + ".zpl"));
        // If the recording were empty, a filter that printed nothing would pass the comparison.
        ASSERT_FALSE(recorded.empty());
        std::vector<std::string> args = {"1", "u", "t", c.copies, c.options};
        // For standard input the file argument is left off altogether, and the bytes are passed to
        // run() instead.
        if (!c.from_stdin) args.push_back(pdf.string());
        const auto r = run(args, c.from_stdin ? pdf_bytes : std::string());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string expected;
        for (int i = 0; i < c.times; ++i) expected += recorded;
        EXPECT_EQ(r.out, expected);
    }
}

// CUPS has already passed the earlier labels on when a later page fails; the job still ends
// with its one error line and status 1, and the copy of the job is gone.
TEST_F(FilterProgram, ALaterPageFailingKeepsTheLabelsBeforeIt) {
    using sorvane_test::PdfPage;
    // Each page has its mark in a different place, so a label that is missing, repeated or out of
    // order changes the output.
    const PdfPage first{288, 432, 0, {{20, 20, 100, 100}}};
    const PdfPage second{288, 432, 0, {{50, 50, 100, 100}}};
    const PdfPage third{288, 432, 0, {{80, 80, 100, 100}}};
    const PdfPage fourth{288, 432, 0, {{10, 10, 100, 100}}};
    // The page tree names the third page by an object the file does not hold: the document
    // still counts four pages, the reader finds three, and the fourth cannot be rendered.
    std::string broken = sorvane_test::make_pdf({first, second, third, fourth});
    // This relies on make_pdf's numbering: the first "7 0 R" in the file has to be the page tree's
    // entry for the third page. If make_pdf numbers its objects differently, the wrong reference
    // is broken; the assertion notices only when the text is not there at all.
    const auto kid = broken.find("7 0 R");
    ASSERT_NE(kid, std::string::npos);
    broken.replace(kid, 5, "99 0 R");
    const auto broken_pdf = work_ / "broken.pdf";
    sorvane_test::write_file(broken_pdf, broken);
    const auto good_pdf = work_ / "good.pdf";
    // Holds the pages that can still be read from the broken document, in the same order, so its
    // output is exactly what should leave the filter before the failure.
    sorvane_test::write_file(good_pdf, sorvane_test::make_pdf({first, second, fourth}));

    const auto good = run({"1", "u", "t", "1", "", good_pdf.string()});
    ASSERT_EQ(good.status, 0) << good.err;
    ASSERT_EQ(decoded(good.out).size(), 3u);
    // Two copies expect the same output as one: the failure ends the job during the first copy,
    // and the second is never started.
    for (const char* copies : {"1", "2"}) {
        SCOPED_TRACE(std::string(copies) + " copies");
        const auto r = run({"1", "u", "t", copies, "", broken_pdf.string()});
        EXPECT_EQ(r.status, 1);
        // Three labels have gone out by now, and the message names page 4, the page count's last,
        // not the third entry that was broken.
        EXPECT_EQ(r.err, "ERROR: Poppler could not create a thumbnail for page 4.\n");
        EXPECT_EQ(r.out, good.out);
    }
}

// CUPS cancels a job with SIGTERM (a user at a terminal sends SIGINT, a closed session SIGHUP):
// the copy of the job's PDF goes, and the filter ends by that signal, as CUPS expects.
TEST_F(FilterProgram, ACancelledJobLeavesNothingBehind) {
    const auto pdf = work_ / "long.pdf";
    // Long enough that the job is still converting when the signal comes.
    sorvane_test::write_file(pdf, sorvane_test::make_pdf(std::vector<sorvane_test::PdfPage>(400, {288, 432, 0, {{20, 20, 100, 100}}})));
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        sorvane_test::RunOptions options;
        options.env["TMPDIR"] = tmp_.path().string();
        bool seen = false;
        // Assigns and returns in one step: the signal waits until the filter has put a file in its
        // temporary folder, and seen remembers that it did. Without that, a job that ended too
        // soon would pass without testing the clean-up.
        options.signal_when = [&] { return seen = !fs::is_empty(tmp_.path()); };
        options.signal = sig;
        const auto r = sorvane_test::run_program({filter_path, "1", "user", "title", "1", "", pdf.string()}, options);
        EXPECT_TRUE(seen) << "the job ended before its copy was seen";
        // A negative status means the process was ended by that signal, so SIGTERM, number 15,
        // gives -15. A filter that cleaned up and then exited normally with some status of its own
        // would fail here.
        EXPECT_EQ(r.status, -sig) << r.err;
        // Checked in each round, not only in TearDown: a file left by one signal would make the
        // next round's condition true before its own job had made a copy.
        EXPECT_TRUE(fs::is_empty(tmp_.path()));
    }
}

TEST_F(FilterProgram, HelpListsTheOptionsOnStandardOutput) {
    const auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Comparing with help_text shows that the text is printed whole, but not that it is complete.
    // The loop below does that by looking for each option's name.
    EXPECT_EQ(r.out, sorvane_filter::help_text);
    EXPECT_TRUE(r.out.starts_with("usage: sorvane-filter job-id user title copies options [file]\n"));
    for (const char* key : {"svLabel", "media", "PageSize", "media-col", "svPrinterDpi", "svThresh", "svTemp", "svSpeed",
                            "svCompression", "svDither", "svMedia", "svFit"}) {
        EXPECT_NE(r.out.find(key), std::string::npos) << key;
    }
}

// Help and version only as the one argument, answered without reading a job; any other call,
// even one starting with them, is a CUPS call and reads its job.
TEST_F(FilterProgram, HelpAndVersionAloneAnswerAndAnythingElseIsAJob) {
    struct Case { std::vector<std::string> args; int status; std::string out_first_line; std::string err; };
    // The number of arguments decides. Alone, "--version" is answered; with one more argument the
    // call is a job with too few arguments; with five it is a full job, and "--version" is merely
    // its job number or user.
    const Case cases[] = {
        {{"--help"}, 0, "usage: sorvane-filter job-id user title copies options [file]", ""},
        {{"--version"}, 0, "sorvane-filter " + std::string(sorvane_core::version), ""},
        {{"--version", "user"}, 1, "", std::string("ERROR: ") + sorvane_filter::usage + "\n"},
        {{"--version", "user", "title", "1", ""}, 1, "", "ERROR: Sorvane filter expects PDF input from CUPS.\n"},
        {{"1", "--version", "title", "1", ""}, 1, "", "ERROR: Sorvane filter expects PDF input from CUPS.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // A job on standard input that a run reading it would fail on; help and version never look.
        const auto r = run(c.args, "not a PDF");
        EXPECT_EQ(r.status, c.status);
        // Only the first line is compared, so the rest of the help text is free to change. With no
        // output, find() returns npos and substr() gives an empty string, which is what the
        // failing cases expect.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.out_first_line);
        EXPECT_EQ(r.err, c.err);
    }
}

// Defaults set on the queue (lpadmin -o, "Set Default Options") live in its PPD, which CUPS
// names in PPD; options the job carries still win.
TEST_F(FilterProgram, QueueDefaultsComeFromThePpd) {
    const auto pdf = (fixtures / "label_4x6.pdf").string();
    const std::map<std::string, std::string> made = {{"PageSize", "Label4x6"}, {"Resolution", "203dpi"},
                                                     {"svDither", "barcode"}, {"svLabel", "4x6"},
                                                     {"svMedia", "gap"}, {"svThresh", "130"}};
    // A run without a PPD. The first case must match it, so a queue left at these defaults prints
    // the same as no queue settings at all.
    const auto plain = run({"1", "u", "t", "1", "", pdf});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Gives the expected output by passing the settings as job options, without a PPD. A queue
    // default is thus held to the same bytes as the same option on the job.
    const auto with = [&](const char* options) {
        const auto r = run({"1", "u", "t", "1", options, pdf});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    struct Case { const char* name; std::map<std::string, std::string> changed; const char* job; std::string expected; };
    // The size rows change one default and leave the other at 4x6: svLabel=4x8 stands beside
    // PageSize=Label4x6, and PageSize=w162h90 beside svLabel=4x6. In both, the default that was
    // changed has to decide the size.
    const Case cases[] = {
        {"the queue as made", {}, "", plain.out},
        {"dither", {{"svDither", "photo"}}, "", with("svDither=photo")},
        {"the job's dither wins", {{"svDither", "photo"}}, "svDither=none", with("svDither=none")},
        {"threshold and media", {{"svThresh", "200"}, {"svMedia", "continuous"}}, "",
         with("svThresh=200 svMedia=continuous")},
        {"label size", {{"svLabel", "4x8"}}, "", with("svLabel=4x8")},
        {"page size", {{"PageSize", "w162h90"}}, "", with("PageSize=w162h90")},
        {"a job's size beats the queue's", {{"svLabel", "4x8"}}, "media=Custom.57x32mm", with("media=Custom.57x32mm")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one case's changes do not carry over into the next.
        auto defaults = made;
        for (const auto& [k, v] : c.changed) defaults[k] = v;
        const auto ppd = work_ / "queue.ppd";
        sorvane_test::write_file(ppd, queue_ppd(defaults));
        const auto r = run_in_queue({"1", "u", "t", "1", c.job, pdf}, ppd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.expected);
    }
    // If photo dithering left this page's output unchanged, the dither case would pass even with
    // the PPD ignored.
    EXPECT_NE(with("svDither=photo"), plain.out) << "the cases above would prove nothing";

    // No PPD, or one that cannot be read, changes nothing.
    sorvane_test::write_file(work_ / "photo.ppd", queue_ppd({{"svDither", "photo"}}));
    // A file that does not exist, a folder in place of a file, and an empty name. Each must print
    // as if PPD were not set, with no message on standard error.
    const std::map<std::string, std::string> unreadable[] = {
        {{"PPD", (work_ / "missing.ppd").string()}},
        {{"PPD", work_.path().string()}},
        {{"PPD", ""}},
    };
    for (const auto& env : unreadable) {
        SCOPED_TRACE(env.at("PPD"));
        const auto r = run({"1", "u", "t", "1", "", pdf}, {}, false, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, plain.out);
    }
}

// CUPS passes the job's page ranges to the filter that first reads the PDF; pages past the
// end are left out, and a range that leaves nothing is an error, not an empty job.
TEST_F(FilterProgram, PageRangesChooseThePages) {
    const auto pdf = (fixtures / "mixed_pages.pdf").string();
    const auto all = documents(sorvane_test::read_file(fixtures / "mixed_pages.default.zpl"));
    // The lookup below indexes this list with page numbers up to 5, so a shorter list has to stop
    // the test here.
    ASSERT_EQ(all.size(), 5u);
    struct Case { const char* options; const char* copies; std::vector<std::size_t> pages; };
    // Of two page-ranges options the later one counts, so "2-3" followed by "5" prints page 5
    // alone. The end 2147483647 is the largest 32-bit signed integer and must be cut to the page
    // count like any other end. For two copies the pages column lists both, one after the other.
    const Case cases[] = {
        {"page-ranges=1-2", "1", {1, 2}},
        {"page-ranges=2,4-", "1", {2, 4, 5}},
        {"page-ranges=5,1", "1", {1, 5}},        // printed in the document's order, as CUPS does
        {"page-ranges=-2,2-3", "1", {1, 2, 3}},  // each page once
        {"page-ranges=4-9", "1", {4, 5}},
        {"page-ranges=3-2147483647", "1", {3, 4, 5}},
        {"page-ranges=1-2", "2", {1, 2, 1, 2}},
        {"page-ranges=2-3 page-ranges=5", "1", {5}},
        {"page-ranges=abc", "1", {1, 2, 3, 4, 5}},  // not a range: every page, as with no option
        {"page-ranges=", "1", {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.options) + ", " + c.copies + " copies");
        std::vector<std::string> expected;
        // Page numbers start at 1 and the list at 0, so page 5 is all[4].
        for (const auto page : c.pages) expected.push_back(all[page - 1]);
        const auto r = run({"1", "u", "t", c.copies, c.options, pdf});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto copies = std::string(c.copies) == "2" ? 2u : 1u;
        std::string payload;
        const std::size_t per_copy = expected.size() / copies;
        for (std::size_t i = 0; i < copies; ++i) {
            // Joins each copy by itself, because the blank line belongs between the documents of
            // one copy and not between copies. With pages {1, 2, 1, 2} and two copies, per_copy is
            // 2, and the slices are entries 0 to 1 and 2 to 3.
            payload += joined({expected.begin() + std::ptrdiff_t(i * per_copy), expected.begin() + std::ptrdiff_t((i + 1) * per_copy)});
        }
        EXPECT_EQ(r.out, payload);
    }

    struct Failure { const char* options; std::string error; };
    // Both ranges can be read, unlike "abc" above, but neither holds a page: 6-9 starts past the
    // fifth page, and there is no page 0. Reading them as "every page" would print labels that
    // nobody chose.
    const Failure failures[] = {
        {"page-ranges=6-9", "ERROR: Page range 6-9 selects no page of this 5-page PDF.\n"},
        {"page-ranges=0", "ERROR: Page range 0 selects no page of this 5-page PDF.\n"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.options);
        const auto r = run({"1", "u", "t", "1", f.options, pdf});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, f.error);
        EXPECT_EQ(r.out, "");
    }
}

// Continuous and black-mark media tell the printer how to find the next label; gap media
// leaves the documents exactly as recorded.
TEST_F(FilterProgram, MediaSensingReachesEveryLabel) {
    const auto pdf = (fixtures / "mixed_pages.pdf").string();
    const std::string recorded = sorvane_test::read_file(fixtures / "mixed_pages.default.zpl");
    struct Case { const char* options; const char* line; char tracking; };
    // Words are matched without regard to case, as "Mark" shows, and "roll" means the same as
    // "continuous". An unknown word such as "web" adds no command, just like "gap", and the
    // decoder then reports 0 for the tracking.
    const Case cases[] = {
        {"svMedia=continuous", "^MNN\n", 'N'},
        {"svMedia=Mark", "^MNM\n", 'M'},
        {"svMedia=roll", "^MNN\n", 'N'},
        {"svMedia=gap", "", 0},
        {"svMedia=web", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto r = run({"1", "u", "t", "1", c.options, pdf});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected = recorded;
        if (*c.line) {
            // The media line belongs right after "^MD15\n", which is 6 characters long. After each
            // insertion the search moves on past both, so by 6 + 5 = 11 for "^MNN\n", and reaches
            // the next document.
            for (std::size_t at = 0; (at = expected.find("^MD15\n", at)) != std::string::npos; at += 6 + std::strlen(c.line)) {
                expected.insert(at + 6, c.line);
            }
        }
        EXPECT_EQ(r.out, expected);
        const auto labels = decoded(r.out);
        ASSERT_EQ(labels.size(), 5u);
        // The comparison above already fixes the bytes; this also checks that the decoder reads
        // the setting on all five labels, not just on the first.
        for (const auto& l : labels) EXPECT_EQ(l.media_tracking, c.tracking);
    }
}
