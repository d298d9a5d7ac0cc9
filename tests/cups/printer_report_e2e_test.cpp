// What the printer itself says, on every road, through a private cupsd: a raw queue in front
// of the virtual printer in each of its states (its state file changes it while it runs), a
// listener that never answers and one that answers garbage. The browser host and the window's
// commands must report a fault and never call the job a plain success; the labels still come
// out once the printer is ready. Every road is a program of its own: the browser host, and
// the window's commands through the same dispatch the window calls.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/loopback_listener.hpp"
#include "sorvane_test/native_host_call.hpp"
#include "sorvane_test/one_queue_test.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/virtual_printer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string desk = SORVANE_DESK_PATH;
const fs::path fixtures = SORVANE_FIXTURES_DIR;

// The private cupsd and HOME of OneQueueTest, with a second queue in front of the virtual printer.
class PrinterReportOnEveryRoad : public sorvane_test::OneQueueTest {
protected:
    PrinterReportOnEveryRoad() : OneQueueTest("sorvane-report-e2e") {}

    void SetUp() override {
        OneQueueTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(labels_);
        set_state("ready");
        zebra_ = sorvane_test::VirtualPrinterProcess::start(SORVANE_VPRINTER_PATH, labels_,
                                                            {"--state-file", state_file_.string()});
        ASSERT_TRUE(zebra_);
        ASSERT_TRUE(server_->add_queue(queue, zebra_->device_uri()));
    }

    void set_state(const std::string& state) { std::ofstream(state_file_) << state << "\n"; }

    json host(const json& request) {
        return sorvane_test::ask_native_host(
            desk, request, {{"HOME", home_.path().string()}, {"TMPDIR", tmp_.string()}, {"LC_ALL", "C"}});
    }

    // The window's command, answered by the window's own dispatch in a process of its own.
    json window(const std::string& command, const json& args) {
        sorvane_test::RunOptions options;
        options.input = json{{"command", command}, {"args", args}}.dump() + "\n";
        const auto run = sorvane_test::run_program({SORVANE_DESK_DISPATCH_PATH}, options);
        const json answer = json::parse(run.out, nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.contains("ok")) << run.out << run.err;
        return answer.is_object() && answer.contains("ok") ? answer["ok"] : json();
    }

    // Output lines of the virtual printer holding `what` (".png " for a label drawn).
    static std::size_t count(const std::vector<std::string>& lines, std::string_view what) {
        std::size_t n = 0;
        for (const auto& line : lines) n += line.find(what) != std::string::npos;
        return n;
    }

    static constexpr const char* queue = "Virtual_ZD421";
    fs::path labels_ = home_.path() / "labels";
    fs::path state_file_ = home_.path() / "printer-state";
    std::unique_ptr<sorvane_test::VirtualPrinterProcess> zebra_;
};

TEST_F(PrinterReportOnEveryRoad, AFaultIsReportedAndTheLabelsComeOutOnceReady) {
    struct Case {
        const char* state;
        const char* code;      // nullptr: no fault
        const char* text;
        const char* remedy;
    };
    const Case cases[] = {
        {"ready", nullptr, "", ""},
        {"paper-out", "media-empty", "paper out", "they print once labels are loaded"},
        {"head-open", "cover-open", "head open", "they print once the print head is closed"},
        {"paused", "paused", "paused", "they print once the printer is resumed"},
        {"ribbon-out", "marker-supply-empty", "ribbon out", "they print once the ribbon is replaced"},
    };
    const std::string pdf = (fixtures / "label_4x6.pdf").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        set_state(c.state);
        constexpr std::string_view drawn = ".png ";
        constexpr std::string_view waiting = " waits: the printer is ";
        const std::size_t drawn_before = count(zebra_->out_lines(), drawn);
        const std::size_t waits_before = count(zebra_->out_lines(), waiting);

        const auto started = std::chrono::steady_clock::now();
        const json check = host({{"command", "checkPrinter"}, {"printer", queue}});
        // The printer answers at once; a status check never waits past its deadline anyway.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(check["ok"], c.code == nullptr);
        EXPECT_EQ(check["printer"]["connectionState"], "connected");
        const json report = check["printer"]["printerReport"];
        EXPECT_EQ(report["answered"], true);
        EXPECT_EQ(report["conditions"], c.code ? json::array({c.code}) : json::array());
        if (c.code) {
            const std::string said = std::string("The printer reports: ") + c.text + ".";
            EXPECT_EQ(check["error"], said);
            EXPECT_EQ(check["printer"]["connectionDetail"], said);
        }

        const auto snapshot = window("refresh_environment", {{"requestedPrinter", queue}});
        // A fault warns in the window but leaves Print usable: the printer keeps the job.
        EXPECT_EQ(snapshot["printerStatus"]["ready"], true);
        EXPECT_EQ(snapshot["printerStatus"]["printerReport"]["hasError"], c.code != nullptr);

        const json printed = host({{"command", "printPdfPath"}, {"path", pdf}, {"printer", queue}});
        EXPECT_EQ(printed["ok"], true) << printed.dump();
        const auto outcome = window("print_pdf", {{"request", {{"path", pdf}, {"printer", queue}}}});
        if (c.code) {
            EXPECT_EQ(printed["warning"], std::string("The printer reports: ") + c.text + "; " + c.remedy + ".");
            EXPECT_EQ(printed["printerReport"]["conditions"], json::array({c.code}));
            EXPECT_EQ(outcome["printerReport"]["hasError"], true);
            EXPECT_EQ(outcome["printerReport"]["remedy"], c.remedy);
            // The printer holds the first job (the spooler sends the next after it) until its
            // fault is cleared.
            ASSERT_TRUE(zebra_->wait_until(
                [&](const auto& out, const auto&) { return count(out, waiting) > waits_before; }, 30s));
            set_state("ready");
        } else {
            EXPECT_FALSE(printed.contains("warning"));
            EXPECT_FALSE(outcome.contains("printerReport") && outcome["printerReport"]["hasError"] == true);
        }
        // Both labels come out once the printer is ready.
        ASSERT_TRUE(zebra_->wait_until(
            [&](const auto& out, const auto&) { return count(out, drawn) >= drawn_before + 2; }, 60s))
            << server_->error_log();
    }
    EXPECT_EQ(count(zebra_->out_lines(), ".png "), 2 * std::size(cases));
    EXPECT_EQ(count(zebra_->out_lines(), " waits: the printer is "), std::size(cases) - 1);
    EXPECT_EQ(zebra_->err_lines(), std::vector<std::string>{});
}

TEST_F(PrinterReportOnEveryRoad, APrinterThatDoesNotAnswerIsNoReport) {
    // Each takes connections and reads what comes until the peer hangs up.
    const sorvane_test::LoopbackListener silent;
    const sorvane_test::LoopbackListener garbage(
        sorvane_test::LoopbackReply::at_once(std::string(200, '\x02') + "HTTP/1.1 400 Bad Request\r\n\r\n"));
    ASSERT_TRUE(server_->add_queue("Silent", silent.device_uri()));
    ASSERT_TRUE(server_->add_queue("Garbage", garbage.device_uri()));
    for (const char* queue : {"Silent", "Garbage"}) {
        SCOPED_TRACE(queue);
        const auto started = std::chrono::steady_clock::now();
        const json check = host({{"command", "checkPrinter"}, {"printer", queue}});
        // The deadline (1.5 s) plus the host's start and lpstat, with room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
        EXPECT_EQ(check["ok"], true) << check.dump();
        EXPECT_EQ(check["printer"]["connectionState"], "connected");
        EXPECT_FALSE(check["printer"].contains("printerReport"));

        const auto snapshot = window("refresh_environment", {{"requestedPrinter", queue}});
        EXPECT_EQ(snapshot["printerStatus"]["ready"], true);
        EXPECT_FALSE(snapshot["printerStatus"].contains("printerReport"));

        // Printing is as it was before printers were asked: sent, no warning.
        const std::string pdf = (fixtures / "label_4x6.pdf").string();
        const json printed = host({{"command", "printPdfPath"}, {"path", pdf}, {"printer", queue}});
        EXPECT_EQ(printed["ok"], true) << printed.dump();
        EXPECT_FALSE(printed.contains("warning") || printed.contains("printerReport")) << printed.dump();
        const auto outcome = window("print_pdf", {{"request", {{"path", pdf}, {"printer", queue}}}});
        EXPECT_FALSE(outcome.is_null());
        EXPECT_FALSE(outcome.contains("printerReport")) << outcome.dump();
    }
    EXPECT_TRUE(server_->wait_until_no_jobs(60s));
}

}  // namespace
