// The built sorvane-virtual-printer over TCP on 127.0.0.1: the filter's labels drawn dot for dot
// as the tests' independent ZPL reader reads them, status replies as a host parses a Zebra's,
// and broken jobs that each give one error line while the next jobs are still drawn.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "sorvane/files.hpp"
#include "sorvane/zpl.hpp"

#include "sorvane_test/barcode_reader.hpp"
#include "sorvane_test/file_text.hpp"
#include "sorvane_test/label_png.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane_test/virtual_printer.hpp"
#include "sorvane_test/zpl_decoder.hpp"
#include "virtual_printer.hpp"
#include "sorvane/version.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path fixtures = SORVANE_FIXTURES_DIR;
const std::string printer_path = SORVANE_VPRINTER_PATH;
const std::string filter_path = SORVANE_FILTER_PATH;

// A small label, and the tail of the line the printer gives for it.
const std::string good_label = "^XA^PW16^LL2^FO0,0^GFA,4,4,2,F00F8118^FS^XZ";
// Worked from the label: F00F sets 8 dots in the first row and 8118 sets 4 in the second, so 12 of
// 32 dots are black, 37.50%. At the default 203 dpi, 16 dots are 0.079 in and 2 dots 0.0099 in,
// shown as 0.08x0.01.
const std::string good_tail = " 16x2 dots 0.08x0.01 in hex 37.50% black";

// Pads to at least four digits but does not cut longer numbers: 7 gives job-0007 and 12345 gives
// job-12345. The buffer holds the longest int with its sign and the closing zero.
std::string job_name(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "job-%04d", n);
    return name;
}

bool has_line_ending(const std::vector<std::string>& lines, const std::string& tail) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(tail); });
}

// Lines of `lines` that start with `prefix`.
std::vector<std::string> starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.starts_with(prefix)) out.push_back(l);
    return out;
}

// Gives each test a fresh home folder and the helpers that run the two programs in it. The label
// folder is named here but not created, because a test checks that it stays absent when no printer
// is started.
class VirtualPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        // Created before TMPDIR names it, so a program that puts temporary files there finds the
        // folder.
        fs::create_directory(tmp_);
        setenv("HOME", home_.path().c_str(), 1);
        setenv("TMPDIR", tmp_.c_str(), 1);
    }
    std::unique_ptr<sorvane_test::VirtualPrinterProcess> start(const std::vector<std::string>& extra = {}) {
        auto printer = sorvane_test::VirtualPrinterProcess::start(printer_path, out_, extra);
        // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
        // value. Callers therefore check the pointer with ASSERT_TRUE themselves before they use
        // it.
        EXPECT_TRUE(printer) << "the virtual printer did not start";
        return printer;
    }
    std::string filter(const std::string& pdf, const std::string& options) {
        sorvane_test::RunOptions run_options;
        run_options.env["TMPDIR"] = tmp_.string();
        // The arguments follow the CUPS filter convention: job id, user, title, copies, options,
        // file. The ZPL is what the filter writes to its standard output, and a failed run is
        // reported here with the filter's error text.
        const auto run = sorvane_test::run_program({filter_path, "1", "user", "title", "1", options, pdf}, run_options);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    // Declared before tmp_ and out_, whose initialisers call home_.path(): members are built in
    // declaration order, so moving this below them would read an object not yet built.
    sorvane_test::TempDir home_{"sorvane-vprinter"};
    fs::path tmp_ = home_.path() / "tmp";
    fs::path out_ = home_.path() / "labels";
};

}  // namespace

// Takes one page through the whole chain: the filter turns the PDF into ZPL, the printer draws it,
// and the PNG is compared with a separate decoding of the same ZPL. Barcodes are then scanned from
// the drawn image, so an error shared by both decoders would still have to leave the codes
// readable.
TEST_F(VirtualPrinter, DrawsTheFiltersLabelsDotForDotInEveryEncodingAndResolution) {
    const auto barcodes = sorvane_test::expected_barcodes(fixtures, "label_4x6.pdf");
    ASSERT_EQ(barcodes.size(), 4u);
    struct Case {
        const char* compression;
        std::uint32_t dpi;
        const char* encoding;
    };
    // The option's word and the printer's word differ in one case: labels sent with
    // svCompression=plain are reported as "hex".
    const Case cases[] = {{"z64", 203, "z64"}, {"rle", 203, "rle"}, {"plain", 203, "hex"},
                          {"z64", 300, "z64"}, {"rle", 300, "rle"}, {"plain", 300, "hex"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.compression) + " at " + std::to_string(c.dpi));
        // An empty folder makes job numbers start again at 1, so each case can expect job-0001.
        fs::remove_all(out_);
        auto printer = start({"--dpi", std::to_string(c.dpi)});
        ASSERT_TRUE(printer);
        const std::string zpl = filter((fixtures / "label_4x6.pdf").string(),
                                       "svCompression=" + std::string(c.compression) +
                                           " svPrinterDpi=" + std::to_string(c.dpi));
        std::string why;
        const auto expected = sorvane_test::decode_zpl_payload(zpl, &why);
        ASSERT_EQ(expected.size(), 1u) << why;
        printer->send(zpl);
        ASSERT_TRUE(printer->wait_for_out_lines(2, 30s)) << testing::PrintToString(printer->err_lines());
        // A 4x6 inch page in dots: 4 x 203 = 812 by 6 x 203 = 1218, or 4 x 300 = 1200 by 6 x 300 =
        // 1800.
        const std::uint32_t w = c.dpi == 203 ? 812 : 1200, h = c.dpi == 203 ? 1218 : 1800;
        const fs::path file = out_ / "job-0001-label-001.png";
        const std::string line = printer->out_lines()[1];
        const std::string prefix = file.string() + " " + std::to_string(w) + "x" + std::to_string(h) +
                                   " dots 4.00x6.00 in " + c.encoding + " ";
        EXPECT_TRUE(line.starts_with(prefix)) << line;
        EXPECT_TRUE(line.ends_with("% black")) << line;

        const auto png = sorvane_test::read_label_png(file);
        ASSERT_TRUE(png);
        const auto& drawn = png->label;
        // Sizes are checked with ASSERT before the dot loop, which reads both images by the same w
        // and h and must not run past a smaller one.
        ASSERT_EQ(drawn.print_width, w);
        ASSERT_EQ(drawn.rows(), h);
        EXPECT_EQ(png->bit_depth, 1) << "not 1-bit";
        EXPECT_EQ(png->color_type, 0) << "not grey";
        EXPECT_EQ(png->dpi, c.dpi);
        const auto& label = expected[0];
        ASSERT_EQ(label.rows(), h);
        std::size_t differ = 0, black = 0;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                // A comparison adds 1 when true, so this counts the dots that differ. Black dots
                // are counted from the PNG, not from the expected label, because the total is next
                // compared with the printer's own percentage for that file.
                differ += drawn.black(x, y) != label.black(x, y);
                black += drawn.black(x, y);
            }
        EXPECT_EQ(differ, 0u);
        char share[32];
        std::snprintf(share, sizeof share, "%.2f%% black", 100.0 * double(black) / (double(w) * h));
        // The prefix and the ending were checked on their own first so that a failure shows which
        // part is off; this compares the whole line, with the share recomputed from the PNG's
        // dots.
        EXPECT_EQ(line, prefix + share);
        sorvane_test::TempDir work;
        EXPECT_EQ(sorvane_test::scan_label(drawn, w, work.path()), barcodes);
        EXPECT_TRUE(printer->err_lines().empty()) << testing::PrintToString(printer->err_lines());
        EXPECT_EQ(printer->stop(), 0);
    }
    // Also shows that the runs above cleaned up: the filter was given this folder as TMPDIR, so a
    // leftover temporary file would be found here.
    EXPECT_TRUE(fs::is_empty(tmp_));
}

// Only --state is given here, without a state file. The test expects the label to be drawn in all
// five states, straight after the "Listening on" line and with no line about waiting; the test
// after this one covers waiting with a state file.
TEST_F(VirtualPrinter, AnswersHostStatusQueriesAsAZebraInEachState) {
    struct Case {
        const char* state;
        const char* paper_out;
        const char* paused;
        const char* head_up;
        const char* ribbon_out;
        const char* errors;
    };
    // The errors column is a flag followed by two groups of eight hex digits, where paper out is
    // 1, ribbon out is 2 and head open is 4. Paused shows up in the ~HS field but is not an error,
    // so its flag stays 0.
    const Case cases[] = {{"ready", "0", "0", "0", "0", "0 00000000 00000000"},
                          {"paper-out", "1", "0", "0", "0", "1 00000000 00000001"},
                          {"head-open", "0", "0", "1", "0", "1 00000000 00000004"},
                          {"paused", "0", "1", "0", "0", "0 00000000 00000000"},
                          {"ribbon-out", "0", "0", "0", "1", "1 00000000 00000002"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        auto printer = start({"--state", c.state});
        ASSERT_TRUE(printer);
        // ~HS: three <STX>...<ETX><CR><LF> strings of 12, 11 and 2 comma-separated fields.
        const std::string hs = printer->send("~HS", false, 82);
        std::vector<std::vector<std::string>> strings;
        std::size_t at = 0;
        // Cuts the reply into its framed strings. Each pass needs a start byte at `at`, takes the
        // text up to the end mark and moves on by the mark's three bytes (ETX, CR, LF). A stray
        // byte between strings fails the first check of the next pass.
        while (at < hs.size()) {
            ASSERT_EQ(hs[at], '\x02') << hs;
            const auto end = hs.find("\x03\r\n", at);
            ASSERT_NE(end, std::string::npos) << hs;
            std::vector<std::string> fields;
            std::istringstream in(hs.substr(at + 1, end - at - 1));
            for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
            strings.push_back(fields);
            at = end + 3;
        }
        ASSERT_EQ(strings.size(), 3u);
        ASSERT_EQ(strings[0].size(), 12u);
        ASSERT_EQ(strings[1].size(), 11u);
        ASSERT_EQ(strings[2].size(), 2u);
        EXPECT_EQ(strings[0][1], c.paper_out);
        EXPECT_EQ(strings[0][2], c.paused);
        // 6 inches at the default 203 dpi is 1218 dots.
        EXPECT_EQ(strings[0][3], "1218");  // label length in dots: 6 inches until a label says otherwise
        EXPECT_EQ(strings[1][2], c.head_up);
        EXPECT_EQ(strings[1][3], c.ribbon_out);

        // ~HQES, also inside a label on a connection that goes on printing.
        const std::string label = "^XA^PW8^LL2^FO0,0^GFA,2,2,1,FF00^FS^XZ";
        const std::string expected_hq = std::string("\x02\r\nPRINTER STATUS\r\n   ERRORS:         ") + c.errors +
                                        "\r\n   WARNINGS:       0 00000000 00000000\r\n\x03\r\n";
        // substr(3) drops the label's own ^XA, so the query lands just after the opening ^XA and
        // the rest of the label follows it. This is the second connection of the case, after the
        // ~HS one, hence job-0002 below.
        EXPECT_EQ(printer->send("^XA~HQES" + label.substr(3), false, expected_hq.size()), expected_hq);
        ASSERT_TRUE(printer->wait_for_out_lines(2, 10s));
        EXPECT_EQ(printer->out_lines()[1], (out_ / "job-0002-label-001.png").string() +
                                               " 8x2 dots 0.04x0.01 in hex 50.00% black");
        // The label's length is what ~HS reports next.
        EXPECT_NE(printer->send("~HS", false, 82).find(",0002,"), std::string::npos);
        EXPECT_EQ(printer->stop(), 0);
        // The next case starts a new printer, which goes on from the highest number it finds here;
        // without this it would not give its label job-0002.
        fs::remove_all(out_);
    }
}

TEST_F(VirtualPrinter, OutOfTheReadyStateLabelsWaitAndAreDrawnOnceItIsReady) {
    const fs::path state_file = home_.path() / "state";
    // The stream is a temporary, so the file is truncated, written and closed by the end of the
    // statement, and the printer's next read can see the new word.
    const auto set_state = [&](const char* word) { std::ofstream(state_file) << word << "\n"; };
    const auto error_status = [](const char* errors) {
        return std::string("\x02\r\nPRINTER STATUS\r\n   ERRORS:         ") + errors +
               "\r\n   WARNINGS:       0 00000000 00000000\r\n\x03\r\n";
    };
    // Written before the start, so that the first query already gets its state from the file. The
    // --state word given below is head-open, a different one, which makes it visible which of the
    // two was used.
    set_state("paper-out");
    // --state holds only while the file says nothing.
    auto printer = start({"--state", "head-open", "--state-file", state_file.string()});
    ASSERT_TRUE(printer);
    const std::string paper_out = error_status("1 00000000 00000001");
    EXPECT_EQ(printer->send("~HQES", false, paper_out.size()), paper_out);

    // A query behind a waiting label is answered at once, as a printer answers ~ commands.
    EXPECT_EQ(printer->send("^XA^PW8^LL2^FO0,0^GFA,2,2,1,FF00^FS^XZ~HQES", false, paper_out.size()), paper_out);
    ASSERT_TRUE(printer->wait_for_out_line(
        "job-0002-label-001 waits: the printer is paper-out; it is drawn once the printer is ready.", 10s));
    EXPECT_FALSE(fs::exists(out_ / "job-0002-label-001.png"));

    // Nothing more is sent to the printer here: the change in the file alone must release the
    // waiting label.
    set_state("ready");
    ASSERT_TRUE(printer->wait_for_out_line(
        (out_ / "job-0002-label-001.png").string() + " 8x2 dots 0.04x0.01 in hex 50.00% black", 10s));
    const std::string ready = error_status("0 00000000 00000000");
    EXPECT_EQ(printer->send("~HQES", false, ready.size()), ready);

    // A word that is no state counts as no word, so the answer falls back to --state head-open,
    // error bit 4, and not to the last good state, ready.
    set_state("no such state");
    const std::string head_open = error_status("1 00000000 00000004");
    EXPECT_EQ(printer->send("~HQES", false, head_open.size()), head_open);
    EXPECT_EQ(printer->stop(), 0);
    EXPECT_EQ(printer->err_lines(), std::vector<std::string>{});
}

// Alternates a bad job and a good one, each on its own connection, so the case at index i gets
// jobs 2i+1 and 2i+2. The garbage case is at index 5 and is therefore job 11, the number used
// after the loop.
TEST_F(VirtualPrinter, EveryBadJobGivesOneErrorLineAndTheNextJobsAreStillDrawn) {
    auto printer = start();
    ASSERT_TRUE(printer);
    const std::string good = "^XA^PW16^LL2^FO0,0^GFA,4,4,2,F00F8118^FS^XZ";
    std::string noise;
    // Repeatable noise: the product wraps in unsigned arithmetic and the cast keeps eight bits of
    // the shifted value, so each run sends the same 4096 bytes.
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 2654435761u) >> 13);
    struct Case {
        const char* name;
        std::string bytes;
        bool cut;
        std::string error;  // the whole line, after "ERROR: job-NNNN"
    };
    // The numbers in the messages follow from the bytes sent. The cut label is 25 characters long,
    // F00F is 2 of the 4 bytes announced, and 4 bytes do not divide into rows of 3. Between the
    // two good labels stand 9 bytes, but the two newlines are not counted, which leaves the 7 of
    // GARBAGE. The noise has no fixed text, so only the presence of an error line for its job is
    // checked.
    const Case cases[] = {
        {"cut inside a label", "^XA^PW16^LL2^GFA,4,4,2,F0", true,
         "-label-001: the connection ended inside the label (no ^XZ after 25 bytes); it is not drawn."},
        {"CRC fault", "^XA^PW8^LL1^GFA,1,1,1,:Z64:eJz7DwABAQEA:0000^XZ", false,
         "-label-001: Graphic field CRC 0000 does not match its data (3089)."},
        {"short data", "^XA^PW16^LL2^GFA,4,4,2,F00F^XZ", false,
         "-label-001: Graphic field data is short: 2 of 4 bytes."},
        {"counts disagree", "^XA^PW16^LL2^GFA,4,4,3,F00F8118^XZ", false,
         "-label-001: Graphic field counts disagree: the field's 4 bytes are not whole rows of 3."},
        {"huge ^PW", "^XA^PW2000000000^LL10^XZ", false,
         "-label-001: Label too large: 2000000000 x 10 dots (at most 32000 a side and 100000000 in all)."},
        {"garbage between labels", good + "\nGARBAGE\n" + good, false, ": 7 bytes outside ^XA...^XZ were ignored."},
        {"binary noise", noise, false, ""},
    };
    // Every connection is a job, numbered as it is accepted; each bad job is followed by a good
    // one on its own connection, which is drawn.
    int job = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        printer->send(c.bytes, c.cut);
        const std::string bad_job = job_name(++job);
        // Waits for a first error line that names this job. Lines of other jobs do not satisfy it,
        // since jobs run on threads of their own and their lines may mix.
        const auto says_bad_job = [&](const auto&, const auto& err) {
            return std::any_of(err.begin(), err.end(), [&](const std::string& l) { return l.starts_with("ERROR: " + bad_job); });
        };
        ASSERT_TRUE(printer->wait_until(says_bad_job, 10s)) << testing::PrintToString(printer->err_lines());
        if (!c.error.empty()) {
            std::vector<std::string> lines;
            for (const auto& l : printer->err_lines())
                if (l.starts_with("ERROR: " + bad_job)) lines.push_back(l);
            // Compares a list and not just one text, so a second error line for the same job fails
            // too.
            EXPECT_EQ(lines, std::vector<std::string>{"ERROR: " + bad_job + c.error});
        }
        printer->send(good);
        EXPECT_TRUE(printer->wait_for_out_line(
            (out_ / (job_name(++job) + "-label-001.png")).string() + " 16x2 dots 0.08x0.01 in hex 37.50% black", 10s));
    }
    // The garbage job's two labels were drawn too (its second after the line about the garbage,
    // on that job's own thread: waited for), and nothing but the PNGs is left in the folder.
    EXPECT_TRUE(printer->wait_for_out_line(
        (out_ / "job-0011-label-002.png").string() + " 16x2 dots 0.08x0.01 in hex 37.50% black", 10s));
    EXPECT_TRUE(fs::exists(out_ / "job-0011-label-002.png"));
    std::size_t pngs = 0;
    for (const auto& entry : fs::directory_iterator(out_)) pngs += entry.path().extension() == ".png";
    // One PNG for each output line after "Listening on".
    EXPECT_EQ(pngs, printer->out_lines().size() - 1);
    EXPECT_EQ(printer->stop(), 0);
}

// Four clients ask for 1, 2, 3 and 4 copies through ^PQ. Their text and barcode commands are not
// drawn but named at the end of each line.
TEST_F(VirtualPrinter, TakesSeveralConnectionsAtOnceAndDrawsEveryCopy) {
    auto printer = start();
    ASSERT_TRUE(printer);
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&, i] {
            // The loop number is captured by value because the loop changes it while the threads
            // run. Even numbers send 0F, half black, and odd ones FF, all black.
            printer->send("^XA^PW8^LL1^FO0,0^GFA,1,1,1," + std::string(i % 2 ? "FF" : "0F") + "^FS^PQ" +
                          std::to_string(i + 1) + "^A0N,20^FDx^FS^BCN^FD1^FS^XZ");
        });
    for (auto& s : senders) s.join();
    // The "Listening on" line and 1 + 2 + 3 + 4 = 10 copies.
    ASSERT_TRUE(printer->wait_for_out_lines(1 + 1 + 2 + 3 + 4, 20s));
    std::multiset<std::string> tails;
    const auto lines = printer->out_lines();
    // Drops the file path by cutting at the first space, so the path of the folder must not
    // contain one. What is left is the same for all copies of a label, which is why they are
    // counted in a multiset.
    for (std::size_t i = 1; i < lines.size(); ++i) tails.insert(lines[i].substr(lines[i].find(' ')));
    // Senders 0 and 2 are the half black ones, with 1 and 3 copies; senders 1 and 3 are all black,
    // with 2 and 4.
    EXPECT_EQ(tails.count(" 8x1 dots 0.04x0.00 in hex 50.00% black (not drawn: ^A0, ^BC)"), 1u + 3u);
    EXPECT_EQ(tails.count(" 8x1 dots 0.04x0.00 in hex 100.00% black (not drawn: ^A0, ^BC)"), 2u + 4u);
    // The clients connect in no fixed order, so it is unknown which job number got which count.
    // What can be checked is that each of the jobs 1 to 4 left at least one file.
    for (int job = 1; job <= 4; ++job) {
        std::size_t labels = 0;
        char name[32];
        for (int n = 1; n <= 4; ++n) {
            std::snprintf(name, sizeof name, "job-%04d-label-%03d.png", job, n);
            labels += fs::exists(out_ / name);
        }
        EXPECT_GE(labels, 1u);
    }
    EXPECT_TRUE(printer->err_lines().empty());
    EXPECT_EQ(printer->stop(), 0);
}

// Arguments that cannot be used end with status 2, and a port that cannot be listened on ends with
// status 1. In the argument cases standard output must stay empty, so all of the message is on the
// error stream.
TEST_F(VirtualPrinter, RefusesBadArgumentsAndABusyPort) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"--bogus"}, 2, "ERROR: Unknown argument: --bogus\n"},
        {{"--listen"}, 2, "ERROR: --listen needs a value.\n"},
        {{"--listen", "localhost"}, 2, "ERROR: --listen takes an IPv4 address and a port, such as 127.0.0.1:9100.\n"},
        {{"--listen", "127.0.0.1:70000"}, 2, "ERROR: --listen takes an IPv4 address and a port, such as 127.0.0.1:9100.\n"},
        {{"--state", "on-fire"}, 2, "ERROR: --state is one of ready, paper-out, head-open, paused, ribbon-out.\n"},
        {{"--dpi", "250"}, 2, "ERROR: --dpi is 203, 300 or 600.\n"},
        {{"--idle-timeout", "0"}, 2, "ERROR: --idle-timeout is a whole number of seconds from 1 to 86400.\n"},
        {{"--idle-timeout", "86401"}, 2, "ERROR: --idle-timeout is a whole number of seconds from 1 to 86400.\n"},
        {{"--idle-timeout", "1.5"}, 2, "ERROR: --idle-timeout is a whole number of seconds from 1 to 86400.\n"},
        {{"--idle-timeout"}, 2, "ERROR: --idle-timeout needs a value.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv = {printer_path};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = sorvane_test::run_program(argv);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
    const auto help = sorvane_test::run_program({printer_path, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, sorvane_virtual_printer::help_text);

    auto printer = start();
    ASSERT_TRUE(printer);
    // Takes the port that the running printer really bound, so the second one is certain to
    // collide with it.
    const std::string taken = "127.0.0.1:" + std::to_string(printer->port());
    const auto busy = sorvane_test::run_program({printer_path, "--listen", taken, "--out", out_.string()});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "ERROR: Cannot listen on " + taken + ": Address already in use.\n");
}

// Help and version answer and end: nothing listens (no "Listening on" line, the out folder is
// never made), whatever other options come with them.
TEST_F(VirtualPrinter, HelpAndVersionStartNoPrinter) {
    // Each case runs the program to its end and compares just the first line of its output. The
    // last two put --version after and before the other options, to show that their order does not
    // matter.
    struct Case { std::vector<std::string> args; std::string first_line; };
    const std::string usage =
        "usage: sorvane-virtual-printer [--listen ADDR:PORT] [--out DIR] [--state STATE] [--dpi DPI]";
    const std::string version = "sorvane-virtual-printer " + std::string(sorvane_core::version);
    const Case cases[] = {
        {{"--help"}, usage},
        {{"-h"}, usage},
        {{"--version"}, version},
        {{"--listen", "127.0.0.1:0", "--out", out_.string(), "--version"}, version},
        {{"--version", "--listen", "127.0.0.1:0", "--out", out_.string()}, version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv = {printer_path};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = sorvane_test::run_program(argv);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), c.first_line);
        EXPECT_EQ(run.out.find("Listening"), std::string::npos);
        EXPECT_FALSE(fs::exists(out_));
    }
}

// The 40 waiting connections are opened one after another and take jobs 1 to 40, so the job sent
// after them is 41. A second thread keeps the slow ones going and notes when each connection is
// closed, while the test's own thread sends the good label.
TEST_F(VirtualPrinter, IdleAndTricklingConnectionsNeitherHoldUpAJobNorStayOpen) {
    auto printer = start({"--idle-timeout", "5"});
    ASSERT_TRUE(printer);
    // Twenty connections that send nothing and twenty that send a label one byte a second, so
    // slowly that none finishes it before the timeout.
    std::vector<sorvane_core::UniqueFd> connections;
    for (int i = 0; i < 40; ++i) {
        connections.emplace_back(printer->connect());
        ASSERT_TRUE(connections.back());
    }
    const auto trickles = [](std::size_t i) { return i % 2 == 1; };
    // The label has 30 bytes, so at one byte a second it takes about half a minute, well past the
    // timeout of 5 seconds.
    const std::string slow = "^XA^PW8^LL1^GFA,1,1,1,F0^FS^XZ";
    // Written by the watching thread alone until it is joined, and read by the test after that. A
    // vector<bool> packs its flags into shared words, so even using different elements from two
    // threads would need a lock.
    std::vector<bool> closed(connections.size(), false);
    std::thread watch([&] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        auto next_byte = std::chrono::steady_clock::now();
        std::size_t sent = 0;
        while (std::count(closed.begin(), closed.end(), true) < static_cast<std::ptrdiff_t>(closed.size()) &&
               std::chrono::steady_clock::now() < deadline) {
            if (std::chrono::steady_clock::now() >= next_byte) {
                // MSG_NOSIGNAL turns a send on a connection the printer has just closed into an
                // error result; without it SIGPIPE would end the whole test program.
                for (std::size_t i = 0; i < connections.size(); ++i)
                    if (trickles(i) && !closed[i]) (void)::send(connections[i].get(), &slow[sent % slow.size()], 1, MSG_NOSIGNAL);
                ++sent;
                next_byte += 1s;
            }
            // Rebuilt on each pass from the connections still open, since a closed one would stay
            // readable and make poll return at once. `which` leads from a place in this list back
            // to the connection's own index.
            std::vector<pollfd> fds;
            std::vector<std::size_t> which;
            for (std::size_t i = 0; i < connections.size(); ++i)
                if (!closed[i]) {
                    fds.push_back({connections[i].get(), POLLIN, 0});
                    which.push_back(i);
                }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_byte - std::chrono::steady_clock::now());
            // Sleeps until the next byte is due. The wait is held at zero or above because poll
            // takes a negative time as "for ever", and next_byte may already have passed.
            if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait.count(), 0))) <= 0) continue;
            for (std::size_t k = 0; k < fds.size(); ++k) {
                char byte = 0;
                // The printer sends nothing on these: anything readable is their end.
                if (fds[k].revents && ::recv(fds[k].fd, &byte, 1, MSG_DONTWAIT) <= 0) closed[which[k]] = true;
            }
        }
    });
    // A job sent after them is taken and drawn at once, before any of them times out.
    printer->send(good_label);
    std::size_t errors_when_drawn = 0;
    EXPECT_TRUE(printer->wait_until(
        [&](const auto& out, const auto& err) {
            // Notes how many error lines there were at the moment the drawn label was seen.
            // Reading the count after the wait could include timeouts that came in between.
            errors_when_drawn = err.size();
            return has_line_ending(out, good_tail);
        },
        6s))
        << testing::PrintToString(printer->err_lines());
    EXPECT_EQ(errors_when_drawn, 0u);
    EXPECT_EQ(printer->out_lines().back(), (out_ / "job-0041-label-001.png").string() + good_tail);
    // Between the start of the thread and this join the checks are EXPECTs. A failing ASSERT would
    // return from the test and destroy a running thread, which ends the program.
    watch.join();
    // Each was closed when its timeout came, the trickling ones although they kept sending.
    EXPECT_EQ(std::count(closed.begin(), closed.end(), true), 40);
    // Each connection's lines are written before it is closed, but read here by another thread:
    // all 60 (40 timeouts, 20 unfinished labels) are waited for.
    EXPECT_TRUE(printer->wait_until([](const auto&, const auto& err) { return err.size() >= 60; }, 10s));
    const auto err = printer->err_lines();
    std::set<std::string> idle_lines, unfinished;
    // Sorts by content: the lines about a label carry "-label-" in their name, the timeout lines
    // name the job alone. A trickling connection gives one of each, a silent one just the timeout
    // line: 40 + 20.
    for (const auto& line : err) (line.find("-label-") == std::string::npos ? idle_lines : unfinished).insert(line);
    std::set<std::string> expected_idle;
    for (int job = 1; job <= 40; ++job)
        expected_idle.insert("ERROR: " + job_name(job) +
                             ": in 5 seconds no label was finished and less than 64 KiB came; the connection is closed.");
    EXPECT_EQ(idle_lines, expected_idle);
    // The trickling ones were inside their label: it is not drawn.
    EXPECT_EQ(unfinished.size(), 20u);
    // How many bytes had arrived by the timeout depends on timing, so the number in the middle of
    // the line is left open.
    for (const auto& line : unfinished) {
        EXPECT_TRUE(line.find("-label-001: the connection ended inside the label (no ^XZ after ") != std::string::npos &&
                    line.ends_with(" bytes); it is not drawn."))
            << line;
    }
    EXPECT_EQ(printer->stop(), 0);
}

namespace {

// A client that sends status queries as fast as it can and never reads a reply.
class Greedy {
public:
    explicit Greedy(const sorvane_test::VirtualPrinterProcess& printer) : fd_(printer.connect()) {
        // Set once the connection stands. A full socket buffer then gives EAGAIN at once, which
        // fill() needs to tell a stuck printer from a slow one; a blocking send would hang the
        // test.
        if (fd_) ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
    }
    bool ok() const { return static_cast<bool>(fd_); }
    // Sends queries until the printer has read nothing for a second (it is stuck on its
    // replies) or has closed the connection; true for the first.
    bool fill() {
        std::string queries;
        // 4096 queries of 3 bytes, 12288 bytes for each send. A send that takes only part of them
        // is not resumed: the next one starts again at the first query.
        for (int i = 0; i < 4096; ++i) queries += "~HS";
        for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
            if (::send(fd_.get(), queries.data(), queries.size(), MSG_NOSIGNAL) >= 0) continue;
            // EAGAIN means that the buffers are full, which is what this works towards. Another
            // error means the connection is gone.
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            pollfd pfd{fd_.get(), POLLOUT, 0};
            const int ready = ::poll(&pfd, 1, 1000);
            // A whole second without room to write: the printer has stopped reading because its
            // own replies find no room.
            if (ready == 0) return true;
            if (pfd.revents & (POLLERR | POLLHUP)) return false;
        }
        return false;
    }
    // Goes on sending until the printer closes the connection; true when it did.
    bool sends_until_closed(std::chrono::seconds timeout) {
        // One query at a time is enough here, as fill() has already filled the buffers. A full
        // buffer is expected and ignored; the end shows as another send error, or as POLLERR or
        // POLLHUP, which poll reports without being asked for them.
        const std::string query = "~HS";
        for (const auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
            const ssize_t n = ::send(fd_.get(), query.data(), query.size(), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
            pollfd pfd{fd_.get(), POLLOUT, 0};
            ::poll(&pfd, 1, 200);
            if (pfd.revents & (POLLERR | POLLHUP)) return true;
        }
        return false;
    }

private:
    sorvane_core::UniqueFd fd_;
};

// The error lines but those for the part of a query the connection ended in (a greedy client's
// last send may stop inside one).
std::vector<std::string> without_cut_queries(const std::vector<std::string>& err) {
    // A query has 3 bytes, so the piece left of a cut one is 1 or 2 bytes long. Just those two
    // counts are dropped; a line about 3 or more stray bytes stays in and fails the test.
    std::vector<std::string> out;
    for (const auto& line : err)
        if (!(line.ends_with(": 1 bytes outside ^XA...^XZ were ignored.") ||
              line.ends_with(": 2 bytes outside ^XA...^XZ were ignored.")))
            out.push_back(line);
    return out;
}

}  // namespace

TEST_F(VirtualPrinter, ClientsThatNeverReadTheirRepliesHoldUpNoJobAndNoStop) {
    // A timeout far beyond the test: the greedy clients stay stuck until the stop.
    auto printer = start({"--idle-timeout", "3600"});
    ASSERT_TRUE(printer);
    std::vector<std::unique_ptr<Greedy>> greedy;
    // Each client is filled until it is stuck before the next one connects, so all eight are held
    // up together when the good label comes as job 9.
    for (int i = 0; i < 8; ++i) {
        greedy.push_back(std::make_unique<Greedy>(*printer));
        ASSERT_TRUE(greedy.back()->ok());
        EXPECT_TRUE(greedy.back()->fill()) << "the printer closed connection " << i;
    }
    printer->send(good_label);
    EXPECT_TRUE(printer->wait_for_out_line((out_ / "job-0009-label-001.png").string() + good_tail, 10s))
        << testing::PrintToString(printer->err_lines());
    // A stop does not wait for the replies nobody reads.
    EXPECT_EQ(printer->stop(20s), 0);
    EXPECT_EQ(without_cut_queries(printer->err_lines()), std::vector<std::string>{});
}

TEST_F(VirtualPrinter, AClientThatLeavesAReplyUnreadIsClosedWhenTheTimeoutComes) {
    // Must be longer than the one second fill() waits, or the printer could close the connection
    // before fill() has seen that it is stuck and returned true.
    auto printer = start({"--idle-timeout", "2"});
    ASSERT_TRUE(printer);
    Greedy greedy(*printer);
    ASSERT_TRUE(greedy.ok());
    EXPECT_TRUE(greedy.fill());
    EXPECT_TRUE(greedy.sends_until_closed(30s));
    // The printer's word for it reaches the test a moment after the connection closes.
    EXPECT_TRUE(printer->wait_until(
        [](const auto&, const auto& err) { return !without_cut_queries(err).empty(); }, 10s));
    EXPECT_EQ(without_cut_queries(printer->err_lines()),
              std::vector<std::string>{
                  "ERROR: job-0001: the client left a status reply unread for 2 seconds; the connection is closed."});
    printer->send(good_label);
    EXPECT_TRUE(printer->wait_for_out_line((out_ / "job-0002-label-001.png").string() + good_tail, 10s));
    EXPECT_EQ(printer->stop(20s), 0);
}

// Sends the large jobs at the same time and accepts either outcome for each one, since which of
// them find memory depends on timing. What is fixed is that each ends in exactly one line and that
// at least one fails where the cap applies.
TEST_F(VirtualPrinter, AJobThatRunsOutOfMemoryFailsAloneAndThePrinterGoesOn) {
    // Labels of 12 MB of dots sent as :B64: (16 MB), several at once, under a cap that holds a
    // few of them: the jobs that find no memory each give one error line, the others are
    // drawn, and the printer takes the next job.
    const sorvane_test::ScopedEnv cap("SORVANE_MEMORY_LIMIT_MB", "200");
    auto printer = start();
    ASSERT_TRUE(printer);
    // Base64 turns 4 characters into 3 bytes and 'A' stands for six zero bits, so this is
    // 12,000,000 zero bytes: 12000 rows of 1000 bytes, or 8000 dots, with none black. The checksum
    // below is taken over the base64 text, not over the bytes it stands for.
    const std::string data(16'000'000, 'A');
    char crc[5];
    std::snprintf(crc, sizeof crc, "%04X", sorvane_zpl::crc16_xmodem(data));
    const std::string big = "^XA^PW8000^LL12000^FO0,0^GFA,12000000,12000000,1000,:B64:" + data + ":" + crc + "^FS^XZ";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int jobs = 2;  // no cap there (see below), and each drawing is slow
#else
    constexpr int jobs = 6;
#endif
    std::vector<std::thread> senders;
    for (int i = 0; i < jobs; ++i) senders.emplace_back([&] { printer->send(big); });
    for (auto& s : senders) s.join();
    // Counts the lines that end a job, drawn or failed. It returns 0 while the job is still
    // running; once all have ended, each must have exactly 1, so a job that was both drawn and
    // reported as failed is caught.
    const auto ended = [&](const std::vector<std::string>& out, const std::vector<std::string>& err, int job) {
        const std::string name = job_name(job);
        return starting_with(out, (out_ / name).string()).size() + starting_with(err, "ERROR: " + name).size();
    };
    ASSERT_TRUE(printer->wait_until(
        [&](const auto& out, const auto& err) {
            for (int job = 1; job <= jobs; ++job)
                if (ended(out, err, job) == 0) return false;
            return true;
        },
        120s))
        << testing::PrintToString(printer->err_lines());
    const auto out = printer->out_lines();
    const auto err = printer->err_lines();
    std::size_t out_of_memory = 0;
    for (int job = 1; job <= jobs; ++job) {
        SCOPED_TRACE(job_name(job));
        EXPECT_EQ(ended(out, err, job), 1u);
        for (const auto& line : starting_with(out, (out_ / job_name(job)).string()))
            EXPECT_EQ(line, (out_ / (job_name(job) + "-label-001.png")).string() +
                                " 8000x12000 dots 39.41x59.11 in b64 0.00% black");
        for (const auto& line : starting_with(err, "ERROR: " + job_name(job))) {
            // Memory can run out at two points, with a line for each: one names the job and says
            // the rest is not read, the other names the label.
            EXPECT_TRUE(line == "ERROR: " + job_name(job) + ": Out of memory; the rest of the job is not read." ||
                        line == "ERROR: " + job_name(job) + "-label-001: Out of memory.")
                << line;
            ++out_of_memory;
        }
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizers' shadow memory leaves no room for a cap: there every label is drawn.)
    EXPECT_GE(out_of_memory, 1u) << "the cap never bit: the test shows nothing";
#endif
    // Sent when the large jobs have ended, so it shows that a failed job leaves the printer able
    // to draw under the same cap.
    printer->send(good_label);
    EXPECT_TRUE(printer->wait_for_out_line((out_ / job_name(jobs + 1)).string() + "-label-001.png" + good_tail, 30s))
        << testing::PrintToString(printer->err_lines());
    EXPECT_EQ(printer->stop(), 0);
}

// Plants a link under the very name the first label would take, and checks that the label goes to
// another name while the link and what it points to stay as they were.
TEST_F(VirtualPrinter, NeverWritesThroughALinkInItsFolder) {
    const fs::path outside = home_.path() / "outside.png";
    const fs::path dangling = home_.path() / "planted.png";
    struct Case {
        const char* name;
        fs::path target;
        bool before_start;  // planted before the printer starts, or while it runs
        std::string first;  // the file its job is drawn into
    };
    // When the link is planted decides the name. One there at the start counts as a label file of
    // job 1, so the first job is number 2. One planted later leaves the job at number 1, but its
    // first label name is taken, so the label becomes 002.
    const Case cases[] = {
        {"a link out of the folder, planted while it runs", outside, false, "job-0001-label-002.png"},
        {"a dangling link, planted while it runs", dangling, false, "job-0001-label-002.png"},
        {"a link out of the folder, there before it starts", outside, true, "job-0002-label-001.png"},
        {"a dangling link, there before it starts", dangling, true, "job-0002-label-001.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out_);
        fs::create_directories(out_);
        // Written anew for each case, so that a change made in one case cannot carry over into the
        // next.
        std::ofstream(outside, std::ios::binary) << "not a label";
        const fs::path link = out_ / "job-0001-label-001.png";
        if (c.before_start) fs::create_symlink(c.target, link);
        auto printer = start();
        ASSERT_TRUE(printer);
        if (!c.before_start) fs::create_symlink(c.target, link);
        printer->send(good_label);
        ASSERT_TRUE(printer->wait_for_out_lines(2, 10s)) << testing::PrintToString(printer->err_lines());
        EXPECT_EQ(printer->out_lines()[1], (out_ / c.first).string() + good_tail);
        EXPECT_EQ(printer->stop(), 0);
        EXPECT_TRUE(printer->err_lines().empty()) << testing::PrintToString(printer->err_lines());
        // symlink_status looks at the entry itself without following it, so a link that leads to a
        // regular file would fail here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out_ / c.first)));
        EXPECT_TRUE(sorvane_test::read_label_png(out_ / c.first));
        EXPECT_EQ(fs::read_symlink(link), c.target);
        EXPECT_EQ(sorvane_test::read_file(outside), "not a label");
        // The dangling link's target must still be missing: opening the link to write would have
        // created it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dangling)));
    }
    fs::remove(outside);
}

TEST_F(VirtualPrinter, NumbersJobsOnFromTheHighestInItsFolder) {
    struct Case {
        const char* name;
        std::vector<std::string> present;
        std::string first;
    };
    // The highest number counts, whatever the order of the files or the padding: 41, 7 and 9 give
    // 42. In the last case each name misses the pattern in one way, such as an ending after .png,
    // a leading dot, other text in front or a missing number, so numbering starts at 1.
    const Case cases[] = {
        {"an empty folder", {}, "job-0001-label-001.png"},
        {"label files of earlier runs", {"job-0041-label-003.png", "job-0007-label-001.png", "job-9-label-1.png"},
         "job-0042-label-001.png"},
        {"past four digits", {"job-12345-label-001.png"}, "job-12346-label-001.png"},
        {"names that are no label files",
         {"job-0099.png", "job-0100-label-001.png.part", ".job-0200-label-001.png.Ab12Cd", "my-job-0300-label-001.png",
          "job-0400-label-.png", "job--label-001.png"},
         "job-0001-label-001.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out_);
        fs::create_directories(out_);
        // Each file holds its own name as its text, so the check after the stop finds one that was
        // overwritten or mixed up with another.
        for (const auto& name : c.present) std::ofstream(out_ / name) << name;
        auto printer = start();
        ASSERT_TRUE(printer);
        printer->send(good_label);
        ASSERT_TRUE(printer->wait_for_out_lines(2, 10s)) << testing::PrintToString(printer->err_lines());
        EXPECT_EQ(printer->out_lines()[1], (out_ / c.first).string() + good_tail);
        EXPECT_EQ(printer->stop(), 0);
        for (const auto& name : c.present) EXPECT_EQ(sorvane_test::read_file(out_ / name), name);
    }
    // A second run in the same folder: the first run's label stays as it was.
    fs::remove_all(out_);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto printer = start();
        ASSERT_TRUE(printer);
        // The two runs send labels of different widths, 16 and 8 dots, so the width of job 1's
        // file afterwards tells whether the second run wrote over it.
        printer->send(run == 1 ? good_label : "^XA^PW8^LL1^FO0,0^GFA,1,1,1,FF^FS^XZ");
        ASSERT_TRUE(printer->wait_for_out_lines(2, 10s));
        EXPECT_TRUE(printer->out_lines()[1].starts_with((out_ / (job_name(run) + "-label-001.png")).string() + " "))
            << printer->out_lines()[1];
        EXPECT_EQ(printer->stop(), 0);
    }
    const auto first = sorvane_test::read_label_png(out_ / "job-0001-label-001.png");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->label.print_width, 16u);
}
