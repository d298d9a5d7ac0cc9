// The CUPS layer against a real spooler: a private cupsd whose socket:// queues lead to fake
// printers on 127.0.0.1.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <iterator>

#include "sorvane_test/cups_harness.hpp"
#include "sorvane/cups.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvane_cups::CupsError;
using sorvane_cups::PrinterCheck;
using sorvane_cups::PrinterInfo;
using sorvane_cups::SystemRunner;
using sorvane_test::CupsServer;
using sorvane_test::FakeSocketPrinter;
using sorvane_test::LoopbackPort;
using sorvane_test::ScopedEnv;
using sorvane_test::TempDir;

// Runs real programs and remembers which, so a test can tell that lp never ran.
class RecordingRunner final : public sorvane_cups::CommandRunner {
public:
    std::expected<sorvane_cups::ProcessResult, std::string> run(
        const std::string& program, const std::vector<std::string>& args) const override {
        // The call is noted before the program starts, so one that cannot be run is listed too.
        // Without arguments no space follows the name; "lpstat" with {"-v"} becomes "lpstat -v".
        calls.push_back(program + (args.empty() ? "" : " ") + join(args));
        return SystemRunner{}.run(program, args);
    }
    // Mutable because run is const in the interface and the tests hold their runner as a const
    // object.
    mutable std::vector<std::string> calls;

private:
    // Joins with single spaces and no quoting, which is enough to compare with an expected command
    // line: {"-d", "Office"} gives "-d Office".
    static std::string join(const std::vector<std::string>& args) {
        std::string out;
        for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
        return out;
    }
};

// A label as the converter writes it, plus every byte value: a raw queue must pass all of them.
std::string zpl_payload() {
    // Two labels, the second with a carriage return and line feed inside its text, so a queue that
    // converted line ends would be caught.
    std::string payload =
        "^XA\n^PW812\n^LL1218\n^LH0,0\n^MNY\n~SD15\n^PR4\n"
        "^FO0,0^GFA,16,16,2,:Z64:eJxjYGBgAAAABAAB:4E5B\n^PQ1\n^XZ\n\n"
        "^XA\n^FO50,50^A0N,40,40^FDSorvane\r\n^FS\n^XZ\n";
    // The counter is an int because an unsigned char could never reach 256. The zero byte is among
    // those added, so the payload must be handled by its length, not as a C string.
    for (int b = 0; b < 256; ++b) payload += static_cast<char>(b);
    return payload;
}

std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Each test gets its own home, temp folder and spooler, which starts without queues; a test adds
// the ones it needs. A failed ASSERT in SetUp skips the test body, yet TearDown still runs.
class RealCups : public ::testing::Test {
protected:
    void SetUp() override {
        SORVANE_REQUIRE_PRIVATE_CUPSD();
        home_ = std::make_unique<TempDir>("sorvane-cups-e2e");
        ASSERT_TRUE(home_->ok());
        tmp_ = home_->path() / "tmp";
        // TMPDIR names this folder below, so temp_entries sees what the test's own print calls
        // leave behind and not the files of other programs.
        fs::create_directory(tmp_);
        // Set before the spooler starts, since a child process takes its environment when it is
        // started.
        env_.push_back(std::make_unique<ScopedEnv>("HOME", home_->path().string()));
        env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", tmp_.string()));
        // English unless a test asks for Chinese; LC_ALL wins over whatever the caller set.
        env_.push_back(std::make_unique<ScopedEnv>("LC_ALL", "C"));
        auto server = CupsServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
    }

    void TearDown() override {
        // server_ is null when SetUp stopped before the spooler was up, so it is tested before its
        // log is read.
        if (HasFailure() && server_) std::cerr << "---- cupsd error_log ----\n" << server_->error_log();
    }

    // "Zebra_ZP_500" (Zebra-like by name) and "Office" (not), each with its own fake printer.
    void add_label_queues() {
        auto zebra = FakeSocketPrinter::start();
        auto office = FakeSocketPrinter::start();
        ASSERT_TRUE(zebra) << zebra.error();
        ASSERT_TRUE(office) << office.error();
        // The fixture takes the printers over before any queue points to them, so they keep
        // listening after this function returns.
        zebra_ = std::move(*zebra);
        office_ = std::move(*office);
        ASSERT_TRUE(server_->add_queue("Zebra_ZP_500", zebra_->device_uri()));
        ASSERT_TRUE(server_->add_queue("Office", office_->device_uri()));
    }

    std::size_t temp_entries() const {
        // A default-constructed directory_iterator is the end, so the distance is the number of
        // direct entries; a folder counts as one whatever it holds.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()));
    }

    // Every job the spooler has ever seen, finished ones included.
    std::string all_jobs() const {
        // Both output streams are joined, and a program that could not run gives its error text,
        // so comparing with "" also fails when lpstat complains.
        const auto r = SystemRunner{}.run("lpstat", {"-W", "all", "-o"});
        return r ? r->out + r->err : r.error();
    }

    std::unique_ptr<TempDir> home_;
    fs::path tmp_;
    // Held by pointer, so growth of the vector moves pointers and not the ScopedEnv objects.
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    // Both stay null in a test that does not call add_label_queues.
    std::unique_ptr<FakeSocketPrinter> zebra_, office_;
    std::unique_ptr<CupsServer> server_;  // last: stopped before the printers and the folders go
};

TEST_F(RealCups, ListsAndResolvesTheRealQueues) {
    add_label_queues();
    const auto queues = sorvane_cups::list_printer_queues(SystemRunner{});
    ASSERT_TRUE(queues) << queues.error().message();
    // Zebra_ZP_500 comes first here, while the messages below name Office first. The last value is
    // true for the queue with the Zebra-like name.
    EXPECT_EQ(*queues, (std::vector<PrinterInfo>{{"Zebra_ZP_500", zebra_->device_uri(), true},
                                                 {"Office", office_->device_uri(), false}}));

    const auto devices = sorvane_cups::printer_devices(SystemRunner{});
    ASSERT_TRUE(devices) << devices.error().message();
    struct Case {
        const char* requested;
        std::string expected;  // the queue, or the error message
    };
    // Case may differ, and spaces may stand for underscores. "TQ418_ZPL" leads to the Zebra queue
    // although no queue bears that name, while "Auto" is refused with these two queues.
    const Case cases[] = {
        {"Office", "Office"},
        {"zebra zp 500", "Zebra_ZP_500"},
        {"TQ418_ZPL", "Zebra_ZP_500"},
        {"office", "Office"},
        {"Auto",
         "Could not choose a printer automatically. Enter the exact printer queue name. Available "
         "printers: Office, Zebra_ZP_500"},
        {"Nope", "Printer \"Nope\" was not found. Available printers: Office, Zebra_ZP_500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        const auto resolved = sorvane_cups::resolve_printer_name(c.requested, *devices);
        // The queue name and the error message are both plain text, so one table covers success
        // and failure, and a mismatch prints whichever came back.
        EXPECT_EQ(resolved ? *resolved : resolved.error().message(), c.expected);
    }
}

TEST_F(RealCups, ReadsTheQueuesFromChineseLpstat) {
    add_label_queues();
    // Declared after the queues are added; it replaces the "C" from SetUp for the lpstat calls
    // that follow.
    const ScopedEnv chinese("LC_ALL", "zh_CN.UTF-8");
    const auto raw = sorvane_cups::command_output(SystemRunner{}, {"-v"});
    ASSERT_TRUE(raw) << raw.error().message();
    // Without this check an English answer would let the expectations below pass and prove nothing
    // about Chinese.
    ASSERT_NE(raw->find("用于 Office 的设备"), std::string::npos) << "CUPS did not answer in Chinese: " << *raw;

    const auto devices = sorvane_cups::printer_devices(SystemRunner{});
    ASSERT_TRUE(devices) << devices.error().message();
    EXPECT_EQ(*devices, (sorvane_cups::DeviceMap{{"Office", office_->device_uri()},
                                                 {"Zebra_ZP_500", zebra_->device_uri()}}));
}

TEST_F(RealCups, PrintsRawZplByteForByte) {
    add_label_queues();
    const std::string payload = zpl_payload();
    for (const std::uint32_t copies : {1u, 3u}) {
        SCOPED_TRACE("copies " + std::to_string(copies));
        // Drops the bytes of the round before; otherwise the second round would find 1 + 3 = 4
        // copies instead of 3.
        zebra_->clear();
        const auto printed = sorvane_cups::print_raw_payload(SystemRunner{}, payload, "Zebra_ZP_500", copies);
        ASSERT_TRUE(printed) << printed.error().message();
        EXPECT_EQ(temp_entries(), 0u);

        // CUPS sends the copies through the socket backend as it sees fit (today: one
        // connection with the file repeated); what the printer must get is every copy, intact.
        const std::string expected = repeat(payload, copies);
        // The full length is awaited first, then an idle spooler, so the comparison after both
        // also catches bytes sent beyond the expected copies.
        EXPECT_TRUE(zebra_->wait_for_bytes(expected.size(), 60s)) << zebra_->received().size() << " bytes arrived";
        ASSERT_TRUE(server_->wait_until_no_jobs(60s));
        EXPECT_EQ(zebra_->received(), expected);
        EXPECT_EQ(office_->received(), "");
    }
}

TEST_F(RealCups, UnknownPrinterFailsWithoutRunningLp) {
    add_label_queues();
    const RecordingRunner runner;
    const auto printed = sorvane_cups::print_raw_payload(runner, zpl_payload(), "Nope", 1);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().kind(),
              CupsError::Kind(sorvane_cups::CupsError::PrinterNotFound{"Nope", "Office, Zebra_ZP_500"}));
    EXPECT_EQ(printed.error().message(), "Printer \"Nope\" was not found. Available printers: Office, Zebra_ZP_500");
    // The whole list is compared, so the lookup through lpstat is allowed and one further call, lp
    // included, fails the test.
    EXPECT_EQ(runner.calls, std::vector<std::string>{"lpstat -v"});
    EXPECT_EQ(temp_entries(), 0u);
    // Asks the spooler itself, which would show a job even if it had not gone through the runner.
    EXPECT_EQ(all_jobs(), "");
}

TEST_F(RealCups, CheckPrinterProbesTheQueuesDevice) {
    add_label_queues();
    // The two ports fail differently: one refuses at once, the other stays silent until the
    // probe's own time limit ends the wait.
    auto refusing = LoopbackPort::open(LoopbackPort::State::Refusing);
    auto stalled = LoopbackPort::open(LoopbackPort::State::Stalled);
    ASSERT_TRUE(refusing) << refusing.error();
    ASSERT_TRUE(stalled) << stalled.error();
    ASSERT_TRUE(server_->add_queue("Gone", (*refusing)->device_uri()));
    ASSERT_TRUE(server_->add_queue("Silent", (*stalled)->device_uri()));
    struct Case {
        const char* name;
        std::string queue;
        std::string device;
        std::string state;
        std::string detail;
        // Empty where no connection was made, as there is then no printer to ask.
        std::optional<sorvane_printer::PrinterReport> report;
    };
    const Case cases[] = {
        {"printer listening", "Zebra_ZP_500", zebra_->device_uri(), "connected",
         "Reached " + zebra_->address() + ".", sorvane_printer::PrinterReport{true, {}}},
        {"nothing listening", "Gone", (*refusing)->device_uri(), "not_connected",
         "Could not open a connection to " + (*refusing)->address() + ": Connection refused", std::nullopt},
        {"no answer within a second", "Silent", (*stalled)->device_uri(), "not_connected",
         "Could not open a connection to " + (*stalled)->address() + ": Connection timed out", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        const auto check = sorvane_cups::check_printer(SystemRunner{}, c.queue);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(check) << check.error().message();
        // The queue appears twice, as the name asked for and as the queue found; they are equal
        // because the table uses exact names.
        EXPECT_EQ(*check, (PrinterCheck{c.queue, c.queue, c.device, true, std::nullopt, c.state, c.detail, c.report}));
        // Those two limits add up to 1 + 1.5 = 2.5 seconds, which leaves half a second for lpstat
        // and the rest.
        EXPECT_LT(elapsed, 3s);  // the probe gives up after a second, the printer's report after 1.5
    }
    // The probe asks a raw-socket printer for its status (answered, and not printed), and
    // sends nothing else.
    EXPECT_EQ(zebra_->connections(), std::vector<std::string>{""});
}

TEST_F(RealCups, CheckPrinterSeesADisabledQueue) {
    add_label_queues();
    // Checked before the change as well, so the false below is known to come from disable_queue.
    const auto before = sorvane_cups::check_printer(SystemRunner{}, "Zebra_ZP_500");
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(before->queue_enabled, true);

    ASSERT_TRUE(server_->disable_queue("Zebra_ZP_500"));
    const auto after = sorvane_cups::check_printer(SystemRunner{}, "Zebra_ZP_500");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->queue_enabled, false);
    // Unknown, not false: disabling a queue stops its printing, which does not tell whether it
    // still takes jobs.
    EXPECT_EQ(after->accepting_jobs, std::nullopt);
    // Disabled is the queue's state; the printer behind it still answers.
    EXPECT_EQ(after->connection_state, "connected");
    EXPECT_EQ(after->connection_detail, "Reached " + zebra_->address() + ".");
}

TEST_F(RealCups, CheckPrinterReadsTheStatusWordsOfAUsbQueue) {
    // No fake printer stands behind this URI, so the "connected" below rests on the queue's status
    // text and not on a socket. The %20 must come back undecoded.
    ASSERT_TRUE(server_->add_queue("Label_USB", "usb://Zebra%20Technologies/ZTC%20ZD420?serial=1"));
    struct Case {
        const char* locale;
        const char* idle_word;  // proves which language CUPS answered in
    };
    const Case cases[] = {{"C", " is idle."}, {"zh_CN.UTF-8", "空闲"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        // Lives for one pass of the loop, so the next locale starts again from the value of SetUp.
        const ScopedEnv locale("LC_ALL", c.locale);
        const auto status = sorvane_cups::command_output(SystemRunner{}, {"-l", "-p", "Label_USB"});
        ASSERT_TRUE(status) << status.error().message();
        ASSERT_NE(status->find(c.idle_word), std::string::npos) << *status;

        const auto check = sorvane_cups::check_printer(SystemRunner{}, "label usb");
        ASSERT_TRUE(check) << check.error().message();
        // The first name is the one typed, the second the queue it resolved to.
        EXPECT_EQ(*check, (PrinterCheck{"label usb", "Label_USB", "usb://Zebra%20Technologies/ZTC%20ZD420?serial=1",
                                        true, std::nullopt, "connected",
                                        "The printer queue reports that the printer is available.", std::nullopt}));
    }
}

TEST_F(RealCups, ASpoolerWithoutQueuesHasNoPrinters) {
    // lpstat -v exits with status 1 when CUPS has no queue at all; that still means "none".
    const auto queues = sorvane_cups::list_printer_queues(SystemRunner{});
    ASSERT_TRUE(queues) << queues.error().message();
    EXPECT_TRUE(queues->empty());
    const RecordingRunner runner;
    // With no queue at all, "Auto" gets a message of its own, unlike the one that lists the
    // available printers.
    const auto printed = sorvane_cups::print_raw_payload(runner, zpl_payload(), "Auto", 1);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().message(), "No printers were found in CUPS.");
    EXPECT_EQ(runner.calls, std::vector<std::string>{"lpstat -v"});
}

}  // namespace
