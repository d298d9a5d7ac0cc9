// The system driver installed for real, as root: the install script copies the built
// sorvane-filter and the generated PPD to /Library/Printers/Sorvane and creates the queue in a
// private cupsd whose socket:// device is a fake printer on 127.0.0.1; jobs printed with `lp`
// run through the filter and reach the printer as ZPL. Everything a test created under
// /Library is removed again, and a Sorvane folder that was there before is put back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "sorvane/cups.hpp"
#include "sorvane/cups/driver.hpp"
#include "sorvane/desk.hpp"
#include "sorvane_test/barcode_reader.hpp"
#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/library_printers_guard.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane_test/zpl_decoder.hpp"

namespace {

namespace fs = std::filesystem;
namespace driver = sorvane_cups::driver;
using namespace std::chrono_literals;
using sorvane_cups::SystemRunner;

const fs::path fixtures = SORVANE_FIXTURES_DIR;
const fs::path built_filter = SORVANE_FILTER_PATH;
const fs::path sorvane_folder = "/Library/Printers/Sorvane";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DriverInCups : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = sorvane_test::cupsd_unavailable_reason(); !reason.empty()) {
            if (::geteuid() != 0 && !sorvane_test::running_in_ci()) GTEST_SKIP() << reason;
            FAIL() << "The real-CUPS tests cannot run: " << reason;
        }
        ASSERT_TRUE(home_.ok());
        fs::create_directory(tmp_);
        fs::create_directory(client_root_);
        guard_ = std::make_unique<sorvane_test::LibraryPrintersGuard>();
        env_.push_back(std::make_unique<sorvane_test::ScopedEnv>("HOME", home_.path().string()));
        env_.push_back(std::make_unique<sorvane_test::ScopedEnv>("TMPDIR", tmp_.string()));
        // lpoptions -d run by root writes HOME/.cups/lpoptions (SERVERROOT/lpoptions in older
        // CUPS): both point into the test's own folder, never at /root or /etc/cups.
        env_.push_back(std::make_unique<sorvane_test::ScopedEnv>("CUPS_SERVERROOT", client_root_.string()));
        auto server = sorvane_test::CupsServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        auto printer = sorvane_test::FakeSocketPrinter::start();
        ASSERT_TRUE(printer) << printer.error();
        printer_ = std::move(*printer);
    }
    void TearDown() override {
        if (HasFailure() && server_) std::cerr << "---- cupsd error_log ----\n" << server_->error_log();
        printer_.reset();
        server_.reset();
        env_.clear();
        guard_.reset();
    }

    sorvane_cups::CupsResult<driver::DriverInstallResult> install(const std::string& queue, const std::string& device,
                                                                  bool make_default = false) {
        return driver::install_system_driver_elevated(SystemRunner{}, built_filter, queue, device, make_default,
                                                      "0.5.1");
    }

    sorvane_test::ProgramRun lp(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/lp"};
        argv.insert(argv.end(), args.begin(), args.end());
        return sorvane_test::run_program(argv);
    }

    // Everything the printer received for the jobs sent so far, once the spooler is idle.
    std::string received() {
        EXPECT_TRUE(server_->wait_until_no_jobs(60s));
        EXPECT_TRUE(printer_->wait_for_bytes(1, 30s)) << "the job never reached the printer";
        std::this_thread::sleep_for(200ms);  // a connection closing as the job ends
        const std::string bytes = printer_->received();
        printer_->clear();
        return bytes;
    }

    sorvane_test::TempDir home_{"sorvane-driver-e2e"};
    fs::path tmp_ = home_.path() / "tmp";
    fs::path client_root_ = home_.path() / "cups-client";
    std::unique_ptr<sorvane_test::LibraryPrintersGuard> guard_;
    std::vector<std::unique_ptr<sorvane_test::ScopedEnv>> env_;
    std::unique_ptr<sorvane_test::CupsServer> server_;
    std::unique_ptr<sorvane_test::FakeSocketPrinter> printer_;
};

TEST_F(DriverInCups, InstallsPrintsReportsAndUninstalls) {
    const std::string device = printer_->device_uri();
    const auto installed = install("Sorvane_TQ418", "  " + device + " ");
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, (driver::DriverInstallResult{"Sorvane_TQ418", device,
                                                       "/Library/Printers/Sorvane/Filters/sorvane-filter",
                                                       "/Library/Printers/Sorvane/PPDs/Sorvane_TQ418.ppd"}));
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the work folder was left behind";

    // The two files at their fixed paths, and the queue built from them.
    EXPECT_EQ(read_file(driver::system_filter_path()), read_file(built_filter));
    struct stat st{};
    ASSERT_EQ(::stat(driver::system_filter_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat(driver::system_ppd_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const std::string ppd = read_file(driver::system_ppd_path());
    EXPECT_TRUE(ppd.ends_with("*% DeviceURI: " + device + "\n*% QueueName: Sorvane_TQ418\n"));
    EXPECT_NE(read_file(server_->dir() / "ppd" / "Sorvane_TQ418.ppd")
                  .find("*cupsFilter: \"application/pdf 0 /Library/Printers/Sorvane/Filters/sorvane-filter\""),
              std::string::npos)
        << "the spooler's copy of the queue's PPD";

    const auto check = sorvane_test::run_program({"/usr/bin/cupstestppd", driver::system_ppd_path().string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(check.out.starts_with(driver::system_ppd_path().string() + ": PASS\n")) << check.out;

    const auto status = driver::driver_status(SystemRunner{}, "Sorvane_TQ418");
    EXPECT_EQ(status, (driver::DriverStatus{"Sorvane_TQ418", true, device, true,
                                            "/Library/Printers/Sorvane/Filters/sorvane-filter", true,
                                            "/Library/Printers/Sorvane/PPDs/Sorvane_TQ418.ppd"}));

    // Jobs printed to the queue come out of the fake printer as ZPL labels whose codes scan.
    const auto barcodes = sorvane_test::expected_barcodes(fixtures, "label_4x6.pdf");
    ASSERT_EQ(barcodes.size(), 4u);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::size_t labels;
        std::uint32_t height;
    };
    const Case cases[] = {
        {"queue defaults", {}, 1, 1218},
        {"4x8 label", {"-o", "svLabel=4x8"}, 1, 1624},
        {"error diffusion", {"-o", "svDither=photo"}, 1, 1218},
        {"two copies", {"-n", "2"}, 2, 1218},
    };
    const std::string pdf = (fixtures / "label_4x6.pdf").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-d", "Sorvane_TQ418"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(pdf);
        const auto run = lp(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string zpl = received();
        const auto docs = sorvane_test::split_documents(zpl);
        ASSERT_EQ(docs.size(), c.labels);
        if (c.labels == 2) {
            EXPECT_TRUE(zpl.substr(0, zpl.size() / 2) == zpl.substr(zpl.size() / 2)) << "the copies differ";
        }
        for (std::size_t i = 0; i < docs.size(); ++i) {
            SCOPED_TRACE("label " + std::to_string(i + 1));
            std::string why;
            const auto label = sorvane_test::decode_zpl_label(docs[i], &why);
            ASSERT_TRUE(label) << why;
            EXPECT_EQ(label->print_width, 812u);
            EXPECT_EQ(label->label_length, c.height);
            EXPECT_EQ(label->rows(), c.height);
            sorvane_test::TempDir work;
            EXPECT_EQ(sorvane_test::scan_label(*label, 812, work.path()), barcodes);
        }
    }

    // Without removeFiles only the queue goes; with it the whole folder goes too.
    ASSERT_TRUE(driver::uninstall_system_driver_elevated(SystemRunner{}, "Sorvane_TQ418", false));
    EXPECT_EQ(driver::driver_status(SystemRunner{}, "Sorvane_TQ418"),
              (driver::DriverStatus{"Sorvane_TQ418", false, std::nullopt, true,
                                    "/Library/Printers/Sorvane/Filters/sorvane-filter", true,
                                    "/Library/Printers/Sorvane/PPDs/Sorvane_TQ418.ppd"}));
    ASSERT_TRUE(install("Sorvane_TQ418", device));
    ASSERT_TRUE(driver::uninstall_system_driver_elevated(SystemRunner{}, "Sorvane_TQ418", true));
    const auto gone = driver::driver_status(SystemRunner{}, "Sorvane_TQ418");
    EXPECT_FALSE(gone.queue_installed);
    EXPECT_FALSE(gone.filter_installed);
    EXPECT_FALSE(gone.ppd_installed);
    EXPECT_FALSE(fs::exists(sorvane_folder));
    // Removing a queue that is not there is no failure.
    EXPECT_TRUE(driver::uninstall_system_driver_elevated(SystemRunner{}, "Sorvane_TQ418", false));
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a work folder was left behind";
}

TEST_F(DriverInCups, QueueNamesAreSanitizedAndMakeDefaultSetsTheDefault) {
    const auto installed = install("My Zebra", printer_->device_uri(), true);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(installed->queue_name, "My_Zebra");
    EXPECT_TRUE(driver::driver_status(SystemRunner{}, "My_Zebra").queue_installed);
    EXPECT_FALSE(driver::driver_status(SystemRunner{}, "My Zebra").queue_installed);
    EXPECT_TRUE(read_file(driver::system_ppd_path()).ends_with("*% QueueName: My_Zebra\n"));
    // lpoptions keeps root's default in HOME/.cups (SERVERROOT in older CUPS): both are the test's.
    EXPECT_EQ(sorvane_test::run_program({"/usr/bin/lpstat", "-d"}).out, "system default destination: My_Zebra\n");
    ASSERT_TRUE(driver::uninstall_system_driver_elevated(SystemRunner{}, "My Zebra", true));
    EXPECT_FALSE(driver::driver_status(SystemRunner{}, "My_Zebra").queue_installed);
}

// Device URIs and queue names built to break out of the script's quoting: none of them runs
// the command inside (the marker file never appears), whether CUPS accepts the URI or not.
TEST_F(DriverInCups, HostileDeviceUrisAndQueueNamesRunNoCommand) {
    const fs::path marker = home_.path() / "marker";
    const std::string touch = "touch " + marker.string();
    const std::string base = printer_->device_uri();
    const std::string hostile[] = {
        base + "/'; " + touch + "; '",
        base + "/\"; " + touch + "; \"",
        base + "/$(" + touch + ")",
        base + "/`" + touch + "`",
        base + "/;" + touch,
        base + "/\n" + touch + "\n",
        base + "/'\\''$(" + touch + ")'",
    };
    for (const auto& text : hostile) {
        SCOPED_TRACE(text);
        const auto by_device = install("Sorvane_TQ418", text);
        EXPECT_FALSE(fs::exists(marker));
        if (by_device) {
            // Accepted: the queue holds the URI exactly as given, quotes and all.
            EXPECT_EQ(driver::driver_status(SystemRunner{}, "Sorvane_TQ418").device, by_device->device);
        }
        const auto by_queue = install(text, base);
        EXPECT_FALSE(fs::exists(marker));
        ASSERT_TRUE(by_queue) << by_queue.error().message();
        EXPECT_EQ(by_queue->queue_name, driver::sanitize_queue_name(text));
        EXPECT_TRUE(driver::driver_status(SystemRunner{}, by_queue->queue_name).queue_installed);
        ASSERT_TRUE(driver::uninstall_system_driver_elevated(SystemRunner{}, text, false));
        EXPECT_FALSE(driver::driver_status(SystemRunner{}, by_queue->queue_name).queue_installed);
        EXPECT_FALSE(fs::exists(marker));
    }
    EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(DriverInCups, AScriptFailureShowsTheToolsOwnError) {
    // CUPS refuses a device URI with a scheme it has no backend for; lpadmin says why.
    const auto installed = install("Sorvane_TQ418", "nosuchscheme://printer");
    ASSERT_FALSE(installed);
    const std::string message = installed.error().message();
    EXPECT_TRUE(message.starts_with("Could not run /bin/bash: ")) << message;
    EXPECT_NE(message.find("lpadmin"), std::string::npos) << message;
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the work folder was left behind";
}

// The desktop's three driver commands, called as the page calls them, against the same spooler.
TEST_F(DriverInCups, DeskCommandsInstallPrintReportAndUninstall) {
    using nlohmann::json;
    sorvane_desk_lib::AppHandle app;
    app.executable = SORVANE_DESK_PATH;  // no filter beside it: the build tree's is found
    const auto call = [&](const char* command, const json& args) {
        const auto answer = sorvane_desk_lib::dispatch(app, command, args);
        EXPECT_TRUE(answer) << command << ": " << answer.error();
        return answer.value_or(nlohmann::ordered_json(nullptr));
    };
    const std::string device = printer_->device_uri();
    const std::string filter = fs::canonical(built_filter).string();
    const auto status = [&](const std::string& queue, bool installed, const json& dev, bool files) {
        nlohmann::ordered_json expected = nlohmann::ordered_json::object();
        expected["queueName"] = queue;
        expected["queueInstalled"] = installed;
        expected["device"] = dev;
        expected["filterInstalled"] = files;
        expected["filterPath"] = "/Library/Printers/Sorvane/Filters/sorvane-filter";
        expected["ppdInstalled"] = files;
        expected["ppdPath"] = "/Library/Printers/Sorvane/PPDs/Sorvane_TQ418.ppd";
        expected["bundledFilterPath"] = filter;
        expected["bundledFilterReady"] = true;
        return expected.dump();
    };

    EXPECT_EQ(call("get_driver_status", {}).dump(), status("Sorvane_TQ418", false, nullptr, false));
    EXPECT_EQ(call("install_system_driver", {{"queueName", " My Zebra "}, {"device", device}}).dump(),
              R"({"queueName":"My_Zebra","device":")" + device +
                  R"(","filterPath":"/Library/Printers/Sorvane/Filters/sorvane-filter",)"
                  R"("ppdPath":"/Library/Printers/Sorvane/PPDs/Sorvane_TQ418.ppd"})");
    // The status looks for the name as typed, which the installation sanitized.
    EXPECT_EQ(call("get_driver_status", {{"queueName", " My Zebra "}}).dump(), status("My Zebra", false, nullptr, true));
    EXPECT_EQ(call("get_driver_status", {{"queueName", "My_Zebra"}}).dump(), status("My_Zebra", true, device, true));

    const auto run = lp({"-d", "My_Zebra", (fixtures / "label_4x6.pdf").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto labels = sorvane_test::decode_zpl_payload(received());
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].print_width, 812u);
    EXPECT_EQ(labels[0].rows(), 1218u);

    EXPECT_TRUE(call("uninstall_system_driver", {{"queueName", "My Zebra"}, {"removeFiles", false}}).is_null());
    EXPECT_EQ(call("get_driver_status", {{"queueName", "My_Zebra"}}).dump(), status("My_Zebra", false, nullptr, true));
    EXPECT_TRUE(call("uninstall_system_driver", {{"queueName", "My_Zebra"}, {"removeFiles", true}}).is_null());
    EXPECT_EQ(call("get_driver_status", {{"queueName", "My_Zebra"}}).dump(), status("My_Zebra", false, nullptr, false));

    std::vector<std::string> logged;
    std::istringstream lines(read_file(home_.path() / "Library" / "Logs" / "sorvane-app.log"));
    for (std::string line; std::getline(lines, line);) logged.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "install system driver queue=My Zebra device=" + device + " filter=" + filter,
                          "system driver installed queue=My_Zebra filter=/Library/Printers/Sorvane/Filters/sorvane-filter "
                          "ppd=/Library/Printers/Sorvane/PPDs/Sorvane_TQ418.ppd",
                          "uninstall system driver queue=My Zebra remove_files=false",
                          "uninstall system driver queue=My_Zebra remove_files=true",
                      }));
    EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
