// The printer application as a client meets it: a server on the loopback with a private
// state, a printer added with the program's own `add` and leading to the virtual printer over
// socket://127.0.0.1, and documents sent with ipptool. What the virtual printer draws is what
// the CUPS filter's ZPL for the same document draws.

#include <arpa/inet.h>
#include <cups/cups.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sorvane_test/barcode_reader.hpp"
#include "sorvane_test/child_process.hpp"
#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/file_text.hpp"
#include "sorvane/files.hpp"
#include "sorvane/job.hpp"
#include "sorvane_test/label_png.hpp"
#include "sorvane_test/loopback_listener.hpp"
#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane_test/tracked_labels.hpp"
#include "sorvane_test/virtual_printer.hpp"
#include "sorvane_test/wait_until.hpp"
#include "sorvane_test/zpl_decoder.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path fixtures = SORVANE_FIXTURES_DIR;
const fs::path ipp_tests = SORVANE_PRINTER_APP_TESTS_DIR;

// The answer to a GET of `path` from the server, status line and all; empty when it does
// not answer within half a minute.
std::string http_get(std::uint16_t port, const std::string& path) {
    const sorvane_core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            // PAPPL keeps some connections open after the answer, whatever the request asks:
            // the answer ends where its length or its last chunk says.
            const auto complete = [&] {
                const auto head_end = reply.find("\r\n\r\n");
                if (head_end == std::string::npos) return false;
                std::string head = reply.substr(0, head_end);
                for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
                if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
                    return reply.size() >= head_end + 4 + std::stoul(head.substr(at + 17));
                if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos)
                    return reply.ends_with("\r\n0\r\n\r\n");
                return false;
            };
            while (!complete()) {
                pollfd pfd{fd.get(), POLLIN, 0};
                if (::poll(&pfd, 1, 30000) <= 0) break;
                char buffer[4096];
                const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
                if (n <= 0) break;
                reply.append(buffer, std::size_t(n));
            }
        }
    }
    return reply;
}

// A port nothing listens on now, for the server to take.
using printer_app_test::free_port;

// A printer that takes nothing from its connection until told to: a job's labels then pile
// up in the socket's buffers, and the sender waits in the middle of the job.
class StalledPrinter {
public:
    StalledPrinter() {
        listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // A small window, so the sender waits after a few labels.
        const int small = 4096;
        ::setsockopt(listen_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listen_.get(), 4) == 0 && ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &size) == 0)
            port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~StalledPrinter() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            stop_ = true;
        }
        changed_.notify_all();
        ::shutdown(listen_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::string device_uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }
    // From now on, what comes is read.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until the sender has closed the connection; the bytes it sent.
    std::optional<std::string> wait_for_hang_up(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return hung_up_; })) return std::nullopt;
        return received_;
    }

private:
    void run() {
        const sorvane_core::UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) return;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return open_; });
        }
        char buffer[65536];
        for (;;) {
            pollfd pfd{fd.get(), POLLIN, 0};
            const int ready = ::poll(&pfd, 1, 100);
            {
                std::lock_guard lock(mutex_);
                if (stop_) break;
            }
            if (ready <= 0) continue;
            const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                hung_up_ = true;
                changed_.notify_all();
                break;
            }
            received_.append(buffer, std::size_t(n));
        }
    }

    sorvane_core::UniqueFd listen_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false, stop_ = false, hung_up_ = false;
    std::string received_;
};

class PrinterApp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        fs::create_directory(tmp_);
        env_.push_back(std::make_unique<sorvane_test::ScopedEnv>("HOME", home_.path().string()));
        env_.push_back(std::make_unique<sorvane_test::ScopedEnv>("TMPDIR", tmp_.string()));
        // PAPPL's main loop puts a root server's control socket in /run, where every test
        // and a real server would share it, unless it runs as a snap: then it uses the
        // snap's folder, here the test's own.
        env_.push_back(std::make_unique<sorvane_test::ScopedEnv>("SNAP_COMMON", home_.path().string()));
        printer_ = sorvane_test::VirtualPrinterProcess::start(SORVANE_VPRINTER_PATH, out_, printer_args_);
        ASSERT_TRUE(printer_) << "the virtual printer did not start";

        port_ = free_port();
        ASSERT_NE(port_, 0);
        start_server();
    }

    void start_server() {
        sorvane_test::ChildOptions options;
        options.argv = {SORVANE_PRINTER_APP_PATH, "server",
                        "-o",                     "server-port=" + std::to_string(port_),
                        "-o",                     "state=" + (home_.path() / "app.state").string(),
                        "-o",                     "spool-directory=" + (home_.path() / "spool").string(),
                        "-o",                     "log-level=info"};
        options.argv.insert(options.argv.end(), server_args_.begin(), server_args_.end());
        options.end_with_test = true;
        server_ = std::make_unique<sorvane_test::ChildProcess>(std::move(options));
        ASSERT_TRUE(server_->started()) << server_->start_error();
        ASSERT_TRUE(server_->wait_for_lines(
            [](const auto&, const auto& err) {
                for (const auto& line : err)
                    if (line.find("Starting system.") != std::string::npos) return true;
                return false;
            },
            30s))
            << "the server did not start";
    }

    void TearDown() override {
        if (HasFailure() && server_) std::cerr << "---- printer application ----\n" << server_->err();
        if (HasFailure() && printer_)
            std::cerr << "---- virtual printer ----\n" << testing::PrintToString(printer_->out_lines()) << "\n";
        if (server_) server_->stop();
        server_.reset();
        printer_.reset();
        env_.clear();
    }

    std::string system_uri() const { return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/system"; }
    std::string printer_uri(const std::string& name) const {
        return "ipp://127.0.0.1:" + std::to_string(port_) + "/ipp/print/" + name;
    }

    // The program's own `add`, over IPP to this server; the printer leads to the virtual
    // printer unless another device is named.
    void add_printer(const std::string& name, const std::string& driver, const std::string& device = {}) {
        const auto run = sorvane_test::run_program({SORVANE_PRINTER_APP_PATH, "add", "-u", system_uri(), "-d", name, "-m",
                                                    driver, "-v", device.empty() ? printer_->device_uri() : device});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    }

    // ipptool's run of a .test file; a file it could not read, for which it still says 0,
    // counts as a failure.
    static sorvane_test::ProgramRun ipptool(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/ipptool", "-t", "-T", "30"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto run = sorvane_test::run_program(argv);
        if (run.status == 0 && (run.out.find("[PASS]") == std::string::npos || !run.err.empty())) run.status = 1;
        return run;
    }

    // Waits until job `job` of `printer` has ended in `state` with `message`.
    void expect_job_end(const std::string& printer, int job, int state, const std::string& message) {
        sorvane_test::ProgramRun run;
        const bool ended = sorvane_test::wait_until(
            [&] {
                run = ipptool({"-d", "job=" + std::to_string(job), "-d", "state=" + std::to_string(state), "-d",
                               "message=" + message, printer_uri(printer), (ipp_tests / "job_state.test").string()});
                return run.status == 0;
            },
            60s);
        if (!ended) ADD_FAILURE() << "job " << job << " did not end so: " << run.out << run.err;
    }

    // Sends `file` with print_file.test on the label named `media` (or, for "WIDTHxLENGTH",
    // print_custom.test on a label that size in hundredths of mm) and returns the labels the
    // virtual printer drew for it, once it has drawn `labels` more.
    std::vector<fs::path> print(const std::string& printer, const fs::path& file, const std::string& format,
                                const std::string& media, std::size_t labels, int copies = 1) {
        const std::size_t before = printer_->out_lines().size();
        std::vector<std::string> args = {"-f", file.string(), "-d", "format=" + format, "-d",
                                         "copies=" + std::to_string(copies)};
        if (const auto x = media.find('x'); media.find('_') == std::string::npos && x != std::string::npos) {
            args.insert(args.end(), {"-d", "width=" + media.substr(0, x), "-d", "length=" + media.substr(x + 1),
                                     printer_uri(printer), (ipp_tests / "print_custom.test").string()});
        } else {
            args.insert(args.end(), {"-d", "media=" + media, printer_uri(printer), (ipp_tests / "print_file.test").string()});
        }
        const auto run = ipptool(args);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(printer_->wait_for_out_lines(before + labels, 60s)) << "the labels never came";
        std::vector<fs::path> files;
        const auto lines = printer_->out_lines();
        for (std::size_t i = before; i < lines.size(); ++i) files.emplace_back(lines[i].substr(0, lines[i].find(' ')));
        return files;
    }

    // The size in dots ("812x1218") of each label the printer drew from its output line
    // `from` on.
    std::vector<std::string> drawn_sizes(std::size_t from) const {
        std::vector<std::string> sizes;
        const auto lines = printer_->out_lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            std::istringstream words(lines[i]);
            std::string png, size;
            words >> png >> size;
            sizes.push_back(size);
        }
        return sizes;
    }

    sorvane_test::TempDir home_{"sorvane-printer-app-e2e"};
    fs::path tmp_ = home_.path() / "tmp";
    fs::path out_ = home_.path() / "labels";
    std::vector<std::unique_ptr<sorvane_test::ScopedEnv>> env_;
    std::unique_ptr<sorvane_test::VirtualPrinterProcess> printer_;
    std::unique_ptr<sorvane_test::ChildProcess> server_;
    std::uint16_t port_ = 0;
    // What a fixture of its own adds to the virtual printer's and the server's command lines.
    std::vector<std::string> printer_args_;
    std::vector<std::string> server_args_;
};

TEST_F(PrinterApp, EachDriverTellsClientsItsLabelsFormatsAndResolution) {
    struct Row {
        const char* driver;
        const char* dpi;
    };
    const Row rows[] = {{"sorvane_203dpi", "203"}, {"sorvane_300dpi", "300"}, {"sorvane_600dpi", "600"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.driver);
        const std::string name = std::string("zebra") + row.dpi;
        add_printer(name, row.driver);
        const auto run = ipptool({"-d", std::string("dpi=") + row.dpi, printer_uri(name),
                                  (ipp_tests / "printer_attributes.test").string()});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
    }
    // While the server listens: `drivers` makes a system of its own, which must not try to.
    const auto drivers = sorvane_test::run_program(
        {SORVANE_PRINTER_APP_PATH, "drivers", "-o", "spool-directory=" + (home_.path() / "spool").string(), "-o",
         "server-port=" + std::to_string(port_)});
    EXPECT_EQ(drivers.status, 0) << drivers.err;
    EXPECT_EQ(drivers.err, "");
    EXPECT_EQ(drivers.out,
              "sorvane_203dpi \"Sorvane ZPL 203dpi\" \"\"\n"
              "sorvane_300dpi \"Sorvane ZPL 300dpi\" \"\"\n"
              "sorvane_600dpi \"Sorvane ZPL 600dpi\" \"\"\n");
}

// Every page of a PDF is the label the CUPS filter makes of it, in the document's order.
TEST_F(PrinterApp, APdfPrintsEachPageInOrderAsTheFilterDrawsIt) {
    add_printer("zebra", "sorvane_203dpi");
    const auto expected =
        sorvane_test::decode_zpl_payload(sorvane_test::read_file(fixtures / "mixed_pages.default.zpl"));
    ASSERT_EQ(expected.size(), 5u);
    const auto labels = print("zebra", fixtures / "mixed_pages.pdf", "application/pdf", "oe_4x6-label_4x6in", 5);
    ASSERT_EQ(labels.size(), expected.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        SCOPED_TRACE(labels[i].string());
        const auto drawn = sorvane_test::read_label_png(labels[i]);
        ASSERT_TRUE(drawn);
        ASSERT_EQ(drawn->label.print_width, expected[i].print_width);
        ASSERT_EQ(drawn->label.rows(), expected[i].rows());
        std::size_t differ = 0;
        for (std::uint32_t y = 0; y < expected[i].rows(); ++y)
            for (std::uint32_t x = 0; x < expected[i].print_width; ++x)
                differ += drawn->label.black(x, y) != expected[i].black(x, y);
        EXPECT_EQ(differ, 0u);
    }
}

// page-ranges picks the labels; a range past the last page leaves the job nothing to print,
// which is an error, not an empty success.
TEST_F(PrinterApp, PageRangesPickThePagesOfAPdf) {
    add_printer("zebra", "sorvane_203dpi");
    const auto expected =
        sorvane_test::decode_zpl_payload(sorvane_test::read_file(fixtures / "mixed_pages.default.zpl"));
    ASSERT_EQ(expected.size(), 5u);
    const auto pages = [&](int first, int last) {
        return ipptool({"-f", (fixtures / "mixed_pages.pdf").string(), "-d",
                        "pages=" + std::to_string(first) + "-" + std::to_string(last), printer_uri("zebra"),
                        (ipp_tests / "print_pages.test").string()});
    };
    const auto run = pages(2, 3);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_TRUE(printer_->wait_for_out_lines(3, 60s));
    const auto lines = printer_->out_lines();
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(lines[i]);
        const auto drawn = sorvane_test::read_label_png(lines[i].substr(0, lines[i].find(' ')));
        ASSERT_TRUE(drawn);
        const auto& page = expected[i];  // pages 2 and 3
        ASSERT_EQ(drawn->label.rows(), page.rows());
        std::size_t differ = 0;
        for (std::uint32_t y = 0; y < page.rows(); ++y)
            for (std::uint32_t x = 0; x < page.print_width; ++x) differ += drawn->label.black(x, y) != page.black(x, y);
        EXPECT_EQ(differ, 0u);
    }
    const auto past = pages(7, 9);
    EXPECT_EQ(past.status, 0) << past.out << past.err;
    expect_job_end("zebra", 2, 8, "Page range 7-9 selects no page of this 5-page PDF.");
}

TEST_F(PrinterApp, EachDocumentFormatPrintsAtTheLabelSizeItAsksFor) {
    add_printer("zebra", "sorvane_203dpi");
    add_printer("zebra300", "sorvane_300dpi");
    const fs::path zpl = home_.path() / "box.zpl";
    {
        std::ofstream(zpl) << "^XA^PW406^LL203^FO0,0^GFA,4,4,1,F0F0F0F0^FS^XZ\n";
    }
    struct Row {
        const char* printer;
        fs::path file;
        const char* format;
        const char* media;
        std::vector<std::string> sizes;
        int copies = 1;
    };
    const Row rows[] = {
        {"zebra", fixtures / "label_4x6.pdf", "application/pdf", "oe_4x6-label_4x6in", {"812x1218"}},
        {"zebra", fixtures / "label_4x6.pdf", "application/pdf", "oe_2x1-label_2x1in", {"406x203"}},
        {"zebra", fixtures / "mixed_pages.pdf", "application/pdf", "oe_2.25x1.25-label_2.25x1.25in",
         {"457x254", "457x254", "457x254", "457x254", "457x254"}},
        {"zebra300", fixtures / "label_4x6.pdf", "application/pdf", "oe_3x2-label_3x2in", {"900x600"}},
        {"zebra", fixtures / "frame_2x3_300dpi.png", "image/png", "oe_4x6-label_4x6in", {"812x1218"}},
        {"zebra", fixtures / "halves_16x8.jpg", "image/jpeg", "oe_4x2-label_4x2in", {"812x406"}},
        {"zebra300", fixtures / "halves_16x8.jpg", "image/jpeg", "oe_4x2-label_4x2in", {"1200x600"}},
        // Custom sizes from the roll, in hundredths of mm: 57 x 32 mm, and 4 x 12 inches.
        {"zebra", fixtures / "label_4x6.pdf", "application/pdf", "5700x3200", {"456x256"}},
        {"zebra", fixtures / "frame_2x3_300dpi.png", "image/png", "10160x30480", {"812x2436"}},
        // ZPL goes out as it came: the printer draws the size the document sets.
        {"zebra", zpl, "application/vnd.zebra-zpl", "oe_4x6-label_4x6in", {"406x203"}},
        // A client that does not say what it sends: the server tells from the first bytes.
        {"zebra", zpl, "application/octet-stream", "oe_4x6-label_4x6in", {"406x203"}},
        {"zebra", fixtures / "label_4x6.pdf", "application/octet-stream", "oe_2x1-label_2x1in", {"406x203"}},
        // Copies repeat the whole document.
        {"zebra", fixtures / "mixed_pages.pdf", "application/pdf", "oe_2x1-label_2x1in",
         std::vector<std::string>(10, "406x203"), 2},
        {"zebra", fixtures / "halves_16x8.jpg", "image/jpeg", "oe_3x2-label_3x2in", {"609x406", "609x406", "609x406"}, 3},
        {"zebra", zpl, "application/vnd.zebra-zpl", "oe_4x6-label_4x6in", {"406x203", "406x203"}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.printer << " " << row.file.filename() << " " << row.media);
        const std::size_t before = printer_->out_lines().size();
        const auto labels = print(row.printer, row.file, row.format, row.media, row.sizes.size(), row.copies);
        EXPECT_EQ(drawn_sizes(before), row.sizes);
    }
}

// IPP's darkness and speed and this system's own settings reach the converter: the bytes the
// printer gets are the ones the converter makes of the page with those settings.
TEST_F(PrinterApp, DarknessSpeedAndTheConversionSettingsReachTheLabel) {
    sorvane_test::LoopbackListener raw;
    ASSERT_TRUE(raw.ok());
    add_printer("raw", "sorvane_203dpi", raw.device_uri());
    const fs::path pdf = fixtures / "label_4x6.pdf";
    struct Row {
        int darkness, speed, threshold;
        const char *dither, *fit, *compression;
        sorvane_job::PrintConfig config;
    };
    const auto config = [](std::uint8_t darkness, std::uint8_t speed, std::uint8_t threshold, const char* dither,
                           const char* fit, const char* compression) {
        sorvane_job::PrintConfig c;
        c.darkness = darkness;
        c.speed = speed;
        c.threshold = threshold;
        c.dither = dither;
        c.fit = fit;
        c.compression = compression;
        return c;
    };
    const Row rows[] = {
        {0, 4 * 2540, 130, "barcode", "contain", "z64", sorvane_job::PrintConfig{}},
        {50, 6 * 2540, 90, "none", "stretch", "plain", config(30, 6, 90, "none", "stretch", "plain")},
        {-50, 2 * 2540, 200, "photo", "cover", "rle", config(0, 2, 200, "photo", "cover", "rle")},
        {10, 5 * 2540, 0, "barcode", "actual", "z64", config(18, 5, 0, "barcode", "actual", "z64")},
    };
    std::string expected;
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.darkness << " " << row.speed << " " << row.threshold << " " << row.dither
                                        << " " << row.fit << " " << row.compression);
        const auto label = sorvane_job::prepare_pdf_print_job(pdf, {sorvane_job::PageSelection::All{}}, row.config);
        ASSERT_TRUE(label) << label.error().message();
        const auto run = ipptool({"-f", pdf.string(), "-d", "darkness=" + std::to_string(row.darkness), "-d",
                                  "speed=" + std::to_string(row.speed), "-d", "threshold=" + std::to_string(row.threshold),
                                  "-d", std::string("dither=") + row.dither, "-d", std::string("fit=") + row.fit, "-d",
                                  std::string("compression=") + row.compression, printer_uri("raw"),
                                  (ipp_tests / "print_settings.test").string()});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // The printer's connection stays open from job to job, so each job's bytes follow the last's.
        expected += label->zpl;
        EXPECT_TRUE(raw.wait_for_bytes(expected.size(), 60s)) << "the job's labels never all came";
        EXPECT_EQ(raw.received(), expected);
    }
}

// A raster page is the label as it stands: drawn dot for dot, pages in order.
TEST_F(PrinterApp, ARasterJobPrintsEachPageDotForDot) {
    add_printer("zebra", "sorvane_203dpi");
    // Two 4 x 2 inch pages in 8-bit grey: the left half black, then the top half.
    const fs::path raster = home_.path() / "halves.pwg";
    const std::uint32_t width = 812, height = 406;
    {
        const sorvane_core::UniqueFd fd(::open(raster.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(fd.get(), 0);
        cups_raster_t* out = cupsRasterOpen(fd.get(), CUPS_RASTER_WRITE_PWG);
        ASSERT_NE(out, nullptr);
        for (int page = 0; page < 2; ++page) {
            cups_page_header2_t header;
            ASSERT_TRUE(cupsRasterInitPWGHeader(&header, pwgMediaForPWG("oe_4x2-label_4x2in"), "sgray_8", 203, 203,
                                                "one-sided", nullptr));
            ASSERT_EQ(header.cupsWidth, width);
            ASSERT_EQ(header.cupsHeight, height);
            header.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = 2;
            ASSERT_TRUE(cupsRasterWriteHeader2(out, &header));
            std::vector<unsigned char> line(width);
            for (std::uint32_t y = 0; y < height; ++y) {
                for (std::uint32_t x = 0; x < width; ++x) line[x] = (page == 0 ? x < width / 2 : y < height / 2) ? 0 : 255;
                ASSERT_EQ(cupsRasterWritePixels(out, line.data(), unsigned(line.size())), line.size());
            }
        }
        cupsRasterClose(out);
    }
    const auto labels = print("zebra", raster, "image/pwg-raster", "oe_4x2-label_4x2in", 2);
    ASSERT_EQ(labels.size(), 2u);
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE(labels[page].string());
        const auto drawn = sorvane_test::read_label_png(labels[page]);
        ASSERT_TRUE(drawn);
        ASSERT_EQ(drawn->label.print_width, width);
        ASSERT_EQ(drawn->label.rows(), height);
        std::size_t differ = 0;
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                differ += drawn->label.black(x, y) != (page == 0 ? x < width / 2 : y < height / 2);
        EXPECT_EQ(differ, 0u);
    }
}

// A document the converter cannot read ends its job aborted, with the converter's own words
// for the user, and the printer goes on to the next job.
TEST_F(PrinterApp, ABrokenDocumentAbortsItsJobWithTheConvertersMessage) {
    add_printer("zebra", "sorvane_203dpi");
    const fs::path broken = fixtures / "bad_truncated.pdf";
    const auto opened =
        sorvane_job::PdfLabelStream::open(broken, {sorvane_job::PageSelection::All{}}, sorvane_job::PrintConfig{});
    ASSERT_FALSE(opened);
    // The converter names the document by the job's name, never by where the server keeps it.
    const std::string message = opened.error().for_file("untitled").message();
    EXPECT_EQ(message.find(broken.string()), std::string::npos) << message;
    const std::size_t before = printer_->out_lines().size();
    const auto run = ipptool({"-f", broken.string(), "-d", "format=application/pdf", "-d", "media=oe_4x6-label_4x6in",
                              printer_uri("zebra"), (ipp_tests / "print_file.test").string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    expect_job_end("zebra", 1, 8, message);
    EXPECT_EQ(print("zebra", fixtures / "label_4x6.pdf", "application/pdf", "oe_4x6-label_4x6in", 1).size(), 1u);
    EXPECT_EQ(drawn_sizes(before), std::vector<std::string>{"812x1218"});
    expect_job_end("zebra", 2, 9, "Job completed.");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_asan = true;
#else
constexpr bool under_asan = false;
#endif

// A server whose converters give a page eight seconds and 150 MiB, as an operator would set
// them (the option, and the environment the filter reads too). The clock leaves the memory
// bomb time to reach its allocation on a busy machine.
class PrinterAppBounded : public PrinterApp {
protected:
    PrinterAppBounded() { server_args_ = {"-o", "page-seconds=8"}; }
    sorvane_test::ScopedEnv memory_{"SORVANE_MEMORY_LIMIT_MB", "150"};
};

// A hostile document costs its own job, aborted with the converter's words naming what went
// wrong, while the server keeps answering at once and another printer keeps printing.
TEST_F(PrinterAppBounded, ABombAbortsItsOwnJobWhileTheServerGoesOn) {
    add_printer("bombed", "sorvane_203dpi");
    add_printer("other", "sorvane_203dpi");
    const fs::path endless = home_.path() / "endless.pdf";
    sorvane_test::write_file(endless, sorvane_test::endless_page_pdf());
    struct Row {
        const char* name;
        fs::path file;
        const char* media;  // a PWG name, or WIDTHxLENGTH in hundredths of mm
        const char* message;
        bool needs_memory_cap;
    };
    const Row rows[] = {
        {"a page that never ends", endless, "oe_4x6-label_4x6in", "Page 1 took longer than 8 seconds to render.", false},
        // 15 x 157 inches: 97 million dots, over 150 MiB to render.
        {"a label larger than memory allows", fixtures / "label_4x6.pdf", "38100x398780", "Out of memory.", true},
    };
    int job = 0;  // job numbers count per printer
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_memory_cap && under_asan) continue;  // no address-space cap beside ASan's shadow
        const std::string media = row.media;
        const auto x = media.find('x');
        std::vector<std::string> args = {"-f", row.file.string(), "-d", "format=application/pdf"};
        if (media.find('_') == std::string::npos) {
            args.insert(args.end(), {"-d", "width=" + media.substr(0, x), "-d", "length=" + media.substr(x + 1),
                                     printer_uri("bombed"), (ipp_tests / "print_custom.test").string()});
        } else {
            args.insert(args.end(), {"-d", "media=" + media, printer_uri("bombed"), (ipp_tests / "print_file.test").string()});
        }
        const auto run = ipptool(args);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const int bomb = ++job;
        EXPECT_EQ(print("other", fixtures / "label_4x6.pdf", "application/pdf", "oe_4x6-label_4x6in", 1).size(), 1u);
        // Until the bomb's job has ended, every request is answered within a second.
        const auto ended = [&] {
            return ipptool({"-d", "job=" + std::to_string(bomb), "-d", "state=8", "-d", std::string("message=") + row.message,
                            printer_uri("bombed"), (ipp_tests / "job_state.test").string()})
                       .status == 0;
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!ended() && std::chrono::steady_clock::now() < deadline) {
            const auto asked = std::chrono::steady_clock::now();
            // Any answer will do: printer-up-time counts whole seconds and says 0 in the first.
            const auto up = ipptool({printer_uri("bombed"), "get-printer-attributes.test"});
            EXPECT_EQ(up.status, 0) << up.out << up.err;
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
        }
        expect_job_end("bombed", bomb, 8, row.message);
    }
    // The printer that took the bombs prints the next job.
    EXPECT_EQ(print("bombed", fixtures / "label_4x6.pdf", "application/pdf", "oe_4x6-label_4x6in", 1).size(), 1u);
}

// A cancel stops the page being drawn: the job ends canceled at once, not after the page
// clock, and the printer goes on with the next job.
TEST_F(PrinterApp, ACancelStopsThePageBeingDrawn) {
    add_printer("zebra", "sorvane_203dpi");
    const fs::path endless = home_.path() / "endless.pdf";
    sorvane_test::write_file(endless, sorvane_test::endless_page_pdf());
    const auto run = ipptool({"-f", endless.string(), "-d", "format=application/pdf", "-d", "media=oe_4x6-label_4x6in",
                              printer_uri("zebra"), (ipp_tests / "print_file.test").string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Drawing: the server has started the job's converter (a child of one of its threads).
    const auto converting = [&] {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(server_->pid()) + "/task", ec))
            if (!sorvane_test::read_file(task.path() / "children").empty()) return true;
        return false;
    };
    ASSERT_TRUE(sorvane_test::wait_until(converting, 30s));
    const auto cancelled_at = std::chrono::steady_clock::now();
    const auto cancel = ipptool({"-d", "job=1", printer_uri("zebra"), (ipp_tests / "cancel_now.test").string()});
    ASSERT_EQ(cancel.status, 0) << cancel.out << cancel.err;
    expect_job_end("zebra", 1, 7, "Job canceled.");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
    EXPECT_EQ(print("zebra", fixtures / "label_4x6.pdf", "application/pdf", "oe_4x6-label_4x6in", 1).size(), 1u);
    expect_job_end("zebra", 2, 9, "Job completed.");
}

// A server that asks its printers for their state only once, before any printer is added: a
// printer that takes one connection then has it free for the job.
class PrinterAppUnasked : public PrinterApp {
protected:
    PrinterAppUnasked() { server_args_ = {"-o", "status-interval=3600"}; }
};

// A cancelled job stops between one label and the next, though its pages were not all sent.
TEST_F(PrinterAppUnasked, ACancelledJobStopsBeforeItsNextLabel) {
    StalledPrinter stalled;
    add_printer("stalled", "sorvane_203dpi", stalled.device_uri());
    // Uncompressed labels, a quarter of a megabyte each, so that a few fill the buffers.
    const auto set = ipptool({"-d", "value=plain", printer_uri("stalled"), (ipp_tests / "set_compression.test").string()});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    constexpr int pages = 100;
    const fs::path pdf = home_.path() / "pages.pdf";
    sorvane_test::write_file(pdf, sorvane_test::make_pdf(std::vector<sorvane_test::PdfPage>(
                                      pages, sorvane_test::PdfPage{288, 432, 0, {{36, 36, 216, 360}}})));
    const auto run = ipptool({"-f", pdf.string(), "-d", "format=application/pdf", "-d", "media=oe_4x6-label_4x6in",
                              printer_uri("stalled"), (ipp_tests / "print_file.test").string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto cancel = ipptool({"-d", "job=1", printer_uri("stalled"), (ipp_tests / "cancel_job.test").string()});
    ASSERT_EQ(cancel.status, 0) << cancel.out << cancel.err;
    stalled.open();
    expect_job_end("stalled", 1, 7, "Job canceled.");
    // The device closes with the server; then every byte the job sent has been read. (Its
    // status is not the point here: PAPPL 1.3 leaves a few bytes of a cancelled job's device
    // behind, which a sanitizer build reports at exit.)
    (void)server_->stop();
    const auto received = stalled.wait_for_hang_up(60s);
    ASSERT_TRUE(received);
    const auto labels = sorvane_test::split_documents(*received);
    EXPECT_GE(labels.size(), 1u);
    EXPECT_LT(labels.size(), std::size_t(pages / 2));
}

// Printers and their settings outlive the server, in the state file it was given.
// A printer that never reads again held its job's write, a cancel and the server's stop for
// good: the connection is shut once the job is cancelled or the server stops.
TEST_F(PrinterAppUnasked, APrinterThatNeverReadsHoldsNeitherACancelNorTheServersStop) {
    StalledPrinter stalled;
    add_printer("stalled", "sorvane_203dpi", stalled.device_uri());
    // Raw ZPL, far more than the sockets' buffers hold.
    const fs::path zpl = home_.path() / "big.zpl";
    sorvane_test::write_file(zpl, "^XA^FO10,10^GB100,100,3^FS^XZ\n" + std::string(16 << 20, ' '));
    const auto send = [&] {
        const auto run = ipptool({"-f", zpl.string(), "-d", "format=application/vnd.zebra-zpl", "-d",
                                  "media=oe_4x6-label_4x6in", printer_uri("stalled"), (ipp_tests / "print_file.test").string()});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    };
    const auto processing = [&](int job) {
        return sorvane_test::wait_until(
            [&] {
                return sorvane_test::run_program({"/usr/bin/ipptool", "-tv", "-d", "job=" + std::to_string(job),
                                                  printer_uri("stalled"), (ipp_tests / "job_processing.test").string()})
                           .status == 0;
            },
            30s);
    };
    send();
    // Processing, the buffers full within a moment: the job waits inside its write.
    ASSERT_TRUE(processing(1));
    const auto cancel = ipptool({"-d", "op=Cancel-Job", "-d", "job=1", printer_uri("stalled"),
                                 (ipp_tests / "printer_operation.test").string()});
    ASSERT_EQ(cancel.status, 0) << cancel.out << cancel.err;
    expect_job_end("stalled", 1, 7, "Job canceled.");
    // A second job stuck the same way, and the server is told to stop.
    send();
    ASSERT_TRUE(processing(2));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(server_->signal(SIGTERM));
    EXPECT_TRUE(server_->wait_for_output_end(30s)) << "the server did not stop";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(PrinterApp, APrinterAndItsDefaultsSurviveARestart) {
    add_printer("zebra", "sorvane_300dpi");
    // With ipptool: PAPPL 1.3's `modify -u` puts the printer's URI where the server does not
    // look for it, and `modify` without it starts a server of its own when it finds none.
    const auto set = ipptool({"-d", "value=rle", printer_uri("zebra"), (ipp_tests / "set_compression.test").string()});
    EXPECT_EQ(set.status, 0) << set.out << set.err;
    ASSERT_EQ(server_->stop(), 0);
    start_server();
    const std::size_t before = printer_->out_lines().size();
    const auto run = ipptool({"-f", (fixtures / "label_4x6.pdf").string(), "-d", "format=application/pdf", "-d",
                              "media=oe_2x1-label_2x1in", printer_uri("zebra"), (ipp_tests / "print_file.test").string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_TRUE(printer_->wait_for_out_lines(before + 1, 60s));
    EXPECT_EQ(drawn_sizes(before), std::vector<std::string>{"600x300"});
    EXPECT_NE(printer_->out_lines().back().find(" rle "), std::string::npos) << printer_->out_lines().back();
}

// The web pages answer, and list the printer.
TEST_F(PrinterApp, TheWebPagesShowThePrinters) {
    add_printer("zebra", "sorvane_203dpi");
    const std::string home = http_get(port_, "/");
    EXPECT_TRUE(home.starts_with("HTTP/1.1 200 OK\r\n")) << home.substr(0, 200);
    EXPECT_NE(home.find("zebra"), std::string::npos);
    const std::string printer = http_get(port_, "/zebra");
    EXPECT_TRUE(printer.starts_with("HTTP/1.1 200 OK\r\n")) << printer.substr(0, 200);
    EXPECT_NE(printer.find("Sorvane ZPL 203dpi"), std::string::npos);
}

// CUPS' driverless queue on the printer (lpadmin -m everywhere) asks it for its labels and
// sends PDF on the one a job names.
TEST_F(PrinterApp, ACupsDriverlessQueuePrintsOnTheLabelAJobNames) {
    SORVANE_REQUIRE_PRIVATE_CUPSD();
    add_printer("zebra", "sorvane_203dpi");
    auto cups = sorvane_test::CupsServer::start();
    ASSERT_TRUE(cups) << cups.error();
    const auto queue = sorvane_test::run_program(
        {"/usr/sbin/lpadmin", "-p", "Label", "-E", "-v", printer_uri("zebra"), "-m", "everywhere"});
    ASSERT_EQ(queue.status, 0) << queue.out << queue.err;
    struct Row {
        std::vector<std::string> options;
        std::vector<std::string> sizes;
    };
    const Row rows[] = {
        {{}, {"812x1218"}},
        {{"-o", "media=oe_2x1-label_2x1in"}, {"406x203"}},
        {{"-o", "media=oe_2.25x1.25-label_2.25x1.25in"}, {"457x254"}},
        {{"-o", "media=oe_4x8-label_4x8in", "-n", "2"}, {"812x1624", "812x1624"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.options));
        const std::size_t before = printer_->out_lines().size();
        std::vector<std::string> argv = {"/usr/bin/lp", "-d", "Label"};
        argv.insert(argv.end(), row.options.begin(), row.options.end());
        argv.push_back((fixtures / "label_4x6.pdf").string());
        const auto run = sorvane_test::run_program(argv);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE((*cups)->wait_until_no_jobs(60s));
        EXPECT_TRUE(printer_->wait_for_out_lines(before + row.sizes.size(), 60s)) << (*cups)->error_log();
        EXPECT_EQ(drawn_sizes(before), row.sizes);
    }
}

// The server answers on the loopback and nowhere else, with no DNS-SD daemon around.
TEST_F(PrinterApp, TheServerListensOnlyOnTheLoopback) {
    const auto run = sorvane_test::run_program({"/usr/bin/ss", "-ltnpH"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string owner = "pid=" + std::to_string(server_->pid()) + ",";
    std::vector<std::string> addresses;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(owner) == std::string::npos) continue;
        std::istringstream words(line);
        std::string state, receive, send, local;
        words >> state >> receive >> send >> local;
        addresses.push_back(local);
    }
    ASSERT_FALSE(addresses.empty()) << run.out;
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(address == "127.0.0.1:" + std::to_string(port_) || address == "[::1]:" + std::to_string(port_));
    }
    // Still serving after DNS-SD had its say.
    add_printer("zebra", "sorvane_203dpi");
}

// A printer application whose printers are asked for their state every second, leading to a
// virtual printer whose state a file sets.
class PrinterAppStatus : public PrinterApp {
protected:
    PrinterAppStatus() {
        set_state("ready");
        printer_args_ = {"--state-file", state_file_.string()};
        server_args_ = {"-o", "status-interval=1"};
    }
    void set_state(const std::string& state) { std::ofstream(state_file_) << state << "\n"; }

    // The printer's printer-state-reasons, comma-separated, from one Get-Printer-Attributes;
    // the answer must come within a second, whatever the printers do meanwhile.
    std::string reasons(const std::string& name) {
        http_t* http = httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
        if (http == nullptr) return "(no connection)";
        ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(name).c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     "printer-state-reasons");
        const auto start = std::chrono::steady_clock::now();
        ipp_t* response = cupsDoRequest(http, request, ("/ipp/print/" + name).c_str());
        const auto took = std::chrono::steady_clock::now() - start;
        // Not a measure of speed: a request that waits on a printer would take the printer's
        // whole deadline.
        EXPECT_LT(took, 1s) << "Get-Printer-Attributes waited";
        std::string text = "(no answer)";
        if (ipp_attribute_t* attr = response ? ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD)
                                             : nullptr) {
            text.clear();
            for (int i = 0; i < ippGetCount(attr); ++i) text += (i ? "," : "") + std::string(ippGetString(attr, i, nullptr));
        }
        ippDelete(response);
        httpClose(http);
        return text;
    }

    // Asks `ask` again until it answers `expected` or `limit` has passed, and returns its last
    // answer: the server offers no notice of a change to wait on.
    template <class Ask>
    static std::string answer_once(Ask ask, const std::string& expected, std::chrono::seconds limit) {
        std::string seen;
        sorvane_test::wait_until([&] { return (seen = ask()) == expected; }, limit);
        return seen;
    }

    // Waits until the printer's reasons are `expected`; the last ones seen otherwise.
    std::string wait_for_reasons(const std::string& name, const std::string& expected) {
        return answer_once([&] { return reasons(name); }, expected, 30s);
    }

    // One IPP request to the printer `name` with its operation attributes; the response.
    ipp_t* request(const std::string& name, ipp_op_t op, int job, const char* requested) {
        http_t* http = httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
        if (http == nullptr) return nullptr;
        ipp_t* request = ippNewRequest(op);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri(name).c_str());
        ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        if (requested)
            ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, requested);
        ipp_t* response = cupsDoRequest(http, request, ("/ipp/print/" + name).c_str());
        httpClose(http);
        return response;
    }

    // Job `job`'s state and message, "5 Held for printer fault: paper out.".
    std::string job_state(const std::string& printer, int job) {
        ipp_t* response = request(printer, IPP_OP_GET_JOB_ATTRIBUTES, job, nullptr);
        std::string text = "(no answer)";
        if (response) {
            ipp_attribute_t* state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
            ipp_attribute_t* message = ippFindAttribute(response, "job-state-message", IPP_TAG_TEXT);
            text = std::to_string(state ? ippGetInteger(state, 0) : 0) + " " +
                   (message ? ippGetString(message, 0, nullptr) : "");
        }
        ippDelete(response);
        return text;
    }

    // Waits until job `job` is `expected` (as job_state says it); what it was last otherwise.
    std::string wait_for_job(const std::string& printer, int job, const std::string& expected) {
        return answer_once([&] { return job_state(printer, job); }, expected, 60s);
    }

    fs::path state_file_ = home_.path() / "printer.state";
};

TEST_F(PrinterAppStatus, ThePrintersOwnStateIsItsStateReasons) {
    add_printer("zebra", "sorvane_203dpi");
    EXPECT_EQ(wait_for_reasons("zebra", "none"), "none");
    struct Row {
        const char* state;
        const char* reasons;
    };
    const Row rows[] = {
        {"paper-out", "media-empty"},        {"ready", "none"},   {"head-open", "cover-open"},
        {"ribbon-out", "marker-supply-empty"}, {"paused", "offline"}, {"ready", "none"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        set_state(row.state);
        EXPECT_EQ(wait_for_reasons("zebra", row.reasons), row.reasons);
    }
}

// A printer that never answers, and one that answers something else, are offline; the
// server answers its clients meanwhile as ever.
TEST_F(PrinterAppStatus, APrinterThatDoesNotAnswerIsOffline) {
    sorvane_test::LoopbackListener silent;
    sorvane_test::LoopbackListener garbage(sorvane_test::LoopbackReply::after("~HS\r\n", "HELLO, I AM A TOASTER\r\n"));
    add_printer("silent", "sorvane_203dpi", silent.device_uri());
    add_printer("garbage", "sorvane_203dpi", garbage.device_uri());
    add_printer("zebra", "sorvane_203dpi");
    EXPECT_EQ(wait_for_reasons("silent", "offline"), "offline");
    EXPECT_EQ(wait_for_reasons("garbage", "offline"), "offline");
    EXPECT_EQ(wait_for_reasons("zebra", "none"), "none");
    EXPECT_NE(silent.received().find("~HQES\r\n~HS\r\n"), std::string::npos) << silent.received();
    // Several rounds later, each of which waited on the silent printer, every request still
    // answers at once (reasons() says so) and the state stays.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(reasons("silent"), "offline");
}

// A job sent while the paper is out waits, saying why, and prints once paper is loaded; it
// is not completed before then.
TEST_F(PrinterAppStatus, AJobWaitsForTheFaultToClearThenPrints) {
    add_printer("zebra", "sorvane_203dpi");
    set_state("paper-out");
    ASSERT_EQ(wait_for_reasons("zebra", "media-empty"), "media-empty");
    const fs::path zpl = home_.path() / "box.zpl";
    {
        std::ofstream(zpl) << "^XA^PW406^LL203^FO0,0^GFA,4,4,1,F0F0F0F0^FS^XZ\n";
    }
    const auto run = ipptool({"-f", zpl.string(), "-d", "format=application/vnd.zebra-zpl", "-d", "copies=1", "-d",
                              "media=oe_4x6-label_4x6in", printer_uri("zebra"), (ipp_tests / "print_file.test").string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(wait_for_job("zebra", 1, "5 Held for printer fault: paper out."), "5 Held for printer fault: paper out.");
    // Held: nothing reached the printer, which would have said its label waits.
    EXPECT_EQ(printer_->out_lines().size(), 1u) << testing::PrintToString(printer_->out_lines());
    // Another fault while it waits is what it waits for now.
    set_state("head-open");
    EXPECT_EQ(wait_for_job("zebra", 1, "5 Held for printer fault: head open."), "5 Held for printer fault: head open.");
    set_state("ready");
    EXPECT_TRUE(printer_->wait_for_out_lines(2, 60s)) << "the label never came";
    EXPECT_EQ(wait_for_job("zebra", 1, "9 Held until the printer's fault cleared."),
              "9 Held until the printer's fault cleared.");
    EXPECT_EQ(drawn_sizes(1), std::vector<std::string>{"406x203"});
    EXPECT_EQ(wait_for_reasons("zebra", "none"), "none");
}

// A held job can be cancelled; nothing of it is printed.
TEST_F(PrinterAppStatus, AHeldJobCanBeCancelled) {
    add_printer("zebra", "sorvane_203dpi");
    set_state("paused");
    ASSERT_EQ(wait_for_reasons("zebra", "offline"), "offline");
    const auto run = ipptool({"-f", (fixtures / "label_4x6.pdf").string(), "-d", "format=application/pdf", "-d",
                              "copies=1", "-d", "media=oe_4x6-label_4x6in", printer_uri("zebra"),
                              (ipp_tests / "print_file.test").string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_EQ(wait_for_job("zebra", 1, "5 Held for printer fault: paused."), "5 Held for printer fault: paused.");
    ipp_t* cancel = request("zebra", IPP_OP_CANCEL_JOB, 1, nullptr);
    EXPECT_EQ(cancel ? ippGetStatusCode(cancel) : IPP_STATUS_ERROR_INTERNAL, IPP_STATUS_OK) << cupsLastErrorString();
    ippDelete(cancel);
    EXPECT_EQ(wait_for_job("zebra", 1, "7 Held for printer fault: paused."), "7 Held for printer fault: paused.");
    set_state("ready");
    EXPECT_EQ(wait_for_reasons("zebra", "none"), "none");
    EXPECT_EQ(printer_->out_lines().size(), 1u) << testing::PrintToString(printer_->out_lines());
}

// A server option it cannot honour stops the server before it listens anywhere, saying why.
TEST(PrinterAppOptions, AServerOptionItCannotHonourStopsItSayingWhy) {
    sorvane_test::TempDir home("sorvane-printer-app-options");
    ASSERT_TRUE(home.ok());
    const sorvane_test::ScopedEnv home_env("HOME", home.path().string());
    const sorvane_test::ScopedEnv tmp_env("TMPDIR", home.path().string());
    const sorvane_test::ScopedEnv snap_env("SNAP_COMMON", home.path().string());
    struct Row {
        const char* option;
        const char* message;
    };
    const Row rows[] = {
        {"listen-hostname=*", "listen-hostname * would open the printers to every network; name the address to listen on."},
        {"listen-hostname=0.0.0.0",
         "listen-hostname 0.0.0.0 would open the printers to every network; name the address to listen on."},
        {"listen-hostname=::", "listen-hostname :: would open the printers to every network; name the address to listen on."},
        {"server-options=web-remote", "Bad server-options value 'web-remote'."},
        {"server-port=70000", "Bad server-port value '70000'."},
        {"log-level=loud", "Bad log-level value 'loud'."},
        {"status-interval=0", "Bad status-interval value '0' (seconds, 1 to 3600)."},
        {"status-interval=5s", "Bad status-interval value '5s' (seconds, 1 to 3600)."},
        {"page-seconds=-1", "Bad page-seconds value '-1' (seconds, 0 to 86400)."},
        {"page-seconds=86401", "Bad page-seconds value '86401' (seconds, 0 to 86400)."},
        {"listen-socket=app.sock", "Bad listen-socket value 'app.sock' (an absolute path)."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.option);
        sorvane_test::RunOptions options;
        options.time_limit = 60s;
        const auto run = sorvane_test::run_program(
            {SORVANE_PRINTER_APP_PATH, "server", "-o", row.option, "-o", "spool-directory=" + (home.path() / "spool").string()},
            options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string("sorvane-printer-app: ") + row.message +
                               "\nsorvane-printer-app: Failed to create a system.\n");
        EXPECT_FALSE(fs::exists(home.path() / "spool"));
    }
}

// Sharing is asked for by naming the address to listen on: in a network of its own (a private
// network namespace, whose loopback also carries a documentation address), the server listens
// on that address alone, and a client there reaches its printers but cannot add one.
TEST(PrinterAppSharing, AnAddressNamedIsTheOnlyOneListenedOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network";
    sorvane_test::TempDir home("sorvane-printer-app-shared");
    ASSERT_TRUE(home.ok());
    const sorvane_test::ScopedEnv home_env("HOME", home.path().string());
    const sorvane_test::ScopedEnv tmp_env("TMPDIR", home.path().string());
    const sorvane_test::ScopedEnv snap_env("SNAP_COMMON", home.path().string());
    const std::string address = "192.0.2.10";
    const std::string port = "8631";
    const auto server = printer_app_test::start_server(printer_app_test::in_private_network(
        address, {SORVANE_PRINTER_APP_PATH, "server", "-o", "server-port=" + port, "-o", "listen-hostname=" + address, "-o",
                  "state=" + (home.path() / "app.state").string(), "-o",
                  "spool-directory=" + (home.path() / "spool").string(), "-o", "log-level=info"}));
    ASSERT_TRUE(server && server->started()) << "the server did not start";
    // Everything below runs in the server's network, never in the machine's.
    const auto inside = [&](std::vector<std::string> argv) {
        return sorvane_test::run_program(printer_app_test::in_network_of(server->pid(), std::move(argv)));
    };
    const auto listening = inside({"/usr/bin/ss", "-ltnH"});
    ASSERT_EQ(listening.status, 0) << listening.err;
    std::vector<std::string> addresses;
    std::istringstream lines(listening.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string state, receive, send, local;
        words >> state >> receive >> send >> local;
        addresses.push_back(local);
    }
    EXPECT_EQ(addresses, std::vector<std::string>{address + ":" + port});
    // The printer is added on this machine (its control socket); a client on the network
    // reaches the printer but may not add one.
    const auto added = sorvane_test::run_program(
        {SORVANE_PRINTER_APP_PATH, "add", "-d", "zebra", "-m", "sorvane_203dpi", "-v", "socket://" + address + ":9100"});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    const std::string base = "ipp://" + address + ":" + port;
    const auto asked = inside({"/usr/bin/ipptool", "-t", "-T", "30", base + "/ipp/print/zebra", "get-printer-attributes.test"});
    EXPECT_EQ(asked.status, 0) << asked.out << asked.err;
    const auto refused = inside({SORVANE_PRINTER_APP_PATH, "add", "-u", base + "/ipp/system", "-d", "other", "-m",
                                 "sorvane_203dpi", "-v", "socket://" + address + ":9100"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "sorvane-printer-app: Unable to add printer: Forbidden\n");
}

// The service's user may not write where the sub-commands look for the server, so it listens
// on a socket it is told of, and a link under the name they look for leads there: through the
// link, status, add and printers reach it. Under a umask of 077, as the service runs, the
// socket is still open to every user.
TEST(PrinterAppSocket, ASocketItIsToldOfReachesTheServerThroughALink) {
    sorvane_test::TempDir home("sorvane-printer-app-socket");
    ASSERT_TRUE(home.ok());
    const fs::path server_tmp = home.path() / "server", client_tmp = home.path() / "client", run = home.path() / "run";
    for (const auto& dir : {server_tmp, client_tmp, run}) fs::create_directory(dir);
    const fs::path socket = run / "app.sock";
    // Where a sub-command looks: TMPDIR for a user, SNAP_COMMON standing in for /run for root.
    fs::create_symlink(socket, client_tmp / ("sorvane-printer-app" + std::to_string(::getuid()) + ".sock"));
    fs::create_symlink(socket, client_tmp / "sorvane-printer-app.sock");
    const sorvane_test::ScopedEnv home_env("HOME", home.path().string());
    std::optional<sorvane_test::ScopedEnv> tmp_env(std::in_place, "TMPDIR", server_tmp.string());
    std::optional<sorvane_test::ScopedEnv> snap_env(std::in_place, "SNAP_COMMON", server_tmp.string());
    const auto server = printer_app_test::start_server(
        {"/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\"", SORVANE_PRINTER_APP_PATH, "server", "-o",
         "server-port=" + std::to_string(free_port()), "-o", "listen-socket=" + socket.string(), "-o",
         "state=" + (home.path() / "app.state").string(), "-o", "spool-directory=" + (home.path() / "spool").string(),
         "-o", "log-level=info"});
    ASSERT_TRUE(server && server->started()) << "the server did not start";
    EXPECT_EQ(fs::status(socket).permissions(), fs::perms::all);

    tmp_env.emplace("TMPDIR", client_tmp.string());
    snap_env.emplace("SNAP_COMMON", client_tmp.string());
    // status starts no server of its own when it finds none, as add would. PAPPL 1.3's status
    // never closes its connection, which the leak checker of a sanitizer build would report
    // instead of the answer.
    sorvane_test::ProgramRun status;
    {
        const char* asan = std::getenv("ASAN_OPTIONS");
        const sorvane_test::ScopedEnv no_leak_check(
            "ASAN_OPTIONS", (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0");
        status = sorvane_test::run_program({SORVANE_PRINTER_APP_PATH, "status"});
    }
    ASSERT_EQ(status.status, 0) << status.out << status.err;
    const auto added = sorvane_test::run_program(
        {SORVANE_PRINTER_APP_PATH, "add", "-d", "zebra", "-m", "sorvane_203dpi", "-v", "socket://127.0.0.1:9100"});
    ASSERT_EQ(added.status, 0) << added.out << added.err << server->err();
    const auto listed = sorvane_test::run_program({SORVANE_PRINTER_APP_PATH, "printers"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "zebra\n");
}

// A server logging to standard error, sent to a file that has reached PAPPL's size for turning
// a log over, stopped answering at its next line: that log now grows, and the server answers.
TEST(PrinterAppLog, AFullLogOnStandardErrorKeepsGrowingAndTheServerAnswers) {
    sorvane_test::TempDir home("sorvane-printer-app-log");
    ASSERT_TRUE(home.ok());
    const sorvane_test::ScopedEnv home_env("HOME", home.path().string());
    const sorvane_test::ScopedEnv tmp_env("TMPDIR", home.path().string());
    const sorvane_test::ScopedEnv snap_env("SNAP_COMMON", home.path().string());
    const fs::path log = home.path() / "app.log";
    const std::string earlier(std::size_t(1) << 20, 'x');
    std::ofstream(log) << earlier << "\n";
    const sorvane_test::ScopedEnv log_env("SORVANE_TEST_LOG", log.string());
    const auto port = free_port();
    sorvane_test::ChildOptions options;
    options.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"$SORVANE_TEST_LOG\"", SORVANE_PRINTER_APP_PATH,
                    "server", "-o", "server-port=" + std::to_string(port), "-o", "log-level=debug", "-o",
                    "state=" + (home.path() / "app.state").string(), "-o",
                    "spool-directory=" + (home.path() / "spool").string()};
    options.end_with_test = true;
    sorvane_test::ChildProcess server(std::move(options));
    ASSERT_TRUE(server.started()) << server.start_error();
    // Up once it answers; then debug lines for every request take the log well past the size.
    const auto status_line = [&] {
        const std::string answer = http_get(port, "/");
        return answer.substr(0, answer.find("\r\n"));
    };
    ASSERT_TRUE(sorvane_test::wait_until([&] { return status_line() == "HTTP/1.1 200 OK"; }, 30s));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(status_line(), "HTTP/1.1 200 OK") << "request " << i + 1;
    const std::string kept = sorvane_test::read_file(log);
    EXPECT_TRUE(kept.starts_with(earlier));
    EXPECT_NE(kept.find("Starting system.", earlier.size()), std::string::npos);
}

}  // namespace

// CUPS' own IPP Everywhere suite, run whole (-I) against a 203 dpi printer. The suite names
// sample documents that its tests skip unless the printer offers what they need (A4, Letter,
// PostScript, raster at 150 to 720 dpi), yet ipptool stops reading a file at the first one
// it cannot open: each such sample is an empty file here, which a test that did send it
// would fail on. The two JPEG samples are a real picture. What fails is exactly this table.
TEST_F(PrinterApp, CupsIppEverywhereSuiteFailsOnlyWhereAccepted) {
    add_printer("Zebra", "sorvane_203dpi");
    // The suite wants a printer-up-time past zero, which a printer made this second has not.
    sorvane_test::wait_until(
        [&] { return ipptool({printer_uri("Zebra"), (ipp_tests / "printer_up.test").string()}).status == 0; }, 30s);
    const fs::path suite = home_.path() / "suite";
    fs::create_directory(suite);
    for (const char* file : {"ipp-1.1.test", "ipp-2.0.test", "ipp-everywhere.test"}) {
        fs::copy_file(fs::path("/usr/share/cups/ipptool") / file, suite / file);
        std::istringstream lines(sorvane_test::read_file(suite / file));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string word, name;
            words >> word >> name;
            if (word != "FILE" || name.empty() || name.starts_with('$') || fs::exists(suite / name)) continue;
            fs::create_directories((suite / name).parent_path());
            if (name.ends_with(".jpg")) fs::copy_file(fixtures / "halves_16x8.jpg", suite / name);
            else std::ofstream(suite / name).close();
        }
    }
    const auto run = sorvane_test::run_program({"/usr/bin/ipptool", "-V", "2.0", "-I", "-t", "-T", "30", "-f",
                                                (fixtures / "label_4x6.pdf").string(), printer_uri("Zebra"),
                                                (suite / "ipp-everywhere.test").string()});
    EXPECT_EQ(run.err, "");

    // Each failed test with what it expected and did not get: the attribute and the check
    // (the suite's regular expressions left out).
    std::vector<std::string> failed;
    std::size_t passed = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with("[PASS]")) ++passed;
        if (line.ends_with("[FAIL]")) {
            const auto start = line.find_first_not_of(' ');
            const auto end = line.find_last_not_of(' ', line.size() - 7);
            failed.push_back(line.substr(start, end + 1 - start));
        } else if (const auto at = line.find("EXPECTED: "); at != std::string::npos && !failed.empty()) {
            std::istringstream words(line.substr(at + 10));
            std::string attribute, check;
            words >> attribute >> check;
            failed.push_back("  " + attribute + (check.empty() ? "" : " " + check));
        }
    }
    // Why each is accepted.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"RFC 8011 section 4.2.5: Get-Printer-Attributes Operation (default)", ""},
        // A label's page is laid out as the document draws it; "none" lets a client turn a
        // landscape page onto a portrait label, as LPrint's printers do.
        {"  orientation-requested-default WITH-VALUE", "orientation none"},
        // PAPPL 1.3.1 answers a Print-Job held at once without its job-state-reasons.
        {"Print-Job with job-hold-until", ""},
        {"  job-state-reasons", "PAPPL"},
        {"PWG 5100.12 section 6.2 - Required Printer Description Attributes", ""},
        // oe_2.25x1.25-label_2.25x1.25in has dots in its name part, which the suite's pattern
        // forbids; it is the name CUPS' and LPrint's label printers use for that label.
        {"  media-supported WITH-ALL-VALUES", "label name"},
        {"  orientation-requested-default WITH-VALUE", "orientation none"},
        {"PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes", ""},
        // A ZPL printer has no way to show itself: no lamp, sound or display PAPPL can drive.
        {"  identify-actions-default WITH-VALUE", "no identify"},
        {"  identify-actions-supported", "no identify"},
        // PAPPL 1.3.1 has neither.
        {"  preferred-attributes-supported", "PAPPL"},
        {"  overrides-supported", "PAPPL"},
        {"  overrides-supported", "PAPPL"},
        {"  print-rendering-intent-default", "PAPPL"},
        {"  print-rendering-intent-supported", "PAPPL"},
        // A ZPL printer reports faults (paper out, ribbon out), not how much is left; PAPPL
        // lists supplies only with levels.
        {"  printer-supply", "no levels"},
        {"  printer-supply-description", "no levels"},
        // PAPPL names the back side's handling only for a printer that prints both sides.
        {"  pwg-raster-document-sheet-back", "one side"},
    };
    std::vector<std::string> expected;
    for (const auto& [line, why] : accepted) expected.push_back(line);
    EXPECT_EQ(failed, expected) << run.out;
    // The suite ran through: the operations, the jobs and the printer's attributes.
    EXPECT_GE(passed, 25u) << run.out;
    // And the server lived through its cancels and half-sent documents.
    EXPECT_EQ(server_->wait(0ms), std::nullopt) << "the server ended during the suite";
    add_printer("after", "sorvane_203dpi");
}

// The links of a page that lead back to this server, as paths; on this host, PAPPL writes
// some as absolute URLs.
std::vector<std::string> local_links(const std::string& page, std::uint16_t port) {
    std::vector<std::string> links;
    const std::string port_text = ":" + std::to_string(port);
    for (std::size_t at = page.find("href=\""); at != std::string::npos; at = page.find("href=\"", at + 1)) {
        const auto start = at + 6;
        const auto end = page.find('"', start);
        if (end == std::string::npos) break;
        std::string link = page.substr(start, end - start);
        if (const auto hash = link.find('#'); hash != std::string::npos) link.erase(hash);
        if (const auto scheme = link.find("://"); scheme != std::string::npos) {
            const auto path = link.find('/', scheme + 3);
            const std::string host = link.substr(scheme + 3, path - scheme - 3);
            if (host != "localhost" + port_text && host != "127.0.0.1" + port_text) continue;
            link = path == std::string::npos ? "/" : link.substr(path);
        }
        if (link.starts_with('/')) links.push_back(link);
    }
    return links;
}

// A server that cannot reach the system bus, so that neither DNS-SD nor its daemon is there
// on any machine the tests run on.
class PrinterAppWithoutBus : public PrinterApp {
protected:
    void SetUp() override {
        env_.push_back(std::make_unique<sorvane_test::ScopedEnv>(
            "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string()));
        PrinterApp::SetUp();
    }
};

// Every page the server links to, from its home page down, answers without DNS-SD: the
// system's pages and each of a printer's (the Add Printer page lists the devices it finds
// without the network's).
TEST_F(PrinterAppWithoutBus, EveryWebPageAnswers) {
    add_printer("Zebra", "sorvane_203dpi");
    std::set<std::string> seen = {"/"};
    std::vector<std::string> queue = {"/"};
    std::map<std::string, std::string> status;
    while (!queue.empty()) {
        const std::string path = queue.back();
        queue.pop_back();
        const std::string page = http_get(port_, path);
        status[path] = page.substr(0, page.find("\r\n"));
        for (const auto& link : local_links(page, port_))
            if (seen.insert(link).second) queue.push_back(link);
    }
    // What PAPPL 1.3.1 links to with the web interface and several printers on: a printer's
    // supplies page only comes with supplies, which this driver has none of, and the log,
    // network and security pages only with server options that are off by default.
    const std::vector<std::string> pages = {
        "/",           "/Zebra",  "/Zebra/",      "/Zebra/config", "/Zebra/delete", "/Zebra/jobs",
        "/Zebra/media", "/Zebra/printing", "/addprinter", "/config", "/favicon.png", "/style.css"};
    std::vector<std::string> found;
    for (const auto& [path, line] : status) found.push_back(path);
    EXPECT_EQ(found, pages);
    for (const auto& [path, line] : status) {
        SCOPED_TRACE(path);
        EXPECT_EQ(line, "HTTP/1.1 200 OK");
    }
    // The page no link leads to while no job is kept.
    const std::string cancel_all = http_get(port_, "/Zebra/cancelall");
    EXPECT_EQ(cancel_all.substr(0, cancel_all.find("\r\n")), "HTTP/1.1 200 OK");
}

// The carrier batch of the benchmarks, 50 distinct labels, through CUPS' driverless queue:
// every label arrives, in the document's order, its barcode reading as the tracking number
// of its page; a picture label and a custom size come out at their sizes.
TEST_F(PrinterApp, FiftyLabelsThroughACupsDriverlessQueueArriveInOrderAndScan) {
    SORVANE_REQUIRE_PRIVATE_CUPSD();
    add_printer("zebra", "sorvane_203dpi");
    const fs::path pdf = home_.path() / "labels.pdf";
    const auto tracking = sorvane_test::make_tracked_labels(SORVANE_BENCH_DIR "/make_labels.py", 50, pdf);
    ASSERT_EQ(tracking.size(), 50u);

    auto cups = sorvane_test::CupsServer::start();
    ASSERT_TRUE(cups) << cups.error();
    const auto queue = sorvane_test::run_program(
        {"/usr/sbin/lpadmin", "-p", "Label", "-E", "-v", printer_uri("zebra"), "-m", "everywhere"});
    ASSERT_EQ(queue.status, 0) << queue.out << queue.err;

    const std::size_t before = printer_->out_lines().size();
    const auto run = sorvane_test::run_program({"/usr/bin/lp", "-d", "Label", pdf.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE((*cups)->wait_until_no_jobs(120s));
    ASSERT_TRUE(printer_->wait_for_out_lines(before + 50, 120s)) << (*cups)->error_log();
    EXPECT_EQ(drawn_sizes(before), std::vector<std::string>(50, "812x1218"));
    const auto lines = printer_->out_lines();
    for (std::size_t i = 0; i < 50; ++i) {
        SCOPED_TRACE("label " + std::to_string(i + 1));
        const auto drawn = sorvane_test::read_label_png(lines[before + i].substr(0, lines[before + i].find(' ')));
        ASSERT_TRUE(drawn);
        const auto read = sorvane_test::scan_label(drawn->label, drawn->label.print_width, home_.path());
        EXPECT_EQ(read, (std::set<sorvane_test::Barcode>{{"ITF", sorvane_test::hex_bytes(tracking[i]), ""}}));
    }

    // The first label on the small label and on a custom size, as a client names them.
    struct Row {
        const char* media;
        const char* size;
    };
    const Row rows[] = {{"oe_2.25x1.25-label_2.25x1.25in", "457x254"}, {"Custom.3x5in", "609x1015"}};
    const fs::path first = home_.path() / "first.pdf";
    ASSERT_EQ(sorvane_test::run_program({"/usr/bin/python3", SORVANE_BENCH_DIR "/make_labels.py", "1", first}).status,
              0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.media);
        const std::size_t start = printer_->out_lines().size();
        const auto job = sorvane_test::run_program(
            {"/usr/bin/lp", "-d", "Label", "-o", std::string("media=") + row.media, first.string()});
        EXPECT_EQ(job.status, 0) << job.err;
        EXPECT_TRUE((*cups)->wait_until_no_jobs(60s));
        EXPECT_TRUE(printer_->wait_for_out_lines(start + 1, 60s)) << (*cups)->error_log();
        EXPECT_EQ(drawn_sizes(start), std::vector<std::string>{row.size});
    }
}
