// The desktop's print command against a real spooler: documents opened or dropped the way the
// page does it go through the real dispatcher, a private cupsd and a fake printer on
// 127.0.0.1; what the printer receives is decoded by the tests' own ZPL reader and its
// barcodes read by a real barcode reader.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>

#include "sorvane/base64.hpp"
#include "sorvane/desk.hpp"
#include "sorvane/image_codecs.hpp"
#include "sorvane_test/barcode_reader.hpp"
#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/one_queue_test.hpp"
#include "sorvane_test/received_label.hpp"
#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/zpl_decoder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// At namespace scope, so the lambda below that captures nothing can still use it.
const fs::path fixtures = SORVANE_FIXTURES_DIR;

std::string b64(const std::string& bytes) {
    // Copying into unsigned bytes keeps values above 127 intact: a char of -1 becomes 255.
    return sorvane_core::base64_encode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The base class supplies the printer, the spooler and the folders; this one adds the application
// handle that the commands are dispatched with.
class DeskPrintsThroughCups : public sorvane_test::OneQueueTest {
protected:
    DeskPrintsThroughCups() : OneQueueTest("sorvane-desk-e2e") {}
    void SetUp() override {
        OneQueueTest::SetUp();
        // Set after the base's SetUp. It is a path inside the test's home, and nothing here
        // creates a file there.
        app_.executable = home_.path() / "app" / "sorvane-desk";
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed
    // command is recorded and gives JSON null, so callers check is_object before they read fields.
    nlohmann::ordered_json ok(std::string_view command, const json& args) {
        const auto answer = sorvane_desk_lib::dispatch(app_, command, args);
        EXPECT_TRUE(answer) << command << ": " << answer.error();
        return answer ? *answer : nlohmann::ordered_json(nullptr);
    }

    sorvane_desk_lib::AppHandle app_;
};

TEST_F(DeskPrintsThroughCups, OpenedAndDroppedDocumentsReachThePrinterScannable) {
    // A PNG with real barcodes: the landscape carrier label, decoded and written as PNG.
    const auto gif = sorvane_zpl::open_image(fixtures / "carrier_landscape.gif");
    ASSERT_TRUE(gif) << gif.error().message();
    const auto png = sorvane_zpl::encode_png_image(*gif);
    ASSERT_TRUE(png) << png.error().message();
    // The document was re-encoded, but its barcodes are still those of the GIF, which is why the
    // PNG case below names the GIF as its fixture.
    const std::string png_bytes(png->begin(), png->end());

    struct Case {
        const char* name;
        const char* fixture;  // whose barcodes the label carries
        // A function, not a finished path, so each document is opened inside the loop under its
        // own trace. The lambdas capture by reference and are used while png_bytes is alive.
        std::function<std::string()> open;  // the document's path, as the page would get it
        const char* label;
        // In dots at 203 per inch: 4x6 gives 4 * 203 = 812 by 6 * 203 = 1218, and 2x1 gives 406 by
        // 203.
        std::uint32_t width, height;
        const char* backend;
    };
    const Case cases[] = {
        {"PDF opened in the dialog", "label_4x6.pdf",
         [&] {
             // Takes the place of the file dialog, so choose_pdf gets its answer without a user.
             app_.choose_file = [] { return std::optional<fs::path>(fixtures / "label_4x6.pdf"); };
             return ok("choose_pdf", json::object()).value("path", "");
         },
         "4x6", 812, 1218, "macOS PDFKit"},
        {"PNG dropped on the page", "carrier_landscape.gif",
         [&] {
             return ok("import_pdf_data", {{"filename", "carrier label.png"}, {"dataBase64", b64(png_bytes)}})
                 .value("path", "");
         },
         "4x6", 812, 1218, "image"},
        {"data-URL text file dropped on the page", "data_url_label.txt",
         [&] {
             const std::string text = sorvane_test::read_file(fixtures / "data_url_label.txt");
             return ok("import_pdf_data", {{"filename", "label.txt"}, {"dataBase64", b64(text)}}).value("path", "");
         },
         "2x1", 406, 203, "image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.open();
        ASSERT_FALSE(path.empty());
        // The printer is typed in lower case with a space; the snapshot at the end shows it
        // resolved to Zebra_ZD421.
        const auto outcome = ok("print_pdf", {{"request", {{"path", path}, {"printer", "zebra zd421"}, {"label", c.label}}}});
        ASSERT_TRUE(outcome.is_object()) << outcome.dump();
        EXPECT_EQ(outcome["printedPages"], 1);
        EXPECT_EQ(outcome["pageCount"], 1);
        EXPECT_EQ(outcome["backend"], c.backend);
        const auto label = received_label(outcome["bytes"].get<std::size_t>());
        EXPECT_EQ(label.print_width, c.width);
        EXPECT_EQ(label.rows(), c.height);
        // The expected codes come from the source fixture, not from the command's answer, so a
        // label that is well formed but unreadable fails here.
        sorvane_test::expect_barcodes_read(label, sorvane_test::expected_barcodes(fixtures, c.fixture),
                                           work_ / (std::string(c.fixture) + ".pgm"));
        // Checked after each document, so the trace names the one that left something.
        EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary files left behind";
    }
    // The last print is remembered, and the snapshot sees the real queue ready.
    const auto snapshot = ok("bootstrap_state", json::object());
    // The name is kept as typed, not as resolved. The label size is that of the last case in the
    // table, so reordering the cases changes the next expectation.
    EXPECT_EQ(snapshot["settings"]["lastPrinter"], "zebra zd421");
    EXPECT_EQ(snapshot["settings"]["lastLabelSize"], "2x1");
    EXPECT_EQ(snapshot["printerStatus"]["ready"], true) << snapshot["printerStatus"].dump();
    EXPECT_EQ(snapshot["printerStatus"]["resolved"], "Zebra_ZD421");
}

TEST_F(DeskPrintsThroughCups, CopiesArriveAsManyTimes) {
    // Neither a printer nor a label size is given here, so the command has to settle both itself.
    const auto outcome = ok("print_pdf", {{"request", {{"path", (fixtures / "label_4x6.pdf").string()}, {"copies", 2}, {"dpi", 300}}}});
    ASSERT_TRUE(outcome.is_object());
    // The reported size covers one copy even though two were asked for, hence the wait for twice
    // as many bytes.
    const std::size_t one = outcome["bytes"].get<std::size_t>();
    ASSERT_TRUE(printer_->wait_for_bytes(2 * one, 30s));
    // Idle is awaited after the bytes, so a surplus copy would be there to make the label count
    // wrong.
    ASSERT_TRUE(server_->wait_until_no_jobs(30s));
    const auto labels = sorvane_test::decode_zpl_payload(printer_->received());
    ASSERT_EQ(labels.size(), 2u);
    // At 300 dots per inch a label 4 inches wide has 4 * 300 = 1200 dots, so the requested dpi
    // must have been used.
    for (const auto& label : labels) EXPECT_EQ(label.print_width, 1200u);
}

}  // namespace
