/*
 * Checks how lpstat listings become a map of queue names to device URIs, how a requested name is
 * settled to one of those queues, and which error texts come out when a step fails. The parser,
 * the Zebra check and the name resolver take plain values from tables, while command_output and
 * list_printer_queues get a FakeRunner whose answers must be registered before the call. The last
 * two tests start shell scripts through SystemRunner, with a fake lpstat set up first. Error
 * messages are compared as whole strings, so new wording in the library has to be copied here.
 */
#include <gtest/gtest.h>

#include "cups_internal.hpp"
#include "fake_runner.hpp"
#include "sorvane_test/fake_tools.hpp"
#include "sorvane/cups.hpp"

namespace sorvane_cups {
namespace {

using detail::parse_device_lines;
using testing::FakeRunner;
using sorvane_test::FakeToolsOnPath;
namespace fs = std::filesystem;

// Neither this URI nor the name Office holds a Zebra word, so the queue stands for the ordinary
// printer in the sorting and alias cases. Some tables spell the same URI out inside lpstat text,
// so both must change together.
const char* const office_uri = "ipp://10.0.0.9/ipp/print";
// The percent escapes stay encoded: the parser is expected to hand the URI on as lpstat printed
// it, and the Zebra check has to find its words in that form.
const char* const zebra_uri = "usb://Zebra%20Technologies/ZTC%20ZP%20500?serial=1";

// One Zebra-like queue beside one ordinary queue. The mix matters to the resolver: the alias
// "TQ418_ZPL" may pick the Zebra-like one, while "Auto" and an empty request must refuse to choose
// between the two.
DeviceMap example_queues() { return {{"Office", office_uri}, {"Zebra_ZP_500", zebra_uri}}; }

// The message is built from the kind alone, so a CupsError made from a bare kind is enough here.
// Texts such as "Some(1)" arrive ready-made in the kind's fields and must pass through unchanged.
TEST(CupsErrorMessage, RendersEachKindsText) {
    struct Case {
        const char* name;
        CupsError::Kind kind;
        const char* expected;
    };
    const Case cases[] = {
        {"no printers", CupsError::NoPrinters{}, "No printers were found in CUPS."},
        {"command failed", CupsError::CommandFailed{"lpstat -v", "exit status Some(1)"},
         "Could not run lpstat -v: exit status Some(1)"},
        {"auto selection failed", CupsError::AutoSelectionFailed{"Office, Zebra_ZP_500"},
         "Could not choose a printer automatically. Enter the exact printer queue name. Available "
         "printers: Office, Zebra_ZP_500"},
        {"printer not found", CupsError::PrinterNotFound{"Nope", "Office, Zebra_ZP_500"},
         "Printer \"Nope\" was not found. Available printers: Office, Zebra_ZP_500"},
        {"print failed", CupsError::PrintFailed{"Office", "lp exited with status Some(1)"},
         "Could not print to \"Office\": lp exited with status Some(1)"},
        {"network connect failed", CupsError::NetworkConnectFailed{"10.0.0.5:9100", "Connection timed out"},
         "Could not open a connection to 10.0.0.5:9100: Connection timed out"},
    };
    for (const auto& c : cases) {
        // The trace adds the case name to a failure report, which otherwise would show just the
        // shared line inside the loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CupsError(c.kind).message(), c.expected);
    }
}

// Pins the two line formats that may be mixed in one listing. An English line splits at the first
// colon after the prefix, so a port in the URI survives. A Chinese line ends the name at the
// device word and then skips leading colons of either width.
TEST(ParseDeviceLines, ReadsEnglishAndChineseLines) {
    struct Case {
        const char* name;
        const char* input;
        DeviceMap expected;
    };
    // Lines that fit neither format give no entry and no error, which lets status lines and blank
    // lines pass by. A repeated name overwrites the earlier entry: "A: one" followed by "A: two"
    // leaves just "two". The skipped cases expect an empty map, not a queue with an empty name or
    // URI.
    const Case cases[] = {
        {"English line", "device for Zebra_ZP_500: usb://Zebra%20Technologies/ZTC%20ZP%20500?serial=1\n",
         {{"Zebra_ZP_500", zebra_uri}}},
        {"only the first colon splits", "device for Office: ipp://10.0.0.9:631/ipp/print\n",
         {{"Office", "ipp://10.0.0.9:631/ipp/print"}}},
        {"name and URI are trimmed", "device for \tOffice  :   socket://10.0.0.5  \n",
         {{"Office", "socket://10.0.0.5"}}},
        {"carriage returns before line feeds go",
         "device for A: socket://10.0.0.5\r\ndevice for B: socket://10.0.0.6\r\n",
         {{"A", "socket://10.0.0.5"}, {"B", "socket://10.0.0.6"}}},
        {"last line needs no line feed", "device for A: one", {{"A", "one"}}},
        {"no colon is skipped", "device for Office\n", {}},
        {"bare prefix is skipped", "device for \n", {}},
        {"prefix is case-sensitive", "Device for Office: socket://10.0.0.5\n", {}},
        {"later line wins", "device for A: one\ndevice for A: two\n", {{"A", "two"}}},
        {"UTF-8 queue name", "device for 标签打印机: usb://Zebra/ZD420\n", {{"标签打印机", "usb://Zebra/ZD420"}}},
        {"Chinese line, full-width colon", "用于 Label 的设备：socket://10.0.0.5\n",
         {{"Label", "socket://10.0.0.5"}}},
        {"Chinese line, ASCII colon", "用于 Label 的设备: socket://10.0.0.5\n",
         {{"Label", "socket://10.0.0.5"}}},
        {"Chinese line, every leading colon skipped", "用于 Label 的设备：:：socket://10.0.0.5\n",
         {{"Label", "socket://10.0.0.5"}}},
        {"Chinese line, repeated prefix", "用于用于 Label 的设备：socket://10.0.0.5\n",
         {{"Label", "socket://10.0.0.5"}}},
        {"Chinese line, name with spaces, URI with colons", "用于 Front Desk 的设备：ipp://10.0.0.9:631/x\n",
         {{"Front Desk", "ipp://10.0.0.9:631/x"}}},
        {"Chinese line without the device word is skipped", "用于 Label：socket://10.0.0.5\n", {}},
        {"other lines are skipped", "printer Office is idle.\nsystem default destination: Office\n", {}},
        {"short lines are skipped", "a:b\n\n:\n", {}},
        {"English and Chinese lines mix",
         "用于 Label 的设备：socket://10.0.0.5\ndevice for Office: ipp://10.0.0.9/ipp/print\n",
         {{"Label", "socket://10.0.0.5"}, {"Office", office_uri}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole maps also catches surplus entries, such as a skipped line that slipped
        // in as a queue.
        EXPECT_EQ(parse_device_lines(c.input), c.expected);
    }
}

// With exit status 0, text on standard error must neither fail the call nor mix into the result.
// The leading spaces and the final line feed have to survive, since trimming is left to whoever
// reads the output.
TEST(CommandOutput, ReturnsStandardOutputUntrimmed) {
    FakeRunner runner;
    runner.on("lpstat", {"-l", "-p", "Office"}, FakeRunner::exited(0, "  printer Office is idle.\n", "warning\n"));
    const auto out = command_output(runner, {"-l", "-p", "Office"});
    // The error text is evaluated only when the assertion fails, which is when an error exists.
    // The assertion then leaves the test, so the dereference below is reached only with a value
    // present.
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "  printer Office is idle.\n");
}

// The byte E9 opens a multi-byte UTF-8 sequence, but a colon follows it, so it counts as one
// broken sequence and becomes one U+FFFD. The text after it must stay intact, or the queue's URI
// would be lost with the bad name.
TEST(CommandOutput, ReplacesInvalidUtf8InTheOutput) {
    FakeRunner runner;
    // The hex escape ends at the colon because that is no hex digit. A letter from a to f straight
    // after it would be read as part of the escape.
    runner.devices("device for Caf\xE9: socket://10.0.0.5\n");
    const auto out = command_output(runner, {"-v"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "device for Caf\uFFFD: socket://10.0.0.5\n");
}

// Pins which text explains a failure: the start error if lpstat never ran, else trimmed standard
// error, else the exit status.
TEST(CommandOutput, ReportsEachWayLpstatCanFail) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        FakeRunner::Answer answer;
        const char* expected;
    };
    // Standard error holding just blanks counts as empty, so status 2 with " \n" reports "exit
    // status Some(2)" even though standard output had text. A signal leaves no exit code and reads
    // "None", unless the tool wrote a message first. An empty queue name would leave a trailing
    // space in the quoted command, which is expected to be trimmed.
    const Case cases[] = {
        {"cannot be started", {"-v"}, std::unexpected("No such file or directory"),
         "Could not run lpstat -v: No such file or directory"},
        {"its own error text, trimmed", {"-v"}, FakeRunner::exited(1, "", "  lpstat: Bad file descriptor\n"),
         "Could not run lpstat -v: lpstat: Bad file descriptor"},
        {"fails silently", {"-v"}, FakeRunner::exited(1), "Could not run lpstat -v: exit status Some(1)"},
        {"standard output is not the error text", {"-v"}, FakeRunner::exited(2, "device for A: b\n", " \n"),
         "Could not run lpstat -v: exit status Some(2)"},
        {"killed by a signal", {"-v"}, FakeRunner::killed(9), "Could not run lpstat -v: exit status None"},
        {"killed, with a message", {"-v"}, FakeRunner::killed(15, "", "Terminated\n"),
         "Could not run lpstat -v: Terminated"},
        {"Chinese error text",
         {"-l", "-p", "nosuch"},
         FakeRunner::exited(1, "", "lpstat：列表“nosuch”中的目的地名称无效。\n"),
         "Could not run lpstat -l -p nosuch: lpstat：列表“nosuch”中的目的地名称无效。"},
        {"invalid UTF-8 in the error", {"-v"}, FakeRunner::exited(1, "", "caf\xE9 \xFF\n"),
         "Could not run lpstat -v: caf\uFFFD \uFFFD"},
        {"blank queue name trims the command", {"-l", "-p", ""}, FakeRunner::exited(1),
         "Could not run lpstat -l -p: exit status Some(1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new runner for each case keeps an answer registered for "-v" by one case from serving
        // the next.
        FakeRunner runner;
        runner.on("lpstat", c.args, c.answer);
        const auto out = command_output(runner, c.args);
        ASSERT_FALSE(out);
        // The kind is checked apart from the text because callers can branch on it, and a
        // different kind could render similar words.
        EXPECT_TRUE(std::holds_alternative<CupsError::CommandFailed>(out.error().kind()));
        EXPECT_EQ(out.error().message(), c.expected);
    }
}

// A match in either the queue name or the device URI is enough, in any letter case.
TEST(LooksLikeZebra, MatchesTheKnownWordsInNameOrDevice) {
    struct Case {
        const char* name;
        const char* queue;
        const char* device;
        bool expected;
    };
    const Case cases[] = {
        {"USB Zebra", "Zebra_ZP_500", zebra_uri, true},
        {"word in the name, any case", "ZEBRA", "socket://10.0.0.5", true},
        {"word in the device only", "Label", "usb://Zebra/ZD420?serial=9", true},
        {"model in the device", "Label", "usb://Unknown/ZTC%20ZP%20450", true},
        {"escaped model", "Label", "dnssd://ZP%20500._pdl-datastream._tcp.local/", true},
        {"underscore model", "zp_500_desk", "socket://10.0.0.5", true},
        {"office printer", "Office", office_uri, false},
        {"model without the escape", "ZP 500", "socket://10.0.0.5", false},
        {"word split by name and device", "zeb", "ra://x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(looks_like_zebra(c.queue, c.device), c.expected);
    }
}

// Covers the sort order together with the Zebra-like flag, because the flag is the first sort key
// and a wrong flag also moves the queue.
TEST(ListPrinterQueues, PutsZebraLikeQueuesFirstThenByFoldedName) {
    struct Case {
        const char* name;
        std::string lpstat;
        std::vector<PrinterInfo> expected;
    };
    // Within a group names compare without case: a_zebra comes before B_zebra, although byte order
    // puts "B" first. Names that fold to the same text keep the map's byte order, giving OFFICE,
    // Office, office. In the label driver case neither name nor URI gives Dock_1 away, so its flag
    // can come only from the lpoptions answer.
    const Case cases[] = {
        {"example queues",
         std::string("device for Office: ") + office_uri + "\ndevice for Zebra_ZP_500: " + zebra_uri + "\n",
         {{"Zebra_ZP_500", zebra_uri, true}, {"Office", office_uri, false}}},
        {"case is folded within a group",
         "device for B_zebra: socket://10.0.0.5\ndevice for a_zebra: socket://10.0.0.6\n"
         "device for Desk: socket://10.0.0.7\ndevice for box: socket://10.0.0.8\n",
         {{"a_zebra", "socket://10.0.0.6", true},
          {"B_zebra", "socket://10.0.0.5", true},
          {"box", "socket://10.0.0.8", false},
          {"Desk", "socket://10.0.0.7", false}}},
        {"equal folded names keep map order",
         "device for office: socket://2\ndevice for OFFICE: socket://1\ndevice for Office: socket://3\n",
         {{"OFFICE", "socket://1", false}, {"Office", "socket://3", false}, {"office", "socket://2", false}}},
        {"no queues is an empty list", "", {}},
        // Plain names on label drivers: this system's, and CUPS' own sample ZPL driver.
        {"label drivers by their make and model",
         "device for Dock_1: socket://10.0.0.5\ndevice for Office: socket://10.0.0.6\ndevice for Dock_2: usb://X/Y\n",
         {{"Dock_1", "socket://10.0.0.5", true}, {"Dock_2", "usb://X/Y", true}, {"Office", "socket://10.0.0.6", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner;
        runner.devices(c.lpstat);
        // These models are registered for every case, including those without such queues, since
        // an unused answer does no harm. For a queue with no model here, FakeRunner answers
        // lpoptions with status 1, and the listing must still succeed.
        runner.model("Dock_1", "Sorvane TQ418 - ZPL (0.5.1)").model("Dock_2", "Zebra ZPL Label Printer");
        runner.model("Office", "HP LaserJet Series PCL 6 CUPS");
        const auto queues = list_printer_queues(runner);
        ASSERT_TRUE(queues) << queues.error().message();
        EXPECT_EQ(*queues, c.expected);
    }
}

// lpstat exits with status 1 when no queue exists, so that one failure has to be recognised by its
// message and turned into an empty list. Another message with the same status must come back as an
// error, or a broken CUPS would look like a system without printers.
TEST(ListPrinterQueues, NoDestinationsIsAnEmptyListOtherFailuresPassOn) {
    for (const char* text : {"lpstat: No destinations added.\n", "lpstat: 未添加目标。\n"}) {
        FakeRunner runner;
        runner.on("lpstat", {"-v"}, FakeRunner::exited(1, "", text));
        const auto queues = list_printer_queues(runner);
        ASSERT_TRUE(queues) << text;
        EXPECT_TRUE(queues->empty());
    }
    FakeRunner runner;
    runner.on("lpstat", {"-v"}, FakeRunner::exited(1, "", "lpstat: Bad file descriptor\n"));
    const auto queues = list_printer_queues(runner);
    ASSERT_FALSE(queues);
    EXPECT_EQ(queues.error().message(), "Could not run lpstat -v: lpstat: Bad file descriptor");
}

// The cases follow the order of the search: trimmed exact name, ASCII case folding, letters and
// digits alone, then part of the name or URI. Names are tried before the automatic choice, so a
// queue really called "auto" wins over the special word.
TEST(ResolvePrinterName, ChoosesOneQueue) {
    // The map sorts by bytes, so upper case comes first whatever the order written here. The error
    // message at the end of the test lists the names in that order.
    const DeviceMap two_zebras = {{"B_zebra", "socket://10.0.0.5"},
                                  {"Office", office_uri},
                                  {"a_zebra", "socket://10.0.0.6"}};
    struct Case {
        const char* name;
        DeviceMap devices;
        std::string requested;
        std::string expected;
    };
    // In the ambiguous case "Lab-1" and "Lab_1" both reduce to "lab1", so that step gives no
    // answer. The part search then looks for "lab 1" and finds it only in the URI of Lab_1. Case
    // folding differs: with OFFICE and office both present, the first in map order is taken.
    const Case cases[] = {
        {"exact name", example_queues(), "Office", "Office"},
        {"exact name after trimming", example_queues(), " \tOffice\u3000", "Office"},
        {"ASCII case folded", example_queues(), "zebra_zp_500", "Zebra_ZP_500"},
        {"first folded match in map order", {{"OFFICE", "a"}, {"office", "b"}}, "Office", "OFFICE"},
        {"letters and digits only", example_queues(), "Zebra ZP 500", "Zebra_ZP_500"},
        {"letters and digits, Unicode", {{"标签打印机", "usb://x"}, {"Office", "y"}}, "标签 打印机", "标签打印机"},
        {"part of the name", example_queues(), "zp_5", "Zebra_ZP_500"},
        {"part of the device URI", example_queues(), "10.0.0.9", "Office"},
        {"two-byte part", example_queues(), "Of", "Office"},
        {"ambiguous normalised name falls through to the part search",
         {{"Lab-1", "socket://10.0.0.5"}, {"Lab_1", "usb://Maker/lab 1"}}, "lab 1", "Lab_1"},
        {"Auto with one queue", {{"Office", office_uri}}, "Auto", "Office"},
        {"empty request with one queue", {{"Office", office_uri}}, "", "Office"},
        {"blank request with one queue", {{"Office", office_uri}}, " \t ", "Office"},
        {"alias picks the single Zebra-like queue", example_queues(), "TQ418_ZPL", "Zebra_ZP_500"},
        {"alias with one queue that is not Zebra-like", {{"Office", office_uri}}, "tq418_zpl", "Office"},
        {"Auto with a single Zebra-like queue alone", {{"Zebra_ZP_500", zebra_uri}}, "AUTO", "Zebra_ZP_500"},
        {"a queue called auto is taken as named", {{"auto", "socket://10.0.0.5"}, {"Office", office_uri}},
         "Auto", "auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The resolver works on the map alone and starts no program, so these cases need no
        // runner.
        const auto resolved = resolve_printer_name(c.requested, c.devices);
        ASSERT_TRUE(resolved) << resolved.error().message();
        EXPECT_EQ(*resolved, c.expected);
    }
    SCOPED_TRACE("two Zebra-like queues are not told apart by the alias");
    // The alias settles on a queue when exactly one is Zebra-like. With two of them it must ask
    // the user, not take the first.
    const auto resolved = resolve_printer_name("tq418_zpl", two_zebras);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(),
              "Could not choose a printer automatically. Enter the exact printer queue name. "
              "Available printers: B_zebra, Office, a_zebra");
}

// Checks that a failed choice tells the user what can be entered, and that the kind separates an
// empty system, a refused automatic choice and an unknown name.
TEST(ResolvePrinterName, FailsWithTheAvailableQueues) {
    struct Case {
        const char* name;
        DeviceMap devices;
        std::string requested;
        CupsError::Kind expected;
        const char* message;
    };
    // The names in map order, joined by a comma and a space, as the error kinds carry them.
    const std::string both = "Office, Zebra_ZP_500";
    // "Z" occurs in just one of the two queues, so it would resolve if a single byte were allowed
    // in the part search. "socket" is long enough but sits in both URIs, so it selects neither.
    // "auto" matches parts of Auto-A and Auto-B, yet the result must be the automatic selection
    // error and not an unknown printer.
    const Case cases[] = {
        {"no queues", {}, "Office", CupsError::NoPrinters{}, "No printers were found in CUPS."},
        {"no queues, Auto", {}, "Auto", CupsError::NoPrinters{}, "No printers were found in CUPS."},
        {"Auto with two queues", example_queues(), "Auto", CupsError::AutoSelectionFailed{both},
         "Could not choose a printer automatically. Enter the exact printer queue name. Available "
         "printers: Office, Zebra_ZP_500"},
        {"empty request with two queues", example_queues(), "", CupsError::AutoSelectionFailed{both},
         "Could not choose a printer automatically. Enter the exact printer queue name. Available "
         "printers: Office, Zebra_ZP_500"},
        {"Auto matching two queues by part still asks",
         {{"Auto-A", "socket://1"}, {"Auto-B", "socket://2"}}, "auto", CupsError::AutoSelectionFailed{"Auto-A, Auto-B"},
         "Could not choose a printer automatically. Enter the exact printer queue name. Available "
         "printers: Auto-A, Auto-B"},
        {"unknown name", example_queues(), "Nope", CupsError::PrinterNotFound{"Nope", both},
         "Printer \"Nope\" was not found. Available printers: Office, Zebra_ZP_500"},
        {"unknown name is reported trimmed", example_queues(), "  Nope\n", CupsError::PrinterNotFound{"Nope", both},
         "Printer \"Nope\" was not found. Available printers: Office, Zebra_ZP_500"},
        {"one byte takes no part in the part search", example_queues(), "Z", CupsError::PrinterNotFound{"Z", both},
         "Printer \"Z\" was not found. Available printers: Office, Zebra_ZP_500"},
        {"a part found in two queues is no choice", {{"A", "socket://10.0.0.5"}, {"B", "socket://10.0.0.6"}},
         "socket", CupsError::PrinterNotFound{"socket", "A, B"},
         "Printer \"socket\" was not found. Available printers: A, B"},
        {"available names in byte order", {{"a_zebra", "x"}, {"B_zebra", "y"}}, "Nope",
         CupsError::PrinterNotFound{"Nope", "B_zebra, a_zebra"},
         "Printer \"Nope\" was not found. Available printers: B_zebra, a_zebra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved = resolve_printer_name(c.requested, c.devices);
        // Printing the resolved name is valid here, because the text is evaluated only if a value
        // came back by mistake.
        ASSERT_FALSE(resolved) << *resolved;
        // Comparing kinds includes their fields, so this also proves that the requested name was
        // stored trimmed.
        EXPECT_EQ(resolved.error().kind(), c.expected);
        EXPECT_EQ(resolved.error().message(), c.message);
    }
}

// The same rules with real processes: the fake lpstat prints only for exactly "-v".
using PrinterDevicesWithFakeLpstat = FakeToolsOnPath;

// Checks that SystemRunner passes exactly one argument, "-v", and that real process output reaches
// the parser unharmed.
TEST_F(PrinterDevicesWithFakeLpstat, ReadsEnglishAndChineseOutput) {
    struct Case {
        const char* name;
        const char* script;
        DeviceMap expected;
    };
    // The scripts exit with 64 on other arguments, which turns a wrong call into a visible
    // failure. A percent sign is doubled because the shell's printf would treat a single one as a
    // format. The Chinese script ends its lines with carriage return and line feed.
    const Case cases[] = {
        {"English",
         "[ \"$#\" = 1 ] && [ \"$1\" = -v ] || exit 64\n"
         "printf 'device for Office: ipp://10.0.0.9/ipp/print\\n'\n"
         "printf 'device for Zebra_ZP_500: usb://Zebra%%20Technologies/ZTC%%20ZP%%20500?serial=1\\n'",
         example_queues()},
        {"Chinese",
         "[ \"$#\" = 1 ] && [ \"$1\" = -v ] || exit 64\n"
         "printf '用于 Label 的设备：socket://10.0.0.5\\r\\n用于 Office 的设备: ipp://10.0.0.9/ipp/print\\r\\n'",
         {{"Label", "socket://10.0.0.5"}, {"Office", office_uri}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_tool("lpstat", c.script);
        const auto devices = printer_devices(SystemRunner{});
        ASSERT_TRUE(devices) << devices.error().message();
        EXPECT_EQ(*devices, c.expected);
    }
}

// Failures of a real process must give the same texts as the canned ones, and must pass through
// list_printer_queues unchanged.
TEST_F(PrinterDevicesWithFakeLpstat, ReportsEveryWayTheToolFails) {
    struct Case {
        const char* name;
        const char* script;  // nullptr: no lpstat at all
        const char* expected;
    };
    const Case cases[] = {
        {"missing", nullptr, "Could not run lpstat -v: No such file or directory"},
        {"its own error text", "echo 'lpstat: Bad file descriptor' >&2; exit 1",
         "Could not run lpstat -v: lpstat: Bad file descriptor"},
        {"Chinese error text", "echo 'lpstat：无法连接到服务器' >&2; exit 1",
         "Could not run lpstat -v: lpstat：无法连接到服务器"},
        {"fails silently", "echo 'device for A: socket://10.0.0.5'; exit 1",
         "Could not run lpstat -v: exit status Some(1)"},
        {"killed by a signal", "kill -TERM $$", "Could not run lpstat -v: exit status None"},
        // CUPS waiting on an unreachable server: the deadline ends it.
        {"never answers", "exec /bin/sleep 60", "Could not run lpstat -v: lpstat did not answer within 300 milliseconds."},
    };
    // A short query deadline keeps the case that never answers quick. It is waited out twice
    // there, as both functions below start the tool anew.
    const SystemRunner runner(ToolDeadlines{.query = std::chrono::milliseconds(300)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the script of the case before, so the missing case really finds no lpstat.
        // Removing a file that is not there is no error.
        fs::remove(bin_ / "lpstat");
        if (c.script != nullptr) add_tool("lpstat", c.script);
        const auto devices = printer_devices(runner);
        ASSERT_FALSE(devices);
        EXPECT_EQ(devices.error().message(), c.expected);
        const auto queues = list_printer_queues(runner);
        ASSERT_FALSE(queues);
        EXPECT_EQ(queues.error().message(), c.expected);
    }
}

}  // namespace
}  // namespace sorvane_cups
