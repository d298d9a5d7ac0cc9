/*
 * Checks what print_raw_payload does with real child processes by putting shell scripts named
 * lpstat and lp on PATH. SystemRunner runs them: lpstat supplies the queue list, the printer name
 * is matched against it, and lp then receives a temporary file holding the payload. The fake lp
 * leaves records in the work folder, and the tests read them back after the call, when the
 * temporary file itself is gone. The last test swaps the scripts for an in-process FakeRunner to
 * look at the exact calls.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "fake_runner.hpp"
#include "sorvane_test/fake_tools.hpp"
#include "sorvane/cups.hpp"

namespace sorvane_cups {
namespace {

using testing::FakeRunner;
using sorvane_test::lines_of;
using sorvane_test::read_file;
namespace fs = std::filesystem;

// A fake lp that keeps what it was given: its arguments, a copy of the payload file and the
// file's permission bits, one set per call, in the test's work folder.
class PrintRawPayload : public sorvane_test::FakeToolsOnPath {
protected:
    void SetUp() override {
        FakeToolsOnPath::SetUp();
        // Any arguments other than a lone -v end with status 64, so a changed query shows up as a
        // failure. The doubled percent signs are printf escapes: the line printed holds
        // Zebra%20Technologies.
        add_tool("lpstat",
                 "[ \"$*\" = -v ] || exit 64\n"
                 "printf 'device for Office: ipp://10.0.0.9/ipp/print\\n'\n"
                 "printf 'device for Zebra_ZP_500: usb://Zebra%%20Technologies/ZTC%%20ZP%%20500?serial=1\\n'");
    }

    // `then` runs after the recording and decides how lp ends.
    void add_lp(const std::string& then) {
        // The call number is the line count of the calls file plus one; before the first call that
        // file is missing, so the fallback 0 gives 1. $7 is the payload path because the expected
        // argument list is -d, queue, -n, count, -o, raw, file. Adding or moving an lp option
        // means changing that index here. `then` comes last so that its status becomes lp's own.
        const std::string w = work_.string();
        add_tool("lp",
                 "n=$(( $(/usr/bin/wc -l 2>/dev/null < '" + w + "/calls' || echo 0) + 1 ))\n"
                 "echo \"$7\" >> '" + w + "/calls'\n"
                 "printf '%s\\n' \"$@\" > '" + w + "/args.'$n\n"
                 "/bin/cat \"$7\" > '" + w + "/payload.'$n\n"
                 "/usr/bin/stat -c %a \"$7\" > '" + w + "/mode.'$n\n" +
                 then);
    }

    std::vector<std::string> lp_calls() const { return lines_of(read_file(work_ / "calls")); }
    std::vector<std::string> lp_args(int call) const {
        return lines_of(read_file(work_ / ("args." + std::to_string(call))));
    }
    std::string lp_payload(int call) const { return read_file(work_ / ("payload." + std::to_string(call))); }
    std::string lp_mode(int call) const { return read_file(work_ / ("mode." + std::to_string(call))); }
};

TEST_F(PrintRawPayload, HandsAPrivateCopyOfThePayloadToLp) {
    add_lp("echo 'request id is Zebra_ZP_500-7 (1 file(s))'");
    const char raw[] = "^XA\r\n^FO10,10^GFA,2,2,1,\0\xFF^FS\n^XZ\n";
    // The explicit length keeps the bytes after the embedded NUL, where construction from a plain
    // char pointer would stop. Subtracting 1 drops just the terminator the compiler appends.
    const std::string payload(raw, sizeof raw - 1);  // NUL, 0xFF and CR must survive
    struct Case {
        const char* name;
        std::uint32_t copies;
        const char* count;
    };
    const Case cases[] = {
        {"copies 0 counts as 1", 0, "1"},
        {"one copy", 1, "1"},
        {"three copies", 3, "3"},
        {"no upper bound", 4294967295u, "4294967295"},
    };
    int call = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++call;
        // The spoken-style name must resolve to the queue Zebra_ZP_500, differing in case and in
        // spaces for underscores; lp has to be given the queue's own spelling.
        const auto printed = print_raw_payload(SystemRunner{}, payload, "zebra zp 500", c.copies);
        ASSERT_TRUE(printed) << printed.error().message();
        const auto calls = lp_calls();
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(call));
        // The last recorded path belongs to this round, since calls grows by one line per
        // submission.
        const fs::path file = calls.back();
        EXPECT_EQ(lp_args(call), (std::vector<std::string>{"-d", "Zebra_ZP_500", "-n", c.count, "-o", "raw",
                                                           file.string()}));
        EXPECT_EQ(file.parent_path(), tmp_);
        EXPECT_EQ(lp_payload(call), payload);
        // Mode 600 lets only the owner read the payload while lp has it. The newline comes from
        // stat's output.
        EXPECT_EQ(lp_mode(call), "600\n");
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(temp_entries(), 0u);
    }
    // Each submission has its own file, so concurrent ones never share one.
    const auto calls = lp_calls();
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_NE(calls[i], calls[0]);
}

TEST_F(PrintRawPayload, SubmitsAnEmptyPayloadLikeAnyOther) {
    add_lp("exit 0");
    const auto printed = print_raw_payload(SystemRunner{}, "", "Office", 1);
    ASSERT_TRUE(printed) << printed.error().message();
    EXPECT_EQ(lp_payload(1), "");
    // Index 1 is the value after -d, the queue chosen.
    EXPECT_EQ(lp_args(1)[1], "Office");
    EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(PrintRawPayload, AutoPrintsOnTheOnlyQueue) {
    // Replaces the two-queue lpstat from SetUp, because Auto resolves only when there is a single
    // queue to pick.
    add_tool("lpstat", "printf 'device for Office: ipp://10.0.0.9/ipp/print\\n'");
    add_lp("exit 0");
    const auto printed = print_raw_payload(SystemRunner{}, "^XA^XZ", "Auto", 1);
    ASSERT_TRUE(printed) << printed.error().message();
    EXPECT_EQ(lp_args(1)[1], "Office");
}

TEST_F(PrintRawPayload, ReportsLpFailuresInTheirOrder) {
    struct Case {
        const char* name;
        const char* lp;  // nullptr: no lp on PATH
        const char* expected;
    };
    // The message takes the first source that has text after trimming: standard error, then
    // standard output, then the status. In the second case standard error holds one space, which
    // counts as empty, so the text from standard output is used. Octal 351 is a lone byte 0xE9,
    // not valid UTF-8, and turns into U+FFFD.
    const Case cases[] = {
        {"standard error first", "echo 'queued nothing'; echo '  lp: The printer or class does not exist.  ' >&2; exit 1",
         "Could not print to \"Office\": lp: The printer or class does not exist."},
        {"then standard output", "echo '  lp: Unable to print file  '; echo ' ' >&2; exit 2",
         "Could not print to \"Office\": lp: Unable to print file"},
        {"then the exit code", "exit 1", "Could not print to \"Office\": lp exited with status Some(1)"},
        {"a signal has no code", "kill -KILL $$", "Could not print to \"Office\": lp exited with status None"},
        {"a signal with a message", "echo 'lp: interrupted' >&2; kill -TERM $$",
         "Could not print to \"Office\": lp: interrupted"},
        {"Chinese error text", "echo 'lp：打印机或类不存在。' >&2; exit 1",
         "Could not print to \"Office\": lp：打印机或类不存在。"},
        {"invalid UTF-8", "printf 'lp: caf\\351\\n' >&2; exit 1", "Could not print to \"Office\": lp: caf\uFFFD"},
        {"lp cannot be started", nullptr, "Could not print to \"Office\": No such file or directory"},
        {"lp never ends", "exec /bin/sleep 60", "Could not print to \"Office\": lp did not answer within 400 milliseconds."},
    };
    // Only the change deadline is shortened, as lp falls under that one; the sleeping lp then
    // costs 400 milliseconds instead of a minute.
    const SystemRunner runner(ToolDeadlines{.change = std::chrono::milliseconds(400)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the previous round's script is what makes the nullptr case really run without
        // an lp.
        fs::remove(bin_ / "lp");
        if (c.lp != nullptr) add_lp(c.lp);
        const auto printed = print_raw_payload(runner, "^XA^XZ", "office", 1);
        ASSERT_FALSE(printed);
        EXPECT_TRUE(std::holds_alternative<CupsError::PrintFailed>(printed.error().kind()));
        EXPECT_EQ(printed.error().message(), c.expected);
        // The temporary file has to go on every one of these paths, including the timeout and the
        // lp that never started.
        EXPECT_EQ(temp_entries(), 0u);
    }
}

TEST_F(PrintRawPayload, RunsNoLpWhenNoQueueIsChosen) {
    add_lp("exit 0");
    struct Case {
        const char* name;
        const char* lpstat;
        const char* printer;
        const char* expected;
    };
    // Order matters here: a null lpstat keeps whichever script is installed, so the cases that
    // rely on the two queues from SetUp must come before those that replace it.
    const Case cases[] = {
        {"unknown printer", nullptr, "Nope",
         "Printer \"Nope\" was not found. Available printers: Office, Zebra_ZP_500"},
        {"Auto among two", nullptr, "Auto",
         "Could not choose a printer automatically. Enter the exact printer queue name. Available "
         "printers: Office, Zebra_ZP_500"},
        {"no queues", "exit 0", "Auto", "No printers were found in CUPS."},
        {"lpstat fails", "echo 'lpstat: Bad file descriptor' >&2; exit 1", "Office",
         "Could not run lpstat -v: lpstat: Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lpstat != nullptr) add_tool("lpstat", c.lpstat);
        const auto printed = print_raw_payload(SystemRunner{}, "^XA^XZ", c.printer, 1);
        ASSERT_FALSE(printed);
        EXPECT_EQ(printed.error().message(), c.expected);
        // The fake lp creates calls on its first run, so its absence shows that lp was not
        // started.
        EXPECT_FALSE(fs::exists(work_ / "calls"));
        EXPECT_EQ(temp_entries(), 0u);
    }
}

TEST_F(PrintRawPayload, ReportsATemporaryFileThatCannotBeMade) {
    add_lp("exit 0");
    ::setenv("TMPDIR", (root_ / "missing").c_str(), 1);
    // TMPDIR now names a folder that does not exist, so creating the file fails. Since lp is
    // installed, the system text in the message cannot come from a missing program.
    const auto printed = print_raw_payload(SystemRunner{}, "^XA^XZ", "Office", 1);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().message(), "Could not print to \"Office\": No such file or directory");
    EXPECT_FALSE(fs::exists(work_ / "calls"));
}

TEST_F(PrintRawPayload, ReportsAPayloadThatCannotBeWrittenAndRemovesTheFile) {
    add_lp("exit 0");
    // A file-size limit makes the write fail part-way, as a full disk would.
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ ends the process; with it ignored, the oversized write returns an error
    // that the code under test can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Lowering only the soft limit lets the old value be put back without privileges. The
    // 4096-byte payload passes 16 bytes at once, while the output of lpstat goes through a pipe
    // and is not limited.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto printed = print_raw_payload(SystemRunner{}, std::string(4096, 'Z'), "Office", 1);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Both settings are restored before the assertions on the result, since a failed ASSERT
    // returns from the test at once and would leave them in force for later tests.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().message(), "Could not print to \"Office\": File too large");
    EXPECT_FALSE(fs::exists(work_ / "calls"));
    EXPECT_EQ(temp_entries(), 0u);
}

TEST(PrintRawPayloadCalls, AnUnknownPrinterRunsOnlyLpstat) {
    FakeRunner runner;
    runner.devices("device for Office: ipp://10.0.0.9/ipp/print\n");
    const auto printed = print_raw_payload(runner, "^XA^XZ", "Nope", 2);
    ASSERT_FALSE(printed);
    // One recorded call means the lookup failed before anything was submitted, and that lpstat was
    // not asked twice.
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0], (testing::Call{"lpstat", {"-v"}}));
}

}  // namespace
}  // namespace sorvane_cups
