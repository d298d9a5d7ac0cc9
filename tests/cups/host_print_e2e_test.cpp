// The browser host's print commands against a real spooler: the built sorvane-desk, started
// the way a browser starts it, submits through a private cupsd to a fake printer on 127.0.0.1.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/native_host_call.hpp"
#include "sorvane_test/one_queue_test.hpp"
#include "sorvane_test/received_label.hpp"
#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane/base64.hpp"
#include "sorvane/image_codecs.hpp"
#include "sorvane_test/zpl_decoder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string desk = SORVANE_DESK_PATH;
const fs::path fixtures = SORVANE_FIXTURES_DIR;

// The private HOME, the temporary folder, the fake printer and received_label are inherited from
// OneQueueTest; this class adds only the way to put a request to the host.
class HostPrintsThroughCups : public sorvane_test::OneQueueTest {
protected:
    HostPrintsThroughCups() : OneQueueTest("sorvane-host-e2e") {}

    // HOME and TMPDIR point into the fixture's folders, so the settings and leftovers checked
    // below are those of this test. The XDG variables are emptied because the XDG specification
    // treats an empty one as unset, which keeps a developer's own folders out of the run.
    json ask(const json& request) {
        return sorvane_test::ask_native_host(
            desk, request, {{"HOME", home_.path().string()}, {"TMPDIR", tmp_.string()}, {"LC_ALL", "C"},
                    {"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", ""}, {"XDG_CACHE_HOME", ""}});
    }
};

}  // namespace

TEST_F(HostPrintsThroughCups, DocumentsByPathAndByContentReachThePrinter) {
    const std::string pdf = sorvane_test::read_file(fixtures / "label_4x6.pdf");
    const std::string data_url = sorvane_test::read_file(fixtures / "data_url_label.txt");
    sorvane_core::Image bars(600, 400, sorvane_core::PixelFormat::Gray8, 255);
    // One black dot in every four across rows 50 to 349 gives 150 bars, at x = 0, 4, ... 596, on a
    // white ground.
    for (std::uint32_t y = 50; y < 350; ++y)
        for (std::uint32_t x = 0; x < 600; x += 4) bars.row(y)[x] = 0;
    const auto png = sorvane_zpl::encode_png_gray(bars).value();
    const auto b64 = [](const std::string& s) { return sorvane_core::base64_encode(std::vector<std::uint8_t>(s.begin(), s.end())); };

    struct Case {
        const char* name;
        json request;
        std::uint32_t width, height;
        const char* backend;
    };
    // The expected sizes are the label's inches times the resolution, not the size of the input:
    // 4x6 is 812x1218 at 203 dpi and 1200x1800 at 300. The 600x400 PNG on a 3x2 label must
    // therefore come out as 609x406.
    const Case cases[] = {
        {"PDF by path", {{"command", "printPdfPath"}, {"path", (fixtures / "label_4x6.pdf").string()}}, 812, 1218, "macOS PDFKit"},
        {"PDF by content at 300 dpi", {{"command", "printPdfData"}, {"dataBase64", b64(pdf)}, {"filename", "label.pdf"}, {"dpi", 300}},
         1200, 1800, "macOS PDFKit"},
        {"PNG by content", {{"command", "printPdfData"}, {"dataBase64", sorvane_core::base64_encode(png)}, {"filename", "bars.png"}, {"label", "3x2"}},
         609, 406, "image"},
        {"data-URL text file by path", {{"command", "printPdfPath"}, {"path", (fixtures / "data_url_label.txt").string()}, {"label", "2x1"}},
         406, 203, "image"},
        {"data-URL text file by content", {{"command", "printPdfData"}, {"dataBase64", b64(data_url)}, {"filename", "label.txt"}, {"label", "2x1"}},
         406, 203, "image"},
    };
    // Each case is copied because the printer's name is added to its request.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // Lower case and a space on purpose: the queue is listed as Zebra_ZD421, and the host must
        // still find it.
        c.request["printer"] = "zebra zd421";
        const json reply = ask(c.request);
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["printedPages"], 1);
        EXPECT_EQ(reply["backend"], c.backend);
        const auto label = received_label(reply["bytes"].get<std::size_t>());
        EXPECT_EQ(label.print_width, c.width);
        EXPECT_EQ(label.rows(), c.height);
        // Checked inside the loop, so a leftover is traced to the case that made it.
        EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary files left behind";
    }
    // The name is kept as the requests spelled it, not as the queue is called.
    EXPECT_EQ(ask({{"command", "getSettings"}})["settings"]["lastPrinter"], "zebra zd421");
}

TEST_F(HostPrintsThroughCups, CheckAndListSeeTheRealQueue) {
    const json list = ask({{"command", "listPrinters"}});
    ASSERT_EQ(list["ok"], true) << list.dump();
    // The braces build an array of one object, so a second queue or an extra field fails too. The
    // outer parentheses keep the macro from splitting its arguments at the commas.
    EXPECT_EQ(list["printers"], (json{{{"name", "Zebra_ZD421"}, {"device", printer_->device_uri()}, {"isZebraLike", true}}}));
    const json check = ask({{"command", "checkPrinter"}});  // "Auto": the only queue
    EXPECT_EQ(check["ok"], true) << check.dump();
    EXPECT_EQ(check["printer"]["connectionState"], "connected");
    EXPECT_EQ(check["printer"]["connectionDetail"], "Reached " + printer_->address() + ".");
}
