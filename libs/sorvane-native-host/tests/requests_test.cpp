// Requests answered in-process, with fake outside programs alone on PATH.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "sorvane_test/fake_tools.hpp"
#include "sorvane_test/pdf_writer.hpp"
#include "sorvane/base64.hpp"
#include "sorvane/native_host.hpp"
#include "sorvane/version.hpp"
#include "sorvane_test/scoped_env.hpp"

namespace sorvane_native_host {
namespace {

namespace fs = std::filesystem;

// Gives each test its own HOME under the fixture's root, beside the fake tools on PATH, so
// requests handled in this process do not use the real home directory.
class Requests : public sorvane_test::FakeToolsOnPath {
protected:
    void SetUp() override {
        FakeToolsOnPath::SetUp();
        fs::create_directories(root_ / "home");
        home_.emplace("HOME", (root_ / "home").string());
    }
    void TearDown() override { home_.reset(); }

private:
    // Optional so that the override can begin in SetUp, once its directory exists, and end in
    // TearDown rather than with the object.
    std::optional<sorvane_test::ScopedEnv> home_;
};

// The fake lpstat sleeps for 60 seconds, far beyond the deadline, and calls sleep by its full path
// because PATH holds only the fakes.
TEST_F(Requests, ACheckOnACupsThatNeverAnswersEndsWithTheToolsName) {
    // CUPS waiting on an unreachable server: lpstat never answers.
    add_tool("lpstat", "exec /bin/sleep 60");
    // Only the query deadline is shortened, to 300 milliseconds, so the test need not wait out the
    // sleep. The same figure must appear in the error text.
    const sorvane_cups::SystemRunner runner(sorvane_cups::ToolDeadlines{.query = std::chrono::milliseconds(300)});
    // ok is false because the check failed, while helperOk stays true because the host itself
    // answered. The version and an empty printer list are still sent.
    const json reply = handle_request({{"command", "checkPrinter"}, {"printer", "Zebra"}}, runner);
    EXPECT_EQ(reply, (json{{"ok", false},
                           {"helperOk", true},
                           {"version", sorvane_core::version},
                           {"printers", json::array()},
                           {"error", "Could not run lpstat -v: lpstat did not answer within 300 milliseconds."}}));
    // The same failure under listPrinters carries only ok and error; comparing whole objects
    // catches an extra member as well as a missing one.
    EXPECT_EQ(handle_request({{"command", "listPrinters"}}, runner),
              (json{{"ok", false}, {"error", "Could not run lpstat -v: lpstat did not answer within 300 milliseconds."}}));
}

// The host reads a payload (and a .txt's content) from its own temporary copy: a PDF that
// Poppler refuses is named as its sender knows it, never by that copy's path.
TEST_F(Requests, ADamagedPdfIsNamedAsTheUserKnowsIt) {
    // The text begins with a PDF signature, so it passes the type check and fails only when
    // Poppler opens it.
    const std::string damaged = "%PDF-1.7\nthis is not really a PDF\n";
    const std::string payload = sorvane_core::base64_encode(std::vector<std::uint8_t>(damaged.begin(), damaged.end()));
    const fs::path text = work_ / "label data.txt";
    const fs::path pdf = work_ / "broken.pdf";
    sorvane_test::write_file(text, damaged);
    sorvane_test::write_file(pdf, damaged);
    // A PDF opened in place is reported by its resolved path, so the expected text needs the
    // canonical directory in case the temporary one is reached through a link. A text file is
    // reported just as the request spelled it.
    const std::string real_work = fs::canonical(work_).string();
    const std::string refused = "Poppler could not open this PDF: ";
    struct Case { const char* name; json request; std::string error; };
    // Each source is tried through both print and preview, except the payload without a filename,
    // which is tried in print and falls back to "label.pdf".
    const Case cases[] = {
        {"print, payload", {{"command", "printPdfData"}, {"dataBase64", payload}, {"filename", "Shipping label.pdf"}},
         refused + "Shipping label.pdf"},
        {"print, payload without a name", {{"command", "printPdfData"}, {"dataBase64", payload}}, refused + "label.pdf"},
        {"preview, payload", {{"command", "previewLabelData"}, {"dataBase64", payload}, {"filename", "a.pdf"}},
         refused + "a.pdf"},
        {"print, a text file's content", {{"command", "printPdfPath"}, {"path", text.string()}},
         refused + text.string()},
        {"preview, a text file's content", {{"command", "previewLabel"}, {"path", text.string()}},
         refused + text.string()},
        {"print, the file itself", {{"command", "printPdfPath"}, {"path", pdf.string()}},
         refused + real_work + "/broken.pdf"},
        {"preview, the file itself", {{"command", "previewLabel"}, {"path", pdf.string()}},
         refused + real_work + "/broken.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handle_request(c.request, sorvane_cups::SystemRunner{}),
                  (json{{"ok", false}, {"error", c.error}, {"helperOk", true}}));
        // Checked after each reply, so a copy must be gone even when its document was refused.
        // Opening the PDF in place should leave nothing here either.
        EXPECT_EQ(temp_entries(), 0u) << "the temporary copy was left behind";
    }
}

// These requests fail before any command is chosen, and their replies have no helperOk member,
// unlike those for a refused PDF.
TEST_F(Requests, ARequestThatIsNoObjectOrNamesNoCommandIsToldSo) {
    const std::string not_object = "A request must be a JSON object with a \"command\" member.";
    const std::string no_name = "A request must name its \"command\" as a string.";
    struct Case { const char* name; json request; std::string expected; };
    // The array holds a well-formed ping object, so its refusal rests on the outer type alone. An
    // empty object passes that first test and gets the second message, as does a command of the
    // wrong type.
    const Case cases[] = {
        {"an array", json::array({{{"command", "ping"}}}), not_object},
        {"a string", "ping", not_object},
        {"null", nullptr, not_object},
        {"a number", 7, not_object},
        {"no command", json{{"printer", "Zebra"}}, no_name},
        {"a numeric command", json{{"command", 1}}, no_name},
        {"an empty object", json::object(), no_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handle_request(c.request, sorvane_cups::SystemRunner{}), (json{{"ok", false}, {"error", c.expected}}));
    }
}

}  // namespace
}  // namespace sorvane_native_host
