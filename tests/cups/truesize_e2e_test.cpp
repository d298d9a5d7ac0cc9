// `lp -o svFit=actual` through the system driver's queue in a private cupsd: the option travels
// with the job to sorvane-filter, and the fake printer on 127.0.0.1 receives the label of a
// letter page at its real size, byte for byte what the filter makes of the same options.

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include "sorvane/cups.hpp"
#include "sorvane/cups/driver.hpp"
#include "sorvane_test/barcode_reader.hpp"
#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/driver_queue_test.hpp"
#include "sorvane_test/driver_files_guard.hpp"
#include "sorvane_test/received_label.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/scoped_env.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path fixtures = SORVANE_FIXTURES_DIR;

class ActualSizeInCups : public sorvane_test::DriverQueueTest {
protected:
    ActualSizeInCups() : DriverQueueTest("sorvane-truesize-e2e") {}
};

}  // namespace

TEST_F(ActualSizeInCups, LpWithSvFitActualPrintsTheLabelAtItsSize) {
    const auto installed = sorvane_cups::driver::install_system_driver_elevated(
        sorvane_cups::SystemRunner{}, SORVANE_FILTER_PATH, "Sorvane_TQ418", printer_->device_uri(), false, "0.5.1");
    ASSERT_TRUE(installed) << installed.error().message();
    const std::string pdf = (fixtures / "letter_top_label.pdf").string();
    const auto barcodes = sorvane_test::expected_barcodes(fixtures, "letter_top_label.pdf");
    ASSERT_EQ(barcodes.size(), 4u);

    // The sample's label keeps 1.4 points of white inside its 4 x 6 inch edge: its ink is 8
    // dots short of the label at 203 dpi, 12 at 300. Without svFit the whole letter page is
    // shrunk onto the label: the label, lying turned on the page, shows its 1210 dots of
    // length across the label's width shrunk to 47 %.
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string filter_options;
        std::uint32_t width, height, ink_width;
    };
    const Case cases[] = {
        {"actual at 203 dpi", {"-o", "svFit=actual"}, "svFit=actual", 812, 1218, 804},
        {"actual at 300 dpi", {"-o", "svFit=actual", "-o", "svPrinterDpi=300"}, "svFit=actual svPrinterDpi=300", 1200,
         1800, 1188},
        {"the queue's default fit", {}, "", 812, 1218, 569},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto direct = sorvane_test::run_program({SORVANE_FILTER_PATH, "1", "u", "t", "1", c.filter_options, pdf});
        ASSERT_EQ(direct.status, 0) << direct.err;

        std::vector<std::string> lp = {"/usr/bin/lp", "-d", "Sorvane_TQ418"};
        lp.insert(lp.end(), c.options.begin(), c.options.end());
        lp.push_back(pdf);
        const auto run = sorvane_test::run_program(lp);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto label = sorvane_test::received_label(*server_, *printer_, direct.out.size());
        EXPECT_EQ(sorvane_test::decode_zpl_payload(direct.out).at(0).dots, label.dots) << "the queue's label differs";
        ASSERT_EQ(label.print_width, c.width);
        ASSERT_EQ(label.rows(), c.height);

        const auto ink = sorvane_test::ink_extent(label);
        ASSERT_TRUE(ink);
        EXPECT_NEAR(double(ink->width()), double(c.ink_width), 2.0);
        EXPECT_NEAR(double(ink->left), double(c.width - 1 - ink->right), 2.0);
        if (!c.filter_options.empty()) {
            sorvane_test::TempDir work;
            EXPECT_EQ(sorvane_test::scan_label(label, c.width, work.path()), barcodes);
        }
    }
    EXPECT_TRUE(sorvane_cups::driver::uninstall_system_driver_elevated(sorvane_cups::SystemRunner{}, "Sorvane_TQ418", true));
}
