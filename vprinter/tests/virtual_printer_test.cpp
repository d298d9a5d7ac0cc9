// The built sorvane-virtual-printer over TCP on 127.0.0.1: the filter's labels drawn dot for dot
// as the tests' independent ZPL reader reads them, status replies as a host parses a Zebra's,
// and broken jobs that each give one error line while the next jobs are still drawn.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "sorvane_test/barcode_reader.hpp"
#include "sorvane_test/label_png.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane_test/virtual_printer.hpp"
#include "sorvane_test/zpl_decoder.hpp"
#include "virtual_printer.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path fixtures = SORVANE_FIXTURES_DIR;
const std::string printer_path = SORVANE_VPRINTER_PATH;
const std::string filter_path = SORVANE_FILTER_PATH;

class VirtualPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        fs::create_directory(tmp_);
        setenv("HOME", home_.path().c_str(), 1);
        setenv("TMPDIR", tmp_.c_str(), 1);
    }
    std::unique_ptr<sorvane_test::VirtualPrinterProcess> start(const std::vector<std::string>& extra = {}) {
        auto printer = sorvane_test::VirtualPrinterProcess::start(printer_path, out_, extra);
        EXPECT_TRUE(printer) << "the virtual printer did not start";
        return printer;
    }
    std::string filter(const std::string& pdf, const std::string& options) {
        sorvane_test::RunOptions run_options;
        run_options.env["TMPDIR"] = tmp_.string();
        const auto run = sorvane_test::run_program({filter_path, "1", "user", "title", "1", options, pdf}, run_options);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    sorvane_test::TempDir home_{"sorvane-vprinter"};
    fs::path tmp_ = home_.path() / "tmp";
    fs::path out_ = home_.path() / "labels";
};

}  // namespace

TEST_F(VirtualPrinter, DrawsTheFiltersLabelsDotForDotInEveryEncodingAndResolution) {
    const auto barcodes = sorvane_test::expected_barcodes(fixtures, "label_4x6.pdf");
    ASSERT_EQ(barcodes.size(), 4u);
    struct Case {
        const char* compression;
        std::uint32_t dpi;
        const char* encoding;
    };
    const Case cases[] = {{"z64", 203, "z64"}, {"rle", 203, "rle"}, {"plain", 203, "hex"},
                          {"z64", 300, "z64"}, {"rle", 300, "rle"}, {"plain", 300, "hex"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.compression) + " at " + std::to_string(c.dpi));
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
                differ += drawn.black(x, y) != label.black(x, y);
                black += drawn.black(x, y);
            }
        EXPECT_EQ(differ, 0u);
        char share[32];
        std::snprintf(share, sizeof share, "%.2f%% black", 100.0 * double(black) / (double(w) * h));
        EXPECT_EQ(line, prefix + share);
        sorvane_test::TempDir work;
        EXPECT_EQ(sorvane_test::scan_label(drawn, w, work.path()), barcodes);
        EXPECT_TRUE(printer->err_lines().empty()) << testing::PrintToString(printer->err_lines());
        EXPECT_EQ(printer->stop(), 0);
    }
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(VirtualPrinter, AnswersHostStatusQueriesAsAZebraInEachState) {
    struct Case {
        const char* state;
        const char* paper_out;
        const char* paused;
        const char* head_up;
        const char* ribbon_out;
        const char* errors;
    };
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
        EXPECT_EQ(strings[0][3], "1218");  // label length in dots: 6 inches until a label says otherwise
        EXPECT_EQ(strings[1][2], c.head_up);
        EXPECT_EQ(strings[1][3], c.ribbon_out);

        // ~HQES, also inside a label on a connection that goes on printing.
        const std::string label = "^XA^PW8^LL2^FO0,0^GFA,2,2,1,FF00^FS^XZ";
        const std::string expected_hq = std::string("\x02\r\nPRINTER STATUS\r\n   ERRORS:         ") + c.errors +
                                        "\r\n   WARNINGS:       0 00000000 00000000\r\n\x03\r\n";
        EXPECT_EQ(printer->send("^XA~HQES" + label.substr(3), false, expected_hq.size()), expected_hq);
        ASSERT_TRUE(printer->wait_for_out_lines(2, 10s));
        EXPECT_EQ(printer->out_lines()[1], (out_ / "job-0002-label-001.png").string() +
                                               " 8x2 dots 0.04x0.01 in hex 50.00% black");
        // The label's length is what ~HS reports next.
        EXPECT_NE(printer->send("~HS", false, 82).find(",0002,"), std::string::npos);
        EXPECT_EQ(printer->stop(), 0);
        fs::remove_all(out_);
    }
}

TEST_F(VirtualPrinter, EveryBadJobGivesOneErrorLineAndTheNextJobsAreStillDrawn) {
    auto printer = start();
    ASSERT_TRUE(printer);
    const std::string good = "^XA^PW16^LL2^FO0,0^GFA,4,4,2,F00F8118^FS^XZ";
    std::string noise;
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 2654435761u) >> 13);
    struct Case {
        const char* name;
        std::string bytes;
        bool cut;
        std::string error;  // the whole line, after "ERROR: job-NNNN"
    };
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
    const auto job_name = [](int n) {
        char name[16];
        std::snprintf(name, sizeof name, "job-%04d", n);
        return std::string(name);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        printer->send(c.bytes, c.cut);
        const std::string bad_job = job_name(++job);
        const auto says_bad_job = [&](const auto&, const auto& err) {
            return std::any_of(err.begin(), err.end(), [&](const std::string& l) { return l.starts_with("ERROR: " + bad_job); });
        };
        ASSERT_TRUE(printer->wait_until(says_bad_job, 10s)) << testing::PrintToString(printer->err_lines());
        if (!c.error.empty()) {
            std::vector<std::string> lines;
            for (const auto& l : printer->err_lines())
                if (l.starts_with("ERROR: " + bad_job)) lines.push_back(l);
            EXPECT_EQ(lines, std::vector<std::string>{"ERROR: " + bad_job + c.error});
        }
        printer->send(good);
        EXPECT_TRUE(printer->wait_for_out_line(
            (out_ / (job_name(++job) + "-label-001.png")).string() + " 16x2 dots 0.08x0.01 in hex 37.50% black", 10s));
    }
    // The garbage job's two labels were drawn too, and nothing but the PNGs is left in the folder.
    EXPECT_TRUE(fs::exists(out_ / "job-0011-label-002.png"));
    std::size_t pngs = 0;
    for (const auto& entry : fs::directory_iterator(out_)) pngs += entry.path().extension() == ".png";
    EXPECT_EQ(pngs, printer->out_lines().size() - 1);
    EXPECT_EQ(printer->stop(), 0);
}

TEST_F(VirtualPrinter, TakesSeveralConnectionsAtOnceAndDrawsEveryCopy) {
    auto printer = start();
    ASSERT_TRUE(printer);
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&, i] {
            printer->send("^XA^PW8^LL1^FO0,0^GFA,1,1,1," + std::string(i % 2 ? "FF" : "0F") + "^FS^PQ" +
                          std::to_string(i + 1) + "^A0N,20^FDx^FS^BCN^FD1^FS^XZ");
        });
    for (auto& s : senders) s.join();
    ASSERT_TRUE(printer->wait_for_out_lines(1 + 1 + 2 + 3 + 4, 20s));
    std::multiset<std::string> tails;
    const auto lines = printer->out_lines();
    for (std::size_t i = 1; i < lines.size(); ++i) tails.insert(lines[i].substr(lines[i].find(' ')));
    EXPECT_EQ(tails.count(" 8x1 dots 0.04x0.00 in hex 50.00% black (not drawn: ^A0, ^BC)"), 1u + 3u);
    EXPECT_EQ(tails.count(" 8x1 dots 0.04x0.00 in hex 100.00% black (not drawn: ^A0, ^BC)"), 2u + 4u);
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
    const std::string taken = "127.0.0.1:" + std::to_string(printer->port());
    const auto busy = sorvane_test::run_program({printer_path, "--listen", taken, "--out", out_.string()});
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "ERROR: Cannot listen on " + taken + ": Address already in use.\n");
}
