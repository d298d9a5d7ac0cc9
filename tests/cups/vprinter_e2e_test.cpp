// The virtual printer behind a private cupsd: a raw queue and the system driver's queue both
// lead to it over socket://127.0.0.1, and what it draws is what the independent reader reads
// in the ZPL the job carried.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <iostream>
#include <thread>

#include "sorvane/cups/driver.hpp"
#include "sorvane_test/barcode_reader.hpp"
#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/label_png.hpp"
#include "sorvane_test/driver_files_guard.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane_test/virtual_printer.hpp"
#include "sorvane_test/zpl_decoder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path fixtures = SORVANE_FIXTURES_DIR;

class VirtualPrinterInCups : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_REQUIRE_PRIVATE_CUPSD();
        ASSERT_TRUE(home_.ok());
        fs::create_directory(tmp_);
        env_.push_back(std::make_unique<sorvane_test::ScopedEnv>("HOME", home_.path().string()));
        env_.push_back(std::make_unique<sorvane_test::ScopedEnv>("TMPDIR", tmp_.string()));
        auto server = sorvane_test::CupsServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        // The client's CUPS folder is the private cupsd's own: `lpstat -l -p` names each queue's
        // PPD under it, where the install script looks for queues still on the old folder.
        env_.push_back(std::make_unique<sorvane_test::ScopedEnv>("CUPS_SERVERROOT", server_->dir().string()));
        set_state("ready");
        printer_ = sorvane_test::VirtualPrinterProcess::start(SORVANE_VPRINTER_PATH, out_,
                                                              {"--state-file", state_file_.string()});
        ASSERT_TRUE(printer_) << "the virtual printer did not start";
    }
    void TearDown() override {
        if (HasFailure() && server_) std::cerr << "---- cupsd error_log ----\n" << server_->error_log();
        if (HasFailure() && printer_)
            std::cerr << "---- virtual printer ----\n" << testing::PrintToString(printer_->out_lines())
                      << testing::PrintToString(printer_->err_lines()) << "\n";
        printer_.reset();
        server_.reset();
        env_.clear();
    }

    void set_state(const std::string& state) { std::ofstream(state_file_) << state << "\n"; }

    // The queue's printer-state-reasons as `lpstat -l -p` shows them ("Alerts: ...").
    static std::string alerts(const std::string& queue) {
        const auto run = sorvane_test::run_program({"/usr/bin/lpstat", "-l", "-p", queue});
        const auto at = run.out.find("Alerts:");
        return at == std::string::npos ? run.out : run.out.substr(at, run.out.find('\n', at) - at);
    }

    // The size in dots of each label the printer drew, from its output lines ("... 812x1218 dots ...").
    static std::vector<std::string> drawn_sizes(const std::vector<std::string>& lines) {
        std::vector<std::string> sizes;
        for (const auto& line : lines) {
            const auto dots = line.find(" dots ");
            if (line.find(".png ") == std::string::npos || dots == std::string::npos) continue;
            const auto start = line.rfind(' ', dots - 1) + 1;
            sizes.push_back(line.substr(start, dots - start));
        }
        return sizes;
    }

    sorvane_cups::CupsResult<sorvane_cups::driver::DriverInstallResult> install(const std::string& queue,
                                                                               const std::string& device) {
        return sorvane_cups::driver::install_system_driver_elevated(sorvane_cups::SystemRunner{}, SORVANE_FILTER_PATH,
                                                                    queue, device, false, "0.5.1");
    }

    static sorvane_test::ProgramRun admin(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/sbin/lpadmin"};
        argv.insert(argv.end(), args.begin(), args.end());
        return sorvane_test::run_program(argv);
    }

    // Prints with lp and returns the labels the virtual printer drew for the job, once it has
    // drawn `labels` more.
    std::vector<fs::path> print(const std::vector<std::string>& args, std::size_t labels) {
        const std::size_t before = printer_->out_lines().size();
        std::vector<std::string> argv = {"/usr/bin/lp"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = sorvane_test::run_program(argv);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(server_->wait_until_no_jobs(60s));
        EXPECT_TRUE(printer_->wait_for_out_lines(before + labels, 30s)) << "the labels never came";
        std::vector<fs::path> files;
        const auto lines = printer_->out_lines();
        for (std::size_t i = before; i < lines.size(); ++i) files.emplace_back(lines[i].substr(0, lines[i].find(' ')));
        return files;
    }

    void expect_label(const fs::path& png, const sorvane_test::DecodedLabel& expected) {
        SCOPED_TRACE(png.string());
        const auto read = sorvane_test::read_label_png(png);
        ASSERT_TRUE(read);
        const auto* drawn = &read->label;
        ASSERT_EQ(drawn->print_width, expected.print_width);
        ASSERT_EQ(drawn->rows(), expected.rows());
        std::size_t differ = 0;
        for (std::uint32_t y = 0; y < drawn->rows(); ++y)
            for (std::uint32_t x = 0; x < drawn->print_width; ++x) differ += drawn->black(x, y) != expected.black(x, y);
        EXPECT_EQ(differ, 0u);
        sorvane_test::TempDir work;
        EXPECT_EQ(sorvane_test::scan_label(*drawn, drawn->print_width, work.path()), barcodes_);
    }

    sorvane_test::TempDir home_{"sorvane-vprinter-e2e"};
    fs::path tmp_ = home_.path() / "tmp";
    fs::path out_ = home_.path() / "labels";
    fs::path state_file_ = home_.path() / "printer-state";
    std::vector<std::unique_ptr<sorvane_test::ScopedEnv>> env_;
    std::unique_ptr<sorvane_test::CupsServer> server_;
    std::unique_ptr<sorvane_test::VirtualPrinterProcess> printer_;
    std::set<sorvane_test::Barcode> barcodes_ = sorvane_test::expected_barcodes(fixtures, "label_4x6.pdf");
};

}  // namespace

TEST_F(VirtualPrinterInCups, ARawQueueDeliversLpRawJobsAndTheirCopies) {
    ASSERT_TRUE(server_->add_queue("Virtual", printer_->device_uri()));
    // The filter's ZPL for the sample label, as a file to print raw.
    const fs::path zpl = home_.path() / "label.zpl";
    const auto filtered = sorvane_test::run_program(
        {SORVANE_FILTER_PATH, "1", "user", "title", "1", "", (fixtures / "label_4x6.pdf").string()});
    ASSERT_EQ(filtered.status, 0) << filtered.err;
    std::ofstream(zpl, std::ios::binary) << filtered.out;
    std::string why;
    const auto expected = sorvane_test::decode_zpl_payload(filtered.out, &why);
    ASSERT_EQ(expected.size(), 1u) << why;

    const auto one = print({"-d", "Virtual", "-o", "raw", zpl.string()}, 1);
    ASSERT_EQ(one.size(), 1u);
    expect_label(one[0], expected[0]);

    const auto three = print({"-d", "Virtual", "-o", "raw", "-n", "3", zpl.string()}, 3);
    ASSERT_EQ(three.size(), 3u);
    for (const auto& png : three) expect_label(png, expected[0]);
    EXPECT_TRUE(printer_->err_lines().empty()) << testing::PrintToString(printer_->err_lines());
}

TEST_F(VirtualPrinterInCups, TheDriverQueuePrintsPdfJobsAndTheirCopies) {
    sorvane_test::DriverFilesGuard guard;
    const auto installed = sorvane_cups::driver::install_system_driver_elevated(
        sorvane_cups::SystemRunner{}, SORVANE_FILTER_PATH, "Sorvane_TQ418", printer_->device_uri(), false, "0.5.1");
    ASSERT_TRUE(installed) << installed.error().message();
    // What the filter makes of the sample with the queue's defaults.
    const auto filtered = sorvane_test::run_program(
        {SORVANE_FILTER_PATH, "1", "user", "title", "1", "", (fixtures / "label_4x6.pdf").string()});
    const auto expected = sorvane_test::decode_zpl_payload(filtered.out);
    ASSERT_EQ(expected.size(), 1u);

    const std::string pdf = (fixtures / "label_4x6.pdf").string();
    const auto one = print({"-d", "Sorvane_TQ418", pdf}, 1);
    ASSERT_EQ(one.size(), 1u);
    expect_label(one[0], expected[0]);

    const auto three = print({"-d", "Sorvane_TQ418", "-n", "3", pdf}, 3);
    ASSERT_EQ(three.size(), 3u);
    for (const auto& png : three) expect_label(png, expected[0]);
    EXPECT_TRUE(printer_->err_lines().empty()) << testing::PrintToString(printer_->err_lines());
    ASSERT_TRUE(sorvane_cups::driver::uninstall_system_driver_elevated(sorvane_cups::SystemRunner{}, "Sorvane_TQ418", true));
}

TEST_F(VirtualPrinterInCups, TheDriverQueueShowsWhatThePrinterReportsWhileItLasts) {
    sorvane_test::DriverFilesGuard guard;
    const auto installed = sorvane_cups::driver::install_system_driver_elevated(
        sorvane_cups::SystemRunner{}, SORVANE_FILTER_PATH, "Sorvane_TQ418", printer_->device_uri(), false, "0.5.1");
    ASSERT_TRUE(installed) << installed.error().message();
    const std::string queue = "Sorvane_TQ418";
    const std::string pdf = (fixtures / "label_4x6.pdf").string();
    const auto eventually = [](const std::function<bool()>& holds) {
        for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(100ms)) {
            if (holds()) return true;
        }
        return holds();
    };
    struct Case {
        const char* state;
        const char* reason;
    };
    const Case cases[] = {
        {"paper-out", "media-empty-error"},
        {"head-open", "cover-open-error"},
        // Not "paused": from a filter, that word stops the queue until an administrator starts it.
        {"paused", "paused-error"},
    };
    std::size_t drawn = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        set_state(c.state);
        const auto run = sorvane_test::run_program({"/usr/bin/lp", "-d", queue, pdf});
        ASSERT_EQ(run.status, 0) << run.err;
        // While the printer holds the label, the queue says why.
        EXPECT_TRUE(eventually([&] { return alerts(queue).find(c.reason) != std::string::npos; })) << alerts(queue);
        EXPECT_TRUE(printer_->wait_for_out_line(
            "job-" + std::string(4 - std::to_string(drawn + 1).size(), '0') + std::to_string(drawn + 1) +
                "-label-001 waits: the printer is " + c.state + "; it is drawn once the printer is ready.",
            30s));
        const auto status = sorvane_test::run_program({"/usr/bin/lpstat", "-p", queue});
        EXPECT_EQ(status.out.find("disabled"), std::string::npos) << status.out;

        set_state("ready");
        EXPECT_TRUE(server_->wait_until_no_jobs(60s));
        EXPECT_TRUE(printer_->wait_until(
            [&](const auto& out, const auto&) {
                return std::ranges::count_if(out, [](const std::string& l) { return l.find(".png ") != std::string::npos; }) >
                       static_cast<std::ptrdiff_t>(drawn);
            },
            30s));
        ++drawn;
        // The next job, on a ready printer, clears what the last one left.
        EXPECT_EQ(print({"-d", queue, pdf}, 1).size(), 1u);
        ++drawn;
        EXPECT_EQ(alerts(queue).find("-error"), std::string::npos) << alerts(queue);
    }
    EXPECT_TRUE(printer_->err_lines().empty()) << testing::PrintToString(printer_->err_lines());
    ASSERT_TRUE(sorvane_cups::driver::uninstall_system_driver_elevated(sorvane_cups::SystemRunner{}, queue, true));
}

// The shared PPD in the system PPD folder: lpinfo -m offers it, a queue made from it with
// `lpadmin -m` prints, and the head's resolution set on the queue makes labels of the same
// physical size at 300 dpi.
TEST_F(VirtualPrinterInCups, QueuesFromTheListAndFromTheWindowPrintAtTheResolutionAsked) {
    sorvane_test::DriverFilesGuard guard;
    ASSERT_TRUE(install("Sorvane_TQ418", printer_->device_uri()));
    const auto models = sorvane_test::run_program({"/usr/sbin/lpinfo", "-m"});
    ASSERT_EQ(models.status, 0) << models.err;
    EXPECT_NE(models.out.find("lsb/usr/sorvane/Sorvane_TQ418.ppd Sorvane TQ418 - ZPL (0.5.1)\n"), std::string::npos)
        << models.out;

    const auto made = admin({"-p", "Dock", "-E", "-v", printer_->device_uri(), "-m", "lsb/usr/sorvane/Sorvane_TQ418.ppd"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string pdf = (fixtures / "label_4x6.pdf").string();
    // The resolution as a queue default on the queue made from the list, and as a job option on
    // the queue the window's install made.
    struct Case {
        const char* queue;
        bool on_queue;
        const char* dpi;
        const char* dots;
    };
    for (const auto& c : {Case{"Dock", true, "203", "812x1218"}, Case{"Dock", true, "300", "1200x1800"},
                          Case{"Dock", true, "600", "2400x3600"}, Case{"Sorvane_TQ418", false, "300", "1200x1800"},
                          Case{"Sorvane_TQ418", false, "600", "2400x3600"}}) {
        SCOPED_TRACE(std::string(c.queue) + " at " + c.dpi);
        const std::string option = std::string("svPrinterDpi=") + c.dpi;
        std::vector<std::string> lp_args = {"-d", c.queue, pdf};
        if (c.on_queue) {
            ASSERT_EQ(admin({"-p", c.queue, "-o", option}).status, 0);
        } else {
            lp_args.insert(lp_args.begin(), {"-o", option});
        }
        const std::size_t before = printer_->out_lines().size();
        ASSERT_EQ(print(lp_args, 1).size(), 1u);
        const auto lines = printer_->out_lines();
        EXPECT_EQ(drawn_sizes({lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()}),
                  std::vector<std::string>{c.dots});
    }
    EXPECT_TRUE(printer_->err_lines().empty()) << testing::PrintToString(printer_->err_lines());
}

// Two queues on the driver: removing one with its files keeps the shared files for the other,
// which goes on printing; installing a queue again keeps the defaults set on it.
TEST_F(VirtualPrinterInCups, AnotherQueueKeepsTheSharedFilesAndAReinstallKeepsTheQueuesDefaults) {
    sorvane_test::DriverFilesGuard guard;
    namespace driver = sorvane_cups::driver;
    ASSERT_TRUE(install("Dock_1", printer_->device_uri()));
    ASSERT_TRUE(install("Dock_2", printer_->device_uri()));
    const auto removed = driver::uninstall_system_driver_elevated(sorvane_cups::SystemRunner{}, "Dock_1", true);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(removed->kept_for, std::vector<std::string>{"Dock_2"});
    EXPECT_TRUE(fs::exists(driver::system_filter_path()));
    EXPECT_TRUE(fs::exists(driver::system_ppd_path()));
    const std::string pdf = (fixtures / "label_4x6.pdf").string();
    ASSERT_EQ(print({"-d", "Dock_2", pdf}, 1).size(), 1u);

    // A default set on the queue survives installing it again.
    ASSERT_EQ(admin({"-p", "Dock_2", "-o", "svLabel=4x3"}).status, 0);
    const auto again = install("Dock_2", printer_->device_uri());
    ASSERT_TRUE(again) << again.error().message();
    const std::size_t before = printer_->out_lines().size();
    ASSERT_EQ(print({"-d", "Dock_2", pdf}, 1).size(), 1u);
    const auto lines = printer_->out_lines();
    EXPECT_EQ(drawn_sizes({lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()}),
              std::vector<std::string>{"812x609"});

    // The last queue takes the files with it.
    const auto last = driver::uninstall_system_driver_elevated(sorvane_cups::SystemRunner{}, "Dock_2", true);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kept_for, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(driver::system_filter_path()));
    EXPECT_FALSE(fs::exists(driver::system_ppd_path().parent_path()));
    EXPECT_TRUE(printer_->err_lines().empty()) << testing::PrintToString(printer_->err_lines());
}

// The folder earlier versions installed to stays while a queue's PPD still names it, and goes
// with the first installation after the last such queue.
TEST_F(VirtualPrinterInCups, TheOldDriverFolderGoesOnceNoQueueNamesIt) {
    sorvane_test::DriverFilesGuard guard;
    namespace driver = sorvane_cups::driver;
    const fs::path old_filter = fs::path(driver::legacy_driver_folder) / "Filters" / "sorvane-filter";
    fs::create_directories(old_filter.parent_path());
    fs::copy_file(SORVANE_FILTER_PATH, old_filter);
    fs::permissions(old_filter, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    // A queue as the earlier version made it: its PPD names the filter by that folder's path.
    const fs::path old_ppd = home_.path() / "old.ppd";
    std::string ppd = sorvane_test::run_program({SORVANE_WRITE_PPD_PATH, "/dev/stdout"}).out;
    ASSERT_FALSE(ppd.empty());
    for (std::size_t at; (at = ppd.find(" 0 sorvane-filter\"")) != std::string::npos;) {
        ppd.replace(at, 18, " 0 " + old_filter.string() + "\"");
    }
    std::ofstream(old_ppd) << ppd;
    ASSERT_EQ(admin({"-p", "Old", "-E", "-v", printer_->device_uri(), "-P", old_ppd.string()}).status, 0);

    ASSERT_TRUE(install("Sorvane_TQ418", printer_->device_uri()));
    EXPECT_TRUE(fs::exists(old_filter)) << "the queue Old still runs it";
    const std::string pdf = (fixtures / "label_4x6.pdf").string();
    ASSERT_EQ(print({"-d", "Old", pdf}, 1).size(), 1u);

    ASSERT_EQ(admin({"-x", "Old"}).status, 0);
    ASSERT_TRUE(install("Sorvane_TQ418", printer_->device_uri()));
    EXPECT_FALSE(fs::exists(driver::legacy_driver_folder));
}
