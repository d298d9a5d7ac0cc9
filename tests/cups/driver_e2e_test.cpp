// The system driver installed for real, as root: the install script copies the built
// sorvane-filter into CUPS' filter folder and the generated PPD into the system PPD folder, and
// creates the queue in a private cupsd whose socket:// device is a fake printer on 127.0.0.1;
// jobs printed with `lp` run through the filter and reach the printer as ZPL. Every driver file
// a test created is removed again, and what was there before is put back.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "sorvane/cups.hpp"
#include "sorvane/cups/driver.hpp"
#include "sorvane/desk.hpp"
#include "sorvane_test/file_text.hpp"
#include "sorvane_test/barcode_reader.hpp"
#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/driver_queue_test.hpp"
#include "sorvane_test/driver_files_guard.hpp"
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
const fs::path legacy_folder = driver::legacy_driver_folder;

using sorvane_test::read_file;

class DriverInCups : public sorvane_test::DriverQueueTest {
protected:
    DriverInCups() : DriverQueueTest("sorvane-driver-e2e") {}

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

};

TEST_F(DriverInCups, InstallsPrintsReportsAndUninstalls) {
    const std::string device = printer_->device_uri();
    const auto installed = install("Sorvane_TQ418", "  " + device + " ");
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, (driver::DriverInstallResult{"Sorvane_TQ418", device, "/usr/lib/cups/filter/sorvane-filter",
                                                       "/usr/share/ppd/sorvane/Sorvane_TQ418.ppd"}));
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the work folder was left behind";

    // The two files at their fixed paths, and the queue built from them.
    EXPECT_EQ(read_file(driver::system_filter_path()), read_file(built_filter));
    struct stat st{};
    ASSERT_EQ(::stat(driver::system_filter_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat(driver::system_ppd_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The shared PPD names no queue; the queue's own copy names its device and itself, and the
    // filter by name, which CUPS finds in its filter folder.
    const std::string ppd = read_file(driver::system_ppd_path());
    EXPECT_EQ(ppd.find("*% DeviceURI:"), std::string::npos);
    const std::string queue_ppd = read_file(server_->dir() / "ppd" / "Sorvane_TQ418.ppd");
    EXPECT_TRUE(queue_ppd.starts_with(ppd.substr(0, ppd.find("*DefaultPageSize"))));
    EXPECT_TRUE(queue_ppd.ends_with("*% DeviceURI: " + device + "\n*% QueueName: Sorvane_TQ418\n")) << queue_ppd;
    EXPECT_NE(queue_ppd.find("*cupsFilter: \"application/pdf 0 sorvane-filter\""), std::string::npos);

    const auto check = sorvane_test::run_program({"/usr/bin/cupstestppd", driver::system_ppd_path().string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(check.out.starts_with(driver::system_ppd_path().string() + ": PASS\n")) << check.out;

    const auto status = driver::driver_status(SystemRunner{}, "Sorvane_TQ418");
    EXPECT_EQ(status, (driver::DriverStatus{"Sorvane_TQ418", true, device, true, "/usr/lib/cups/filter/sorvane-filter",
                                            true, "/usr/share/ppd/sorvane/Sorvane_TQ418.ppd"}));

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
                                    "/usr/lib/cups/filter/sorvane-filter", true,
                                    "/usr/share/ppd/sorvane/Sorvane_TQ418.ppd"}));
    ASSERT_TRUE(install("Sorvane_TQ418", device));
    ASSERT_TRUE(driver::uninstall_system_driver_elevated(SystemRunner{}, "Sorvane_TQ418", true));
    const auto gone = driver::driver_status(SystemRunner{}, "Sorvane_TQ418");
    EXPECT_FALSE(gone.queue_installed);
    EXPECT_FALSE(gone.filter_installed);
    EXPECT_FALSE(gone.ppd_installed);
    EXPECT_FALSE(fs::exists(driver::system_ppd_path().parent_path()));
    // Removing a queue that is not there is no failure.
    EXPECT_TRUE(driver::uninstall_system_driver_elevated(SystemRunner{}, "Sorvane_TQ418", false));
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a work folder was left behind";
}

// What CUPS users set on the queue or the job reaches the labels: sizes in CUPS' and PWG's
// units, page ranges, the media, and the defaults that `lpadmin -o` writes into the queue's PPD.
TEST_F(DriverInCups, JobOptionsAndQueueDefaultsReachTheLabels) {
    ASSERT_TRUE(install("Sorvane_TQ418", printer_->device_uri()));
    const std::string label = (fixtures / "label_4x6.pdf").string();
    const std::string five_pages = (fixtures / "mixed_pages.pdf").string();
    const auto print = [&](const std::vector<std::string>& options, const std::string& document) {
        std::vector<std::string> args = {"-d", "Sorvane_TQ418"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(document);
        const auto run = lp(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return received();
    };
    const auto lpadmin = [&](const std::string& option) {
        const auto run = sorvane_test::run_program({"/usr/sbin/lpadmin", "-p", "Sorvane_TQ418", "-o", option});
        EXPECT_EQ(run.status, 0) << run.err;
    };
    struct Expected { std::size_t labels; std::uint32_t width, height; char tracking; };
    const auto expect_labels = [](const std::string& zpl, const Expected& e) {
        std::string why;
        const auto labels = sorvane_test::decode_zpl_payload(zpl, &why);
        EXPECT_EQ(why, "");
        ASSERT_EQ(labels.size(), e.labels);
        for (const auto& l : labels) {
            EXPECT_EQ(l.print_width, e.width);
            EXPECT_EQ(l.label_length, e.height);
            EXPECT_EQ(l.rows(), e.height);
            EXPECT_EQ(l.media_tracking, e.tracking);
        }
    };

    struct Case { const char* name; std::vector<std::string> options; const std::string& document; Expected expected; };
    const Case cases[] = {
        {"a custom size in millimetres", {"-o", "media=Custom.57x32mm"}, label, {1, 456, 256, 0}},
        {"CUPS' size name, in points", {"-o", "PageSize=w162h90"}, label, {1, 457, 254, 0}},
        {"a PWG size name", {"-o", "media=oe_2.25x1.25-label_2.25x1.25in"}, label, {1, 457, 254, 0}},
        {"media-col", {"-o", "media-col={media-size={x-dimension=5715 y-dimension=3175}}"}, label, {1, 457, 254, 0}},
        {"4x6 in points", {"-o", "media=Custom.288x432"}, label, {1, 812, 1218, 0}},
        {"pages 1-2", {"-P", "1-2"}, five_pages, {2, 812, 1218, 0}},
        {"pages 4 to the end", {"-P", "4-"}, five_pages, {2, 812, 1218, 0}},
        {"pages 1-2,5", {"-P", "1-2,5"}, five_pages, {3, 812, 1218, 0}},
        {"continuous media", {"-o", "svMedia=continuous"}, label, {1, 812, 1218, 'N'}},
        {"black-mark media", {"-o", "svMedia=mark"}, label, {1, 812, 1218, 'M'}},
        {"gap media", {"-o", "svMedia=gap"}, label, {1, 812, 1218, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_labels(print(c.options, c.document), c.expected);
    }

    // Defaults set on the queue; the job's own options still win.
    const std::string plain = print({}, label);
    const std::string photo = print({"-o", "svDither=photo"}, label);
    ASSERT_NE(photo, plain) << "the dither would prove nothing";
    lpadmin("svDither=photo");
    EXPECT_EQ(print({}, label), photo) << "the queue's default";
    EXPECT_EQ(print({"-o", "svDither=barcode"}, label), plain) << "the job's own choice";
    const std::string threshold_200 = print({"-o", "svThresh=200"}, label);
    ASSERT_NE(threshold_200, photo) << "the threshold would prove nothing";
    lpadmin("svThresh=Custom.200");
    EXPECT_EQ(print({}, label), threshold_200) << "a custom default";
    lpadmin("svMedia=mark");
    expect_labels(print({}, label), {1, 812, 1218, 'M'});
    lpadmin("PageSize=Custom.57x32mm");
    expect_labels(print({}, label), {1, 456, 256, 'M'});
    expect_labels(print({"-o", "svLabel=4x3", "-o", "svMedia=gap"}, label), {1, 812, 609, 0});

    // Text and PostScript jobs reach the filter as PDF made by CUPS' converters, every page of
    // them: the page ranges are the filter's to apply.
    const fs::path text = home_.path() / "three-pages.txt";
    std::ofstream(text) << "page one\fpage two\fpage three\n";
    expect_labels(print({"-P", "2-3", "-o", "svMedia=gap", "-o", "svLabel=4x6"}, text.string()), {2, 812, 1218, 0});
    const fs::path postscript = home_.path() / "three-pages.ps";
    std::ofstream(postscript) << "%!PS-Adobe-3.0\n%%Pages: 3\n"
                                 "%%Page: 1 1\n/Helvetica findfont 40 scalefont setfont 72 600 moveto (one) show showpage\n"
                                 "%%Page: 2 2\n/Helvetica findfont 40 scalefont setfont 72 600 moveto (two) show showpage\n"
                                 "%%Page: 3 3\n/Helvetica findfont 40 scalefont setfont 72 600 moveto (three) show showpage\n"
                                 "%%EOF\n";
    expect_labels(print({"-P", "2-3", "-o", "svMedia=gap", "-o", "svLabel=4x6"}, postscript.string()), {2, 812, 1218, 0});
}

TEST_F(DriverInCups, QueueNamesAreSanitizedAndMakeDefaultSetsTheDefault) {
    const auto installed = install("My Zebra", printer_->device_uri(), true);
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(installed->queue_name, "My_Zebra");
    EXPECT_TRUE(driver::driver_status(SystemRunner{}, "My_Zebra").queue_installed);
    EXPECT_FALSE(driver::driver_status(SystemRunner{}, "My Zebra").queue_installed);
    EXPECT_TRUE(read_file(server_->dir() / "ppd" / "My_Zebra.ppd").ends_with("*% QueueName: My_Zebra\n"));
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
    app.executable = SORVANE_DESK_PATH;  // no filter beside it: the build tree names its own
    const std::string filter = fs::canonical(built_filter).string();
    const sorvane_test::ScopedEnv named(sorvane_desk_lib::filter_path_variable, filter);
    const auto call = [&](const char* command, const json& args) {
        const auto answer = sorvane_desk_lib::dispatch(app, command, args);
        EXPECT_TRUE(answer) << command << ": " << answer.error();
        return answer.value_or(nlohmann::ordered_json(nullptr));
    };
    const std::string device = printer_->device_uri();
    const auto status = [&](const std::string& queue, bool installed, const json& dev, bool files) {
        nlohmann::ordered_json expected = nlohmann::ordered_json::object();
        expected["queueName"] = queue;
        expected["queueInstalled"] = installed;
        expected["device"] = dev;
        expected["filterInstalled"] = files;
        expected["filterPath"] = "/usr/lib/cups/filter/sorvane-filter";
        expected["ppdInstalled"] = files;
        expected["ppdPath"] = "/usr/share/ppd/sorvane/Sorvane_TQ418.ppd";
        expected["bundledFilterPath"] = filter;
        expected["bundledFilterReady"] = true;
        return expected.dump();
    };

    EXPECT_EQ(call("get_driver_status", {}).dump(), status("Sorvane_TQ418", false, nullptr, false));
    EXPECT_EQ(call("install_system_driver", {{"queueName", " My Zebra "}, {"device", device}}).dump(),
              R"({"queueName":"My_Zebra","device":")" + device +
                  R"(","filterPath":"/usr/lib/cups/filter/sorvane-filter",)"
                  R"("ppdPath":"/usr/share/ppd/sorvane/Sorvane_TQ418.ppd"})");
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
    std::istringstream lines(read_file(home_.path() / ".local" / "state" / "sorvane" / "sorvane-app.log"));
    for (std::string line; std::getline(lines, line);) logged.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "install system driver queue=My Zebra device=" + device + " filter=" + filter,
                          "system driver installed queue=My_Zebra filter=/usr/lib/cups/filter/sorvane-filter "
                          "ppd=/usr/share/ppd/sorvane/Sorvane_TQ418.ppd",
                          "uninstall system driver queue=My Zebra remove_files=false",
                          "uninstall system driver queue=My_Zebra remove_files=true",
                      }));
    EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
