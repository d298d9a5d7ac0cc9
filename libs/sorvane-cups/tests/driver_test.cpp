// The system driver without root effects: the PPD and the scripts as text, the quoting, and the
// road to root through a fake pkexec that records what it was asked to run instead of running it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "driver_internal.hpp"
#include "fake_runner.hpp"
#include "sorvane_test/fake_tools.hpp"
#include "sorvane_test/temp_dir.hpp"
#include "sorvane/cups/driver.hpp"
#include "sorvane/text.hpp"

namespace sorvane_cups::driver {
namespace {

using sorvane_cups::testing::FakeRunner;
using sorvane_test::lines_of;
using sorvane_test::read_file;
namespace fs = std::filesystem;

// The PPD of a queue installed for socket://10.0.0.5:9100 by version 0.5.1, byte for byte, kept
// apart from the code that generates it.
constexpr std::string_view golden_ppd = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "0.5.1"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "Sorvane.ppd"
*Manufacturer: "Sorvane"
*Product: "(Sorvane TQ418 - ZPL)"
*ModelName: "Sorvane TQ418 - ZPL"
*ShortNickName: "Sorvane TQ418 - ZPL"
*NickName: "Sorvane TQ418 - ZPL (0.5.1)"
*PSVersion: "(3010.000) 550"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsVersion: 1.4
*cupsManualCopies: True
*cupsModelNumber: 1
*cupsSNMPSupplies: False
*cupsFilter: "application/vnd.cups-pdf 0 sorvane-filter"
*cupsFilter: "application/pdf 0 sorvane-filter"

*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: Label4x6
*PageSize Label4x6/4 x 6 in: "<</PageSize[288 432]/ImagingBBox null>>setpagedevice"
*PageSize Label4x8/4 x 8 in: "<</PageSize[288 576]/ImagingBBox null>>setpagedevice"
*PageSize Label4x3/4 x 3 in: "<</PageSize[288 216]/ImagingBBox null>>setpagedevice"
*PageSize Label4x2/4 x 2 in: "<</PageSize[288 144]/ImagingBBox null>>setpagedevice"
*PageSize Label3x2/3 x 2 in: "<</PageSize[216 144]/ImagingBBox null>>setpagedevice"
*PageSize Label2.25x1.25/2.25 x 1.25 in: "<</PageSize[162 90]/ImagingBBox null>>setpagedevice"
*PageSize Label2x1/2 x 1 in: "<</PageSize[144 72]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageSize

*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: Label4x6
*PageRegion Label4x6/4 x 6 in: "<</PageSize[288 432]/ImagingBBox null>>setpagedevice"
*PageRegion Label4x8/4 x 8 in: "<</PageSize[288 576]/ImagingBBox null>>setpagedevice"
*PageRegion Label4x3/4 x 3 in: "<</PageSize[288 216]/ImagingBBox null>>setpagedevice"
*PageRegion Label4x2/4 x 2 in: "<</PageSize[288 144]/ImagingBBox null>>setpagedevice"
*PageRegion Label3x2/3 x 2 in: "<</PageSize[216 144]/ImagingBBox null>>setpagedevice"
*PageRegion Label2.25x1.25/2.25 x 1.25 in: "<</PageSize[162 90]/ImagingBBox null>>setpagedevice"
*PageRegion Label2x1/2 x 1 in: "<</PageSize[144 72]/ImagingBBox null>>setpagedevice"
*CloseUI: *PageRegion

*DefaultImageableArea: Label4x6
*ImageableArea Label4x6/4 x 6 in: "0 0 288 432"
*ImageableArea Label4x8/4 x 8 in: "0 0 288 576"
*ImageableArea Label4x3/4 x 3 in: "0 0 288 216"
*ImageableArea Label4x2/4 x 2 in: "0 0 288 144"
*ImageableArea Label3x2/3 x 2 in: "0 0 216 144"
*ImageableArea Label2.25x1.25/2.25 x 1.25 in: "0 0 162 90"
*ImageableArea Label2x1/2 x 1 in: "0 0 144 72"
*DefaultPaperDimension: Label4x6
*PaperDimension Label4x6/4 x 6 in: "288 432"
*PaperDimension Label4x8/4 x 8 in: "288 576"
*PaperDimension Label4x3/4 x 3 in: "288 216"
*PaperDimension Label4x2/4 x 2 in: "288 144"
*PaperDimension Label3x2/3 x 2 in: "216 144"
*PaperDimension Label2.25x1.25/2.25 x 1.25 in: "162 90"
*PaperDimension Label2x1/2 x 1 in: "144 72"

*HWMargins: 0 0 0 0
*VariablePaperSize: True
*MaxMediaWidth: 11349
*MaxMediaHeight: 11349
*NonUIOrderDependency: 100 AnySetup *CustomPageSize
*CustomPageSize True: "pop pop pop
<</PageSize [ 5 -2 roll ] /ImagingBBox null>>setpagedevice"
*End
*ParamCustomPageSize Width: 1 points 1 11349
*ParamCustomPageSize Height: 2 points 1 11349
*ParamCustomPageSize Orientation: 3 int 0 0
*ParamCustomPageSize WidthOffset: 4 points 0 0
*ParamCustomPageSize HeightOffset: 5 points 0 0

*OpenUI *Resolution/Output Resolution: PickOne
*OrderDependency: 20 AnySetup *Resolution
*DefaultResolution: 203dpi
*% Only advertise the physical head DPI. Offering 300dpi caused Chrome to pick it
*% and ZPL ^PW/^LL were generated at 300 while the ZP500/TQ418 head is 203 — labels
*% printed ~1.48x too large (about one-and-a-half labels long).
*Resolution 203dpi/203 DPI: "<</HWResolution[203 203]>>setpagedevice"
*CloseUI: *Resolution

*OpenUI *svPrinterDpi/Printer Resolution: PickOne
*OrderDependency: 20 AnySetup *svPrinterDpi
*DefaultsvPrinterDpi: 203
*svPrinterDpi 203/203 dpi: ""
*svPrinterDpi 300/300 dpi: ""
*svPrinterDpi 600/600 dpi: ""
*CloseUI: *svPrinterDpi

*OpenUI *svDither/Print Dither Mode: PickOne
*OrderDependency: 20 AnySetup *svDither
*DefaultsvDither: barcode
*svDither barcode/Optimise For Barcodes: ""
*svDither photo/Error Diffusion (Images): ""
*svDither none/Threshold Only: ""
*CloseUI: *svDither

*OpenUI *svThresh/Darkness Threshold: PickOne
*OrderDependency: 20 AnySetup *svThresh
*DefaultsvThresh: 130
*svThresh 130/Threshold: ""
*CloseUI: *svThresh
*CustomsvThresh True: ""
*ParamCustomsvThresh Text: 1 string 1 10

*OpenUI *svTemp/Print Head Temperature: PickOne
*OrderDependency: 20 AnySetup *svTemp
*DefaultsvTemp: 15
*svTemp 15/Darkness: ""
*CloseUI: *svTemp
*CustomsvTemp True: ""
*ParamCustomsvTemp Text: 1 string 1 10

*OpenUI *svSpeed/Print Speed: PickOne
*OrderDependency: 20 AnySetup *svSpeed
*DefaultsvSpeed: 4
*svSpeed 4/4 ips: ""
*CloseUI: *svSpeed
*CustomsvSpeed True: ""
*ParamCustomsvSpeed Text: 1 string 1 10

*OpenUI *svCompression/Graphic Compression: PickOne
*OrderDependency: 20 AnySetup *svCompression
*DefaultsvCompression: z64
*svCompression z64/Z64 zlib: ""
*svCompression rle/ASCII RLE: ""
*svCompression plain/Plain hex: ""
*CloseUI: *svCompression

*OpenUI *svMedia/Media Sensing: PickOne
*OrderDependency: 20 AnySetup *svMedia
*DefaultsvMedia: gap
*svMedia gap/Die Cut (Gap): ""
*svMedia continuous/Continuous: ""
*svMedia mark/Black Mark: ""
*CloseUI: *svMedia

*OpenUI *svLabel/Label Size: PickOne
*OrderDependency: 20 AnySetup *svLabel
*DefaultsvLabel: 4x6
*svLabel 4x6/4 x 6 in: ""
*svLabel 4x8/4 x 8 in: ""
*svLabel 4x3/4 x 3 in: ""
*svLabel 4x2/4 x 2 in: ""
*svLabel 3x2/3 x 2 in: ""
*svLabel 2.25x1.25/2.25 x 1.25 in: ""
*svLabel 2x1/2 x 1 in: ""
*CloseUI: *svLabel

*% DeviceURI: socket://10.0.0.5:9100
*% QueueName: Sorvane_TQ418
)PPD";

TEST(DriverPaths, AreTheFixedInstalledPaths) {
    // Where a confined cupsd may run filters from, and where lpinfo -m looks.
    EXPECT_EQ(system_filter_path(), fs::path("/usr/lib/cups/filter/sorvane-filter"));
    // CUPS lists a PPD under /usr/share/ppd by the prefix "lsb/usr/" and the rest of its path, so
    // this path and the name checked next must change together.
    EXPECT_EQ(system_ppd_path(), fs::path("/usr/share/ppd/sorvane/Sorvane_TQ418.ppd"));
    EXPECT_EQ(system_ppd_name(), "lsb/usr/sorvane/Sorvane_TQ418.ppd");
}

// The whole text is compared first, then a few single lines. The second part looks redundant while
// the first holds, but when the texts differ it tells quickly whether the line count, the dash or
// the closing queue lines moved.
TEST(DriverPpd, MatchesTheGoldenCopyByteForByte) {
    const std::string ppd = detail::render_queue_ppd("0.5.1", "socket://10.0.0.5:9100", "Sorvane_TQ418");
    EXPECT_EQ(ppd, golden_ppd);
    const auto lines = lines_of(ppd);
    // lines_of gives no entry for the line end that closes the text, so 160 lines have the indexes
    // 0 to 159 and the queue name stands in the last one.
    ASSERT_EQ(lines.size(), 160u);
    EXPECT_EQ(ppd.back(), '\n');
    // The dash is spelled as its three UTF-8 bytes, so the check does not depend on how this
    // source is encoded. The space after \x94 also ends the hex escape there.
    EXPECT_TRUE(lines[85].ends_with(" is 203 \xE2\x80\x94 labels"));  // line 86: U+2014 in UTF-8
    EXPECT_EQ(lines[158], "*% DeviceURI: socket://10.0.0.5:9100");
    EXPECT_EQ(lines[159], "*% QueueName: Sorvane_TQ418");
    // The shared copy is the same without the queue's own lines.
    EXPECT_EQ(detail::render_ppd("0.5.1") + "\n*% DeviceURI: socket://10.0.0.5:9100\n*% QueueName: Sorvane_TQ418\n", ppd);
}

// Uses values that differ from the golden copy's, which shows that the version, device and queue
// are really filled in. The count stays at 160 because each value replaces text inside a line and
// adds none.
TEST(DriverPpd, CarriesTheVersionDeviceAndQueueItIsGiven) {
    const auto lines = lines_of(detail::render_queue_ppd("9.9.9", "usb://Zebra/ZP500?serial=X", "My_Zebra"));
    ASSERT_EQ(lines.size(), 160u);
    EXPECT_EQ(lines[2], "*FileVersion: \"9.9.9\"");
    EXPECT_EQ(lines[10], "*NickName: \"Sorvane TQ418 - ZPL (9.9.9)\"");
    // The URI is written as it was given: "?" and "=" are not escaped inside this PPD comment
    // line.
    EXPECT_EQ(lines[158], "*% DeviceURI: usb://Zebra/ZP500?serial=X");
    EXPECT_EQ(lines[159], "*% QueueName: My_Zebra");
}

// CUPS' own PPD checker accepts the file. It looks for the filter the PPD names, so a stand-in
// is placed at that path under a private root folder (-R).
TEST(DriverPpd, PassesCupstestppd) {
    if (!fs::exists("/usr/bin/cupstestppd")) GTEST_SKIP() << "cupstestppd (cups-client) is not installed";
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and the root path may be built from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "sorvane-ppd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    const fs::path filter = root / system_filter_path().relative_path();
    fs::create_directories(filter.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its permissions change and before the checker looks at it.
    std::ofstream(filter) << "#!/bin/sh\n";
    fs::permissions(filter, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    // Checks both the shared PPD and a queue's copy with its two extra lines. The first entry
    // spells out std::pair because the element type is deduced from it; the second, in bare
    // braces, is converted to that type.
    for (const auto& [name, text] : {std::pair{"Sorvane_TQ418.ppd", detail::render_ppd("0.5.1")},
                                     {"queue.ppd", detail::render_queue_ppd("0.5.1", "socket://10.0.0.5:9100",
                                                                            "Sorvane_TQ418")}}) {
        SCOPED_TRACE(name);
        const fs::path ppd = root / name;
        std::ofstream(ppd, std::ios::binary) << text;
        const auto run = SystemRunner{}.run("/usr/bin/cupstestppd", {"-R", root.string(), ppd.string()});
        // This only says that the checker could be started and ended in time. Its verdict is the
        // exit code and the first line of its output, checked next.
        ASSERT_TRUE(run);
        EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
        EXPECT_TRUE(run->out.starts_with(ppd.string() + ": PASS\n")) << run->out;
    }
    fs::remove_all(root);
}

// The unit of replacement is the decoded character, not the byte: the two Chinese characters are
// six bytes but give "__". Different inputs can therefore share a result, as "a b" and "a_b" both
// give "a_b". Nothing is trimmed, and only an empty name takes the default.
TEST(SanitizeQueueName, KeepsAsciiNamesAndReplacesEachOtherCharacter) {
    struct Case { const char* name; std::string input; std::string expected; };
    // The shell case shows the counting: after "q" the quote, dollar and bracket give three
    // underscores, the space before "x" gives one, the bracket, semicolon and back-tick give
    // three, and the last back-tick and line end give two.
    const Case cases[] = {
        {"already clean", "Sorvane_TQ418", "Sorvane_TQ418"},
        {"dash stays", "Zebra-ZP500", "Zebra-ZP500"},
        {"spaces become underscores", "My Zebra 1", "My_Zebra_1"},
        {"nothing is trimmed", " My Zebra ", "_My_Zebra_"},
        {"empty gives the default", "", "Sorvane_TQ418"},
        {"two Chinese characters give two underscores", "斑马", "__"},
        {"a four-byte character is one underscore", "a\xF0\x9F\x96\xA8z", "a_z"},
        {"an invalid byte is one underscore", "a\xFFz", "a_z"},
        {"shell characters", "q'$(touch x);`id`\n", "q___touch_x___id__"},
        {"slash and dot", "../etc", "___etc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_queue_name(c.input), c.expected);
    }
}

// Inside single quotes a shell knows no escape at all, so a quote has to be written by closing the
// quotes, adding \' and opening them again.
TEST(ShellSingleQuote, WrapsInQuotesAndEscapesEachQuote) {
    struct Case { const char* name; std::string input; std::string expected; };
    // A lone quote shows the parts: the opening quote, then '\'' for the character, then the
    // closing quote, which makes ''\''' in all. Empty input must still give '' because a bare
    // nothing would vanish as a shell word.
    const Case cases[] = {
        {"plain", "abc", "'abc'"},
        {"empty", "", "''"},
        {"one quote", "it's", "'it'\\''s'"},
        {"only a quote", "'", "''\\'''"},
        {"dollar and back-ticks stay literal", "$(id) `id` $HOME", "'$(id) `id` $HOME'"},
        {"new line stays inside", "a\nb", "'a\nb'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell_single_quote(c.input), c.expected);
    }
}

TEST(DriverScripts, UninstallScriptLineByLine) {
    // The renderer expects a queue name that is already quoted and puts it in as it stands. The
    // "|| true" matters under "set -e": removing a queue that does not exist must not end the
    // script as a failure.
    EXPECT_EQ(lines_of(detail::render_uninstall_script("'Q'", false)),
              (std::vector<std::string>{"#!/bin/bash", "set -euo pipefail", "QUEUE='Q'",
                                        "/usr/sbin/lpadmin -x \"$QUEUE\" 2>/dev/null || true", ""}));
    // Asking for the files to go as well adds 16 lines to the five of the short script.
    const auto lines = lines_of(detail::render_uninstall_script("'Q'", true));
    ASSERT_EQ(lines.size(), 21u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 10),
              (std::vector<std::string>{"#!/bin/bash", "set -euo pipefail", "QUEUE='Q'",
                                        "/usr/sbin/lpadmin -x \"$QUEUE\" 2>/dev/null || true", "",
                                        "DEST_FILTER='/usr/lib/cups/filter/sorvane-filter'",
                                        "DEST_PPD='/usr/share/ppd/sorvane/Sorvane_TQ418.ppd'",
                                        "/bin/rm -f \"$DEST_FILTER\" \"$DEST_PPD\"",
                                        "/bin/rmdir \"${DEST_PPD%/*}\" 2>/dev/null || true",
                                        "LEGACY=/Library/Printers/Sorvane"}));
    EXPECT_EQ(lines.back(), "");
}

TEST(AdminRunFailure, MapsPkexecsAnswersAndTheScriptsOwnText) {
    // The `prompted` field says whether pkexec stood between us and the script. Only then may 126
    // and 127 be read as pkexec's own answers, for a shell uses the same two codes for a command
    // it cannot run or find.
    struct Case {
        const char* name;
        std::string program;
        bool prompted;
        ProcessResult result;
        std::string message;
    };
    // A dismissed dialog and a refused authorization both end in this one message, whether or not
    // pkexec printed something about it.
    const std::string cancelled = "Could not run install-driver: Administrator authorization was cancelled.";
    // For other failures the cases fix an order: trimmed error output first, then trimmed standard
    // output if the former is blank, then the status. An exit code appears as "Some(3)", and an
    // end by signal, which has no exit code, as "None".
    const Case cases[] = {
        {"dismissed dialog", "pkexec", true,
         FakeRunner::exited(126, "", "Error executing command as another user: Request dismissed\n"), cancelled},
        {"dismissed, no words", "pkexec", true, FakeRunner::exited(126), cancelled},
        {"refused", "pkexec", true,
         FakeRunner::exited(127, "", "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n"),
         cancelled},
        {"refused, no words", "pkexec", true, FakeRunner::exited(127), cancelled},
        {"no agent names the way out", "pkexec", true,
         FakeRunner::exited(127, "", "Error executing command as another user: No authentication agent found.\n"),
         "Could not run install-driver: No administrator prompt can be shown: pkexec found no authentication agent. "
         "Run Sorvane in a desktop session, or WAY OUT"},
        {"already root: no agent words are the script's", "/bin/bash", false,
         FakeRunner::exited(127, "", "No authentication agent found.\n"), "Could not run /bin/bash: No authentication agent found."},
        {"script failure shows its error output", "pkexec", true,
         FakeRunner::exited(1, "ignored\n", "  lpadmin: Unable to connect to server\n"),
         "Could not run pkexec: lpadmin: Unable to connect to server"},
        {"else its standard output", "pkexec", true, FakeRunner::exited(2, " out text \n", " \n"),
         "Could not run pkexec: out text"},
        {"else the status", "pkexec", true, FakeRunner::exited(3), "Could not run pkexec: pkexec exited with status Some(3)"},
        {"a signal", "pkexec", true, FakeRunner::killed(9), "Could not run pkexec: pkexec exited with status None"},
        {"already root: 127 is the script's", "/bin/bash", false, FakeRunner::exited(127),
         "Could not run /bin/bash: /bin/bash exited with status Some(127)"},
        {"already root: 126 is the script's", "/bin/bash", false, FakeRunner::exited(126, "", "x: Permission denied"),
         "Could not run /bin/bash: x: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is the hint on how to go on without a prompt. Its marker text must
        // show up only in the missing agent's message, so the full comparison also proves that the
        // other messages leave it out.
        EXPECT_EQ(detail::admin_run_failure(c.program, c.prompted, c.result, "WAY OUT").message(), c.message);
    }
}

// Asks for one queue at a time from a listing of two. The name is compared as it is, without
// trimming or case folding, so a near match counts as not installed.
TEST(DriverStatusOf, LooksForExactlyTheQueueName) {
    const std::string lpstat = "device for Office: ipp://10.0.0.9/ipp/print\n"
                               "device for Sorvane_TQ418: socket://10.0.0.5:9100\n";
    struct Case { const char* name; std::string asked; bool installed; std::optional<std::string> device; };
    const Case cases[] = {
        {"exact", "Sorvane_TQ418", true, "socket://10.0.0.5:9100"},
        {"case differs", "sorvane_tq418", false, std::nullopt},
        {"not trimmed", " Sorvane_TQ418", false, std::nullopt},
        {"another queue", "Office", true, "ipp://10.0.0.9/ipp/print"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner;
        runner.devices(lpstat);
        const DriverStatus status = driver_status(runner, c.asked);
        // The queue name is echoed back untouched, also when no such queue exists.
        EXPECT_EQ(status.queue_name, c.asked);
        EXPECT_EQ(status.queue_installed, c.installed);
        EXPECT_EQ(status.device, c.device);
        EXPECT_EQ(status.filter_path, "/usr/lib/cups/filter/sorvane-filter");
        EXPECT_EQ(status.ppd_path, "/usr/share/ppd/sorvane/Sorvane_TQ418.ppd");
        // The expected value is read from the real disk, because driver_status looks there and not
        // at the fake runner. The test therefore holds on a machine with the driver installed as
        // well as on one without.
        EXPECT_EQ(status.filter_installed, fs::is_regular_file(system_filter_path()));
        EXPECT_EQ(status.ppd_installed, fs::is_regular_file(system_ppd_path()));
    }
}

// Covers two different failures: lpstat ran and exited with 1, and lpstat could not be started at
// all. Neither becomes an error for the caller; both simply read as "no such queue".
TEST(DriverStatusOf, ALpstatFailureCountsAsNoQueue) {
    FakeRunner runner;
    runner.on("lpstat", {"-v"}, FakeRunner::exited(1, "", "lpstat: No destinations added.\n"));
    const DriverStatus status = driver_status(runner, "Sorvane_TQ418");
    EXPECT_FALSE(status.queue_installed);
    EXPECT_EQ(status.device, std::nullopt);
    FakeRunner broken;
    // An unexpected value stands for a run that never produced a process result, unlike the exit
    // code 1 used above.
    broken.on("lpstat", {"-v"}, std::unexpected(std::string("No such file or directory")));
    EXPECT_FALSE(driver_status(broken, "Sorvane_TQ418").queue_installed);
}

// ---------------------------------------------------------------------------------------------
// The road to root, with a fake pkexec first (and alone) on PATH. It never runs the script: it
// keeps a copy, its arguments, and what the work folder looked like while the script waited.

class DriverThroughFakePkexec : public sorvane_test::FakeToolsOnPath {
protected:
    // The base class must be set up first, since the filter is written under its work folder. The
    // filter's content is arbitrary, but it is later compared with the staged copy.
    void SetUp() override {
        FakeToolsOnPath::SetUp();
        filter_ = work_ / "built-filter";
        std::ofstream(filter_) << "#!/bin/sh\necho filter\n";
    }

    // `then` decides how the fake pkexec ends, after recording.
    void add_pkexec(const std::string& then) {
        // The work folder's path is placed between single quotes in the fake's script, so it must
        // not contain a single quote itself.
        const std::string w = work_.string();
        // "$1" is /bin/bash and "$2" the staged script, whose folder is "$d". Everything is copied
        // out now because the caller deletes that folder as soon as pkexec returns. Tools are
        // named by full path since the fakes' folder is alone on PATH. The "-f" tests are there
        // because an uninstall stages no PPD and no filter.
        add_tool("pkexec",
                 "printf '%s\\n' \"$@\" > '" + w + "/pkexec.args'\n"
                 "/bin/cp \"$2\" '" + w + "/seen.script'\n"
                 "d=$(/usr/bin/dirname \"$2\")\n"
                 "/usr/bin/stat -c '%a %u' \"$d\" > '" + w + "/folder.mode'\n"
                 "/usr/bin/stat -c '%a' \"$2\" > '" + w + "/script.mode'\n"
                 "/bin/ls -A \"$d\" > '" + w + "/folder.list'\n"
                 "[ -f \"$d/Sorvane_TQ418.ppd\" ] && /bin/cp \"$d/Sorvane_TQ418.ppd\" '" + w + "/seen.ppd'\n"
                 "[ -f \"$d/sorvane-filter\" ] && /bin/cp \"$d/sorvane-filter\" '" + w + "/seen.filter'\n"
                 "[ -f \"$d/queue.ppd\" ] && /bin/cp \"$d/queue.ppd\" '" + w + "/seen.queue.ppd'\n" +
                 then);
    }

    // The fake wrote one argument per line, so the number of lines is the number of arguments as
    // long as none holds a line break.
    std::vector<std::string> pkexec_args() const { return lines_of(read_file(work_ / "pkexec.args")); }
    std::string seen(const std::string& name) const { return read_file(work_ / name); }
    // Relies on the fake writing this file before anything else. The file is not cleared between
    // calls, so once pkexec has run this stays true for the rest of the test.
    bool pkexec_ran() const { return fs::exists(work_ / "pkexec.args"); }

    // Elevation::Prompt is passed rather than detected, so the tests take the pkexec road even
    // when they are run as root.
    CupsResult<DriverInstallResult> install(std::string_view queue, std::string_view device, bool make_default = false) {
        return install_system_driver_elevated(SystemRunner{}, filter_, queue, device, make_default, "0.5.1",
                                              Elevation::Prompt);
    }

    fs::path filter_;
};

// The install script as it must read for a queue staged in `folder`, up to the lpadmin call
// (the defaults' merge between is checked on its own below), and from it to the end.
std::vector<std::string> install_script_head(const std::string& folder, const std::string& queue,
                                             const std::string& device) {
    // Each file is copied to a ".new" name, given its mode and owner, and only then renamed over
    // the old one. The rename stays within one folder and so replaces the file in a single step: a
    // job that starts meanwhile finds the old filter or the new one, never half of it. The values
    // are put between plain quotes here, so this helper suits only text without a single quote.
    return {
        "#!/bin/bash",
        "set -euo pipefail",
        "FILTER_SRC='" + folder + "/sorvane-filter'",
        "PPD_SRC='" + folder + "/Sorvane_TQ418.ppd'",
        "QUEUE_PPD_SRC='" + folder + "/queue.ppd'",
        "DEST_FILTER='/usr/lib/cups/filter/sorvane-filter'",
        "DEST_PPD='/usr/share/ppd/sorvane/Sorvane_TQ418.ppd'",
        "QUEUE='" + queue + "'",
        "DEVICE='" + device + "'",
        "",
        "/bin/mkdir -p \"${DEST_FILTER%/*}\" \"${DEST_PPD%/*}\"",
        "/bin/cp \"$FILTER_SRC\" \"$DEST_FILTER.new\"",
        "/bin/chmod 755 \"$DEST_FILTER.new\"",
        "/bin/chown root:root \"$DEST_FILTER.new\"",
        "/bin/mv -f \"$DEST_FILTER.new\" \"$DEST_FILTER\"",
        "/bin/cp \"$PPD_SRC\" \"$DEST_PPD.new\"",
        "/bin/chmod 644 \"$DEST_PPD.new\"",
        "/bin/chown root:root \"$DEST_PPD.new\"",
        "/bin/mv -f \"$DEST_PPD.new\" \"$DEST_PPD\"",
        "QUEUE_PPD=$(/bin/mktemp)",
        "trap '/bin/rm -f \"$QUEUE_PPD\"' EXIT",
        "/bin/cp \"$QUEUE_PPD_SRC\" \"$QUEUE_PPD\"",
    };
}

// `default_line` is the whole lpoptions line expected when the queue is also made the default;
// left empty, no such line is expected.
std::vector<std::string> install_script_tail(const std::string& default_line = "") {
    // The "-E" must follow "-p", where it enables the queue and lets it accept jobs; in front it
    // would ask for encryption. The legacy scan runs after lpadmin, so this queue is judged by its
    // new PPD. The loop reads from "< <(...)" because a pipe would run it in a subshell and lose
    // in_use, and LC_ALL=C keeps the word "Interface:" untranslated for sed.
    std::vector<std::string> lines = {
        "/usr/sbin/lpadmin -p \"$QUEUE\" -E -v \"$DEVICE\" -P \"$QUEUE_PPD\" \\",
        "  -o printer-is-shared=false \\",
        "  -D \"Sorvane Zebra Thermal Driver\" \\",
        "  -L \"Sorvane\"",
        "LEGACY=/Library/Printers/Sorvane",
        "if [ -d \"$LEGACY\" ]; then",
        "  in_use=",
        "  while IFS= read -r ppd; do",
        "    if [ -f \"$ppd\" ] && /bin/grep -qF \"$LEGACY/\" \"$ppd\"; then in_use=yes; fi",
        "  done < <(LC_ALL=C /usr/bin/lpstat -l -p 2>/dev/null | /bin/sed -n 's/^[[:space:]]*Interface: //p')",
        "  if [ -z \"$in_use\" ]; then",
        "    /bin/rm -rf \"$LEGACY\"",
        "    /bin/rmdir /Library/Printers /Library 2>/dev/null || true",
        "  fi",
        "fi",
    };
    // Making the queue the default comes last, when the queue surely exists. The empty entry after
    // it stands for the blank line that ends the script.
    if (!default_line.empty()) lines.push_back(default_line);
    lines.push_back("");
    return lines;
}

// Compares the two ends of the script and leaves the middle, where the old defaults are merged, to
// a test of its own. An ASSERT in here leaves only this helper, and the calling test goes on.
void expect_install_script(const std::string& script, const std::string& folder, const std::string& queue,
                           const std::string& device, const std::string& default_line = "") {
    const auto lines = lines_of(script);
    const auto head = install_script_head(folder, queue, device);
    const auto tail = install_script_tail(default_line);
    // Strictly greater, because the merge must add at least one line between head and tail. It
    // also keeps the two iterator ranges below inside the vector and apart from each other.
    ASSERT_GT(lines.size(), head.size() + tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(tail.size()), lines.end()), tail);
}

// Follows one install from end to end: the cleaned values returned, the command given to pkexec,
// the folder as the script would have found it, and nothing left afterwards.
TEST_F(DriverThroughFakePkexec, InstallStagesPrivatelyRunsBashThroughPkexecAndCleansUp) {
    add_pkexec("exit 0");
    // The two values are treated differently: blanks around the queue name turn into underscores,
    // while those around the device are trimmed away.
    const auto result = install(" My Zebra ", "  socket://10.0.0.5:9100 \n");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, (DriverInstallResult{"_My_Zebra_", "socket://10.0.0.5:9100", "/usr/lib/cups/filter/sorvane-filter",
                                            "/usr/share/ppd/sorvane/Sorvane_TQ418.ppd"}));

    const auto args = pkexec_args();
    // Just the shell and the script: queue and device travel inside the script as quoted
    // assignments, not as arguments.
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "/bin/bash");
    const fs::path script = args[1];
    const fs::path folder = script.parent_path();
    EXPECT_EQ(script.filename(), "install.sh");
    EXPECT_EQ(folder.parent_path(), tmp_);
    const std::string prefix = "sorvane-driver-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(folder.filename().string().substr(0, prefix.size()), prefix);
    // Six more characters follow the process id, so the id alone does not give away the folder's
    // name.
    EXPECT_EQ(folder.filename().string().size(), prefix.size() + 6);
    // Mode 700 and our own user id mean that no other ordinary user can swap the script or the
    // files beside it while the prompt waits and root has yet to read them.
    EXPECT_EQ(seen("folder.mode"), "700 " + std::to_string(::geteuid()) + "\n");
    EXPECT_EQ(seen("script.mode"), "755\n");
    // This is the order of the C locale, which sorts by byte value and so puts the capital "S"
    // before "i".
    EXPECT_EQ(seen("folder.list"), "Sorvane_TQ418.ppd\ninstall.sh\nqueue.ppd\nsorvane-filter\n");
    EXPECT_EQ(seen("seen.filter"), read_file(filter_));
    EXPECT_EQ(seen("seen.ppd"), detail::render_ppd("0.5.1"));
    EXPECT_EQ(seen("seen.queue.ppd"), detail::render_queue_ppd("0.5.1", "socket://10.0.0.5:9100", "_My_Zebra_"));
    // The script has to name the staged copies in this very folder, which is why the folder found
    // through pkexec's argument is passed on.
    expect_install_script(seen("seen.script"), folder.string(), "_My_Zebra_", "socket://10.0.0.5:9100");
    EXPECT_FALSE(fs::exists(folder));
    // Stronger than the check before it: the folder is gone and nothing else was left in the
    // temporary folder either.
    EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(DriverThroughFakePkexec, MakeDefaultAddsTheLpoptionsLine) {
    add_pkexec("exit 0");
    ASSERT_TRUE(install("Sorvane_TQ418", "usb://Zebra/ZP500", true));
    const fs::path folder = fs::path(pkexec_args().at(1)).parent_path();
    // The lpoptions line carries the queue name in single quotes of its own instead of using
    // "$QUEUE".
    expect_install_script(seen("seen.script"), folder.string(), "Sorvane_TQ418", "usb://Zebra/ZP500",
                          "/usr/bin/lpoptions -d 'Sorvane_TQ418'");
    EXPECT_TRUE(seen("seen.script").ends_with("-d 'Sorvane_TQ418'\n\n"));
}

// Installing over a queue keeps the defaults it had where the new copy offers the same choice
// (or takes custom values, as "Custom.150"), and takes the copy's own default elsewhere. The
// script's merge is run here on its own, on a queue PPD as CUPS keeps it.
TEST(DriverScripts, TheQueuesDefaultsAreCarriedIntoItsNewCopy) {
    if (!fs::exists("/usr/bin/awk")) GTEST_SKIP() << "no /usr/bin/awk";
    // Only the queue is set, and the other fields keep their initial values, because nothing but
    // the awk program is taken from the rendered script.
    detail::InstallScript values;
    values.queue = "'Q'";
    const std::string script = detail::render_install_script(values);
    // The program is cut out between this opening and the quote that stands before "$OLD_PPD".
    // Within single quotes the shell changes nothing, so the text in between is what awk receives
    // in a real install.
    const std::string opening = "/usr/bin/awk '";
    const auto start = script.find(opening);
    ASSERT_NE(start, std::string::npos);
    const auto end = script.find("' \"$OLD_PPD\"", start);
    ASSERT_NE(end, std::string::npos);
    const std::string program = script.substr(start + opening.size(), end - start - opening.size());

    sorvane_test::TempDir dir("sorvane-ppd-merge");
    // The new copy has version 0.5.2 and the old one 0.5.1, so the result shows which file its
    // text came from: all of it must be the new copy's apart from the carried defaults.
    const std::string fresh = detail::render_queue_ppd("0.5.2", "usb://Z", "Q");
    std::string old = detail::render_queue_ppd("0.5.1", "usb://Z", "Q");
    // Replaces the value of one default, from behind the colon and blank up to the line end. For
    // svLabel the searched text "*DefaultsvLabel: " is 17 characters long, so the three characters
    // from at + 17, "4x6", become "4x3". Keys without such a line fail the test instead of passing
    // unnoticed.
    const auto set = [](std::string& text, const std::string& key, const std::string& value) {
        const std::string line = "*Default" + key + ": ";
        const auto at = text.find(line);
        ASSERT_NE(at, std::string::npos) << key;
        text.replace(at + line.size(), text.find('\n', at) - at - line.size(), value);
    };
    set(old, "svLabel", "4x3");
    set(old, "svThresh", "Custom.150");
    set(old, "svPrinterDpi", "300");
    set(old, "svMedia", "continuous");
    set(old, "PageSize", "Custom.162x90");
    set(old, "svDither", "gone");  // a choice the new copy no longer offers
    // The old copy holds one of each kind: choices still listed (4x3, 300, continuous), custom
    // values where the new copy has a matching Custom line (svThresh and PageSize), and one choice
    // that is gone.
    std::ofstream(dir.path() / "old.ppd") << old;
    std::ofstream(dir.path() / "new.ppd") << fresh;
    // The new copy is named twice, so awk reads it in two rounds. In a PPD the Default line stands
    // above its choices, and a second round lets the choices be known before that line is printed.
    const auto run = SystemRunner{}.run("/usr/bin/awk", {program, (dir.path() / "old.ppd").string(),
                                                         (dir.path() / "new.ppd").string(),
                                                         (dir.path() / "new.ppd").string()});
    ASSERT_TRUE(run);
    ASSERT_EQ(run->exit_code, 0) << run->err;
    // The expected text starts from the new copy and repeats the carried values. svDither is left
    // out on purpose: "gone" is not offered any more, so the new copy's own "barcode" has to stay.
    std::string expected = fresh;
    set(expected, "svLabel", "4x3");
    set(expected, "svThresh", "Custom.150");
    set(expected, "svPrinterDpi", "300");
    set(expected, "svMedia", "continuous");
    set(expected, "PageSize", "Custom.162x90");
    EXPECT_EQ(run->out, expected);
}

TEST_F(DriverThroughFakePkexec, UninstallRunsItsScriptThroughPkexecAndCleansUp) {
    add_pkexec("exit 0");
    struct Case { const char* name; bool remove_files; std::size_t lines; };
    // Both rounds use the same fake pkexec, whose records are overwritten each time, so the values
    // read below belong to the current round.
    for (const Case c : {Case{"queue only", false, 5}, Case{"with the files", true, 21}}) {
        SCOPED_TRACE(c.name);
        // No lpstat has been added to the fakes' folder, so no other queue on the driver can be
        // found and the request to remove the files is carried out as asked.
        const auto removed = uninstall_system_driver_elevated(SystemRunner{}, "My Zebra", c.remove_files, Elevation::Prompt);
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->kept_for, std::vector<std::string>{});
        const auto args = pkexec_args();
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args[0], "/bin/bash");
        const fs::path script = args[1];
        EXPECT_EQ(script.filename(), "uninstall.sh");
        const std::string prefix = "sorvane-uninstall-" + std::to_string(::getpid()) + "-";
        EXPECT_EQ(script.parent_path().filename().string().substr(0, prefix.size()), prefix);
        EXPECT_EQ(seen("folder.mode"), "700 " + std::to_string(::geteuid()) + "\n");
        EXPECT_EQ(seen("script.mode"), "755\n");
        EXPECT_EQ(seen("folder.list"), "uninstall.sh\n");
        // The name reaches the renderer sanitized first and quoted second: "My Zebra" becomes
        // My_Zebra and then 'My_Zebra'.
        EXPECT_EQ(seen("seen.script"), detail::render_uninstall_script("'My_Zebra'", c.remove_files));
        // Five lines for the queue alone and 21 with the files, the same counts as in the script's
        // own test.
        EXPECT_EQ(lines_of(seen("seen.script")).size(), c.lines);
        EXPECT_EQ(temp_entries(), 0u);
    }
}

// Another queue on the driver keeps the shared files: removing them would fail its every job.
TEST_F(DriverThroughFakePkexec, UninstallKeepsTheSharedFilesWhileAnotherQueueUsesThem) {
    add_pkexec("exit 0");
    // Three queues are listed: the one to be removed, a second on the same driver, and one on a
    // different driver that must not count.
    add_tool("lpstat", "echo 'device for Dock_1: socket://10.0.0.5:9100'\necho 'device for Dock_2: socket://10.0.0.6:9100'\n"
                       "echo 'device for Laser: ipp://10.0.0.7/ipp/print'\n");
    // "$2" is the queue asked about. The answer's make and model is what sets the two Dock queues
    // apart from the third, as their device URIs say nothing about the driver.
    add_tool("lpoptions", "case \"$2\" in Dock_*) echo \"printer-make-and-model='Sorvane TQ418 - ZPL (0.5.1)'\" ;;\n"
                          "*) echo \"printer-make-and-model='Generic IPP Everywhere'\" ;; esac\n");
    const auto removed = uninstall_system_driver_elevated(SystemRunner{}, "Dock_1", true, Elevation::Prompt);
    ASSERT_TRUE(removed);
    // Dock_1 uses the driver too but is the queue going away, so only Dock_2 is a reason to keep
    // the files.
    EXPECT_EQ(removed->kept_for, std::vector<std::string>{"Dock_2"});
    // The caller asked for the files to be removed, yet the script is the short one: the queue
    // goes and the shared files stay.
    EXPECT_EQ(seen("seen.script"), detail::render_uninstall_script("'Dock_1'", false));
}

// Checks the same messages as the AdminRunFailure table, but through real processes, and adds that
// every one of these endings still deletes the work folder.
TEST_F(DriverThroughFakePkexec, RefusalsAndFailuresGiveTheirMessagesAndLeaveNoFolder) {
    struct Case { const char* name; std::string pkexec; std::string message; };
    const std::string cancelled = "Could not run install-driver: Administrator authorization was cancelled.";
    const Case cases[] = {
        {"dismissed", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126", cancelled},
        {"refused",
         "echo 'Error executing command as another user: Not authorized' >&2; echo >&2;"
         " echo 'This incident has been reported.' >&2; exit 127",
         cancelled},
        {"script failure",
         "echo 'lpadmin: Unable to connect to server' >&2; exit 1",
         "Could not run pkexec: lpadmin: Unable to connect to server"},
        {"silent failure", "exit 4", "Could not run pkexec: pkexec exited with status Some(4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the fake of the round before, so each case has its own ending.
        add_pkexec(c.pkexec);
        const auto installed = install("Sorvane_TQ418", "socket://127.0.0.1:9100");
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), c.message);
        EXPECT_EQ(temp_entries(), 0u) << "the install work folder was left behind";
        // Uninstalling runs through the same pkexec step, so it must give the same message word
        // for word, although "refused" and "dismissed" speak of install-driver there too.
        const auto removed = uninstall_system_driver_elevated(SystemRunner{}, "Sorvane_TQ418", true, Elevation::Prompt);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().message(), c.message);
        EXPECT_EQ(temp_entries(), 0u) << "the uninstall work folder was left behind";
    }
}

TEST_F(DriverThroughFakePkexec, APromptNobodyAnswersEndsAtItsDeadlineAndLeavesNoFolder) {
    // "exec" turns the fake into the sleeping process itself. Sixty seconds is far beyond the
    // limit, so the call can only end in time if the runner kills it.
    add_pkexec("exec /bin/sleep 60");
    // Only the prompt limit is shortened; for_program picks it because the program is called
    // pkexec. 400 is below one second, so duration_text words it as "400 milliseconds".
    const SystemRunner runner(ToolDeadlines{.prompt = std::chrono::milliseconds(400)});
    const std::string expected = "Could not run pkexec: pkexec did not answer within 400 milliseconds.";
    const auto installed = install_system_driver_elevated(runner, filter_, "Sorvane_TQ418", "socket://127.0.0.1:9100",
                                                          false, "0.5.1", Elevation::Prompt);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), expected);
    // The runner kills and reaps the process before it reports the timeout, so the folder is no
    // longer in use when it is deleted.
    EXPECT_EQ(temp_entries(), 0u);
    const auto removed = uninstall_system_driver_elevated(runner, "Sorvane_TQ418", true, Elevation::Prompt);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), expected);
    EXPECT_EQ(temp_entries(), 0u);
}

// This is about a program that could not be started, where AdminRunFailure deals with one that ran
// and failed. The reason arrives as the system's error text, so a missing pkexec is told from a
// forbidden one by its words alone.
TEST(AdminStartFailure, OnlyAMissingPkexecNamesTheWayOut) {
    struct Case { const char* name; std::string program; bool prompted; std::string error; std::string message; };
    const Case cases[] = {
        {"no pkexec", "pkexec", true, "No such file or directory",
         "Could not run install-driver: No administrator prompt can be shown: pkexec is not installed. Install the "
         "pkexec package and run Sorvane in a desktop session, or WAY OUT"},
        {"pkexec not allowed to run", "pkexec", true, "Permission denied", "Could not run pkexec: Permission denied"},
        {"no bash, already root", "/bin/bash", false, "No such file or directory",
         "Could not run /bin/bash: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detail::admin_start_failure(c.program, c.prompted, c.error, "WAY OUT").message(), c.message);
    }
}

// The command a person pastes must be the queue's whole command, each word safe in a shell.
TEST(ByHand, ThePlainCommandForTheQueueIsPrintedInFullAndQuoted) {
    // The same name follows "-m" in each install command below, so a change to it shows up here
    // first.
    EXPECT_EQ(system_ppd_name(), "lsb/usr/sorvane/Sorvane_TQ418.ppd");
    struct Case { const char* name; std::string text; };
    // Paired with `expected` by position: a case added here needs its text at the same place
    // there, since the loop counts only this array.
    const Case cases[] = {
        {"network printer",
         detail::install_by_hand("Sorvane_TQ418", "socket://10.0.0.5:9100", false)},
        {"as the default",
         detail::install_by_hand("Dock-2", "usb://Zebra%20Technologies/ZTC%20TQ418?serial=X1", true)},
        {"a device the shell would read",
         detail::install_by_hand("Q", "ipp://host/printers/a b&c;$(rm -rf ~)'x", false)},
        {"removal", detail::uninstall_by_hand("Sorvane_TQ418")},
    };
    // Words are quoted only where they need it: the plain socket URI stays bare, while the one
    // with "%" and "?" and the one with blanks, "&" and "$(" are quoted. Making the queue the
    // default adds a second sudo command behind "&&", so it runs only if lpadmin succeeded.
    const std::string expected[] = {
        "install the queue in a terminal: sudo lpadmin -p Sorvane_TQ418 -v socket://10.0.0.5:9100 -m "
        "lsb/usr/sorvane/Sorvane_TQ418.ppd -E",
        "install the queue in a terminal: sudo lpadmin -p Dock-2 -v "
        "'usb://Zebra%20Technologies/ZTC%20TQ418?serial=X1' -m lsb/usr/sorvane/Sorvane_TQ418.ppd -E && "
        "sudo lpoptions -d Dock-2",
        "install the queue in a terminal: sudo lpadmin -p Q -v 'ipp://host/printers/a b&c;$(rm -rf ~)'\\''x' -m "
        "lsb/usr/sorvane/Sorvane_TQ418.ppd -E",
        "remove the queue in a terminal: sudo lpadmin -x Sorvane_TQ418",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].text, expected[i]);
    }
}

// No fake pkexec is added here, so starting it fails with "No such file or directory" and not with
// an exit code.
TEST_F(DriverThroughFakePkexec, WithoutPkexecTheErrorNamesTheWayOut) {
    const std::string no_pkexec =
        "Could not run install-driver: No administrator prompt can be shown: pkexec is not installed. Install the "
        "pkexec package and run Sorvane in a desktop session, or ";
    // The hint must carry the sanitized name, Office_Zebra, and because the default was asked for,
    // the lpoptions command as well.
    const auto installed = install("Office Zebra", "socket://127.0.0.1:9100", true);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
              no_pkexec + "install the queue in a terminal: sudo lpadmin -p Office_Zebra -v socket://127.0.0.1:9100 "
                          "-m lsb/usr/sorvane/Sorvane_TQ418.ppd -E && sudo lpoptions -d Office_Zebra");
    // The files are staged before pkexec is tried, so a prompt that cannot even start still has a
    // folder to clean up.
    EXPECT_EQ(temp_entries(), 0u);
    const auto removed = uninstall_system_driver_elevated(SystemRunner{}, "Office Zebra", true, Elevation::Prompt);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), no_pkexec + "remove the queue in a terminal: sudo lpadmin -x Office_Zebra");
    EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(DriverThroughFakePkexec, WithoutAnAuthenticationAgentTheErrorNamesTheWayOut) {
    // Exit code 127 is also what a refusal gives; only the words about the missing agent lead to
    // the hint in place of "cancelled".
    add_pkexec("echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127");
    const std::string no_agent =
        "Could not run install-driver: No administrator prompt can be shown: pkexec found no authentication agent. "
        "Run Sorvane in a desktop session, or ";
    // The blank in the device has to survive the trip into the hint, which is why the URI appears
    // there in single quotes.
    const auto installed = install("Sorvane_TQ418", "ipp://127.0.0.1:631/printers/Zebra Dock");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
              no_agent + "install the queue in a terminal: sudo lpadmin -p Sorvane_TQ418 -v "
                         "'ipp://127.0.0.1:631/printers/Zebra Dock' -m lsb/usr/sorvane/Sorvane_TQ418.ppd -E");
    EXPECT_EQ(temp_entries(), 0u);
    const auto removed = uninstall_system_driver_elevated(SystemRunner{}, "Sorvane_TQ418", false, Elevation::Prompt);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), no_agent + "remove the queue in a terminal: sudo lpadmin -x Sorvane_TQ418");
    EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(DriverThroughFakePkexec, BadInputFailsBeforeAnyFolderOrPrompt) {
    // This fake would succeed and leave its record, so a missing record shows that the input was
    // turned down before the prompt.
    add_pkexec("exit 0");
    struct Case { const char* name; fs::path filter; std::string device; std::string message; };
    // A line break matters because the device is written into a PPD comment line: what follows the
    // break would start a line of its own, which CUPS could read as a real *cupsFilter entry.
    // Blanks at the ends are harmless, as they are trimmed first, and a device of nothing but
    // blanks counts as none.
    const Case cases[] = {
        {"missing filter", work_ / "no-such-filter", "socket://127.0.0.1:9100",
         "Could not run install-driver: sorvane-filter was not found at " + (work_ / "no-such-filter").string() +
             ". Reinstall the Sorvane package or run cmake --install to put it back."},
        {"filter is a folder", work_, "socket://127.0.0.1:9100",
         "Could not run install-driver: sorvane-filter was not found at " + work_.string() +
             ". Reinstall the Sorvane package or run cmake --install to put it back."},
        {"blank device", filter_, " \t\n ",
         "Could not run install-driver: Choose a printer device URI (for example usb://Zebra...)."},
        {"device with a line break", filter_, "socket://127.0.0.1:9100\n*cupsFilter: \"application/pdf 0 /bin/evil\"",
         "Could not run install-driver: A printer device URI cannot contain line breaks or other control characters."},
        {"device with a carriage return", filter_, "socket://127.0.0.1:9100\r*x",
         "Could not run install-driver: A printer device URI cannot contain line breaks or other control characters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The queue name, version and elevation are all good in every case, so the message can
        // only come from the filter or the device.
        const auto installed = install_system_driver_elevated(SystemRunner{}, c.filter, "Q", c.device, false, "0.5.1",
                                                              Elevation::Prompt);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), c.message);
        EXPECT_FALSE(pkexec_ran());
        EXPECT_EQ(temp_entries(), 0u);
    }
}

TEST_F(DriverThroughFakePkexec, AFolderPlantedAtThePredictableNameIsNeverUsed) {
    add_pkexec("exit 0");
    // Someone else creates the folder a process-id name would give, with a script of their own.
    const fs::path planted = tmp_ / ("sorvane-driver-" + std::to_string(::getpid()));
    // The planted name is the prefix and process id without the further characters that a real
    // work folder carries.
    fs::create_directory(planted);
    std::ofstream(planted / "install.sh") << "#!/bin/bash\ntouch /tmp/owned\n";
    ASSERT_TRUE(install("Sorvane_TQ418", "socket://127.0.0.1:9100"));
    const fs::path script = pkexec_args().at(1);
    EXPECT_NE(script.parent_path(), planted);
    // The planted script is unchanged, so it was not overwritten; the differing folder above shows
    // that it was not the one handed to pkexec either.
    EXPECT_EQ(read_file(planted / "install.sh"), "#!/bin/bash\ntouch /tmp/owned\n");
    EXPECT_FALSE(fs::exists(script.parent_path()));
}

TEST_F(DriverThroughFakePkexec, AMissingTemporaryFolderIsCreated) {
    add_pkexec("exit 0");
    // Neither level exists yet, so the install has to create the parent as well.
    const fs::path nested = tmp_ / "a" / "b";
    ::setenv("TMPDIR", nested.c_str(), 1);  // the fixture restores it
    ASSERT_TRUE(install("Sorvane_TQ418", "socket://127.0.0.1:9100"));
    // The first parent is the work folder, the second is the folder it was made in.
    EXPECT_EQ(fs::path(pkexec_args().at(1)).parent_path().parent_path(), nested);
    // Only the work folder is removed again; the temporary folder made for it stays, empty.
    EXPECT_TRUE(fs::is_empty(nested));
}

// No value that reaches the script can run a command: bash runs the script's assignments, and
// the values come out exactly as they went in, with no marker file made.
TEST_F(DriverThroughFakePkexec, QuotedValuesNeverRunAsCommands) {
    add_pkexec("exit 0");
    const std::string marker = (work_ / "marker").string();
    // Each payload tries another way out of a quoted word: closing the single quote, the two forms
    // of command substitution, a double quote, a bare semicolon, and text that already looks like
    // an escaped quote. Any command that ran would create the marker.
    const std::string payloads[] = {
        "socket://127.0.0.1:9100/'; touch " + marker + "; '",
        "socket://127.0.0.1:9100/$(touch " + marker + ")",
        "socket://127.0.0.1:9100/`touch " + marker + "`",
        "socket://127.0.0.1:9100/\"; touch " + marker + "; \"",
        "socket://127.0.0.1:9100/;touch " + marker,
        "socket://127.0.0.1:9100/'\\''$(touch " + marker + ")'",
    };
    for (const auto& device : payloads) {
        SCOPED_TRACE(device);
        const std::string queue = device;  // the same text as a queue name
        // The fake pkexec does not run the script, so up to here nothing could have created the
        // marker. Only the shortened copy below is executed.
        ASSERT_TRUE(install(queue, device));
        // The assignments (lines 1 to 9) of the script that root would run, then the values.
        const auto lines = lines_of(seen("seen.script"));
        std::string head;
        // Nine lines cover the shebang, the "set" line and the seven assignments. The lines after
        // them are left out because they would write into system folders.
        for (std::size_t i = 0; i < 9; ++i) head += lines.at(i) + "\n";
        head += "printf '%s\\n' \"$QUEUE\" \"$DEVICE\"\n";
        const fs::path probe = work_ / "probe.sh";
        std::ofstream(probe) << head;
        const auto run = SystemRunner{}.run("/bin/bash", {probe.string()});
        ASSERT_TRUE(run);
        EXPECT_EQ(run->exit_code, 0) << run->err;
        // The device must come back byte for byte, whereas the queue comes back sanitized, so its
        // quotes, dollars and brackets are already underscores before any quoting.
        EXPECT_EQ(run->out, sanitize_queue_name(queue) + "\n" + device + "\n");
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST_F(DriverThroughFakePkexec, AlreadyRootRunsBashDirectly) {
    const fs::path ok = work_ / "ok.sh";
    std::ofstream(ok) << "echo done\nexit 0\n";
    // AlreadyRoot only chooses the direct road; the script runs as whoever runs the tests.
    // /bin/bash is a full path, so the narrowed PATH does not hide it.
    EXPECT_TRUE(run_admin_bash(SystemRunner{}, ok, "by hand", Elevation::AlreadyRoot));
    const fs::path bad = work_ / "bad.sh";
    // Writes to both streams, to show that the error output wins over the standard output in the
    // message.
    std::ofstream(bad) << "echo 'some output'\necho 'lpadmin: Bad device-uri' >&2\nexit 1\n";
    const auto failed = run_admin_bash(SystemRunner{}, bad, "by hand", Elevation::AlreadyRoot);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Could not run /bin/bash: lpadmin: Bad device-uri");
    const fs::path quiet = work_ / "quiet.sh";
    // 126 would mean a dismissed dialog if pkexec had been asked. Without a prompt it is the
    // script's own status and must be reported as such.
    std::ofstream(quiet) << "exit 126\n";
    const auto refused_looking = run_admin_bash(SystemRunner{}, quiet, "by hand", Elevation::AlreadyRoot);
    ASSERT_FALSE(refused_looking);
    EXPECT_EQ(refused_looking.error().message(), "Could not run /bin/bash: /bin/bash exited with status Some(126)");
    EXPECT_FALSE(pkexec_ran());
}

TEST(RunAdminBash, DetectsTheRoadFromTheEffectiveUser) {
    FakeRunner runner;
    // The elevation argument is left out below, so the effective user decides. The expected
    // command is chosen by the same rule, which lets the test pass for root and for ordinary
    // users.
    if (::geteuid() == 0) {
        runner.on("/bin/bash", {"/x/install.sh"}, FakeRunner::exited(0));
    } else {
        runner.on("pkexec", {"/bin/bash", "/x/install.sh"}, FakeRunner::exited(0));
    }
    EXPECT_TRUE(run_admin_bash(runner, "/x/install.sh", "by hand"));
    // One call exactly: the road is chosen beforehand, not by trying one and falling back to the
    // other.
    EXPECT_EQ(runner.calls().size(), 1u);
}


// ---------------------------------------------------------------------------------------------
// Debian's and Ubuntu's cupsd runs confined by the AppArmor profile its package ships: a filter
// outside the folders it may execute from is refused at every job ("apparmor=DENIED
// operation=exec"). The installed filter must fall under one of the profile's execute rules.

namespace apparmor {

// An AppArmor path glob as a regular expression: ** any text, * and ? within one path
// component, {a,b} alternatives.
std::string glob_to_regex(std::string_view glob) {
    std::string out;
    for (std::size_t i = 0; i < glob.size(); ++i) {
        const char c = glob[i];
        if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
            out += ".*";
            // Steps over the second star, which has been used up together with the first.
            ++i;
        } else if (c == '*') {
            out += "[^/]*";
        } else if (c == '?') {
            out += "[^/]";
        } else if (c == '{') {
            out += '(';
        } else if (c == '}') {
            out += ')';
        } else if (c == ',') {
            // With the braces turned into brackets, "{a,b}" ends up as "(a|b)".
            out += '|';
        } else if (std::string_view(".+()^$|\\[]").find(c) != std::string_view::npos) {
            // Characters that mean something in a regular expression but not here are escaped: the
            // dot in "a.so" must match a dot and nothing else.
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

// The path globs of the rules that let the profile execute a file: "  /usr/lib/cups/filter/** Cxr -> x,".
std::vector<std::string> exec_rules(const std::string& profile) {
    std::vector<std::string> rules;
    for (const auto& raw : lines_of(profile)) {
        const std::string_view line = sorvane_core::trim_unicode(raw);
        // Keeps only path rules, which start with a slash and end with a comma; comments,
        // capabilities and the braces of the profile fall out here.
        if (!line.starts_with('/') || !line.ends_with(',')) continue;
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        std::string_view mode = line.substr(space + 1);
        // Cuts the mode off at the first blank or comma. In the example above, "Cxr -> x," is
        // reduced to "Cxr"; without the cut, an "x" in the profile name behind the arrow would
        // count as the right to execute.
        mode = mode.substr(0, mode.find_first_of(" ,"));
        // Any mode with an "x" in it counts, whatever letters stand beside it; a rule with "rw"
        // alone is dropped.
        if (mode.find('x') != std::string_view::npos) rules.emplace_back(line.substr(0, space));
    }
    return rules;
}

bool may_execute(const std::vector<std::string>& rules, const std::string& path) {
    // One matching rule is enough, and an empty list allows nothing.
    return std::ranges::any_of(rules, [&](const std::string& glob) {
        // regex_match has to cover the whole path, so a rule for a folder does not match the files
        // inside it unless its glob reaches that far.
        return std::regex_match(path, std::regex(glob_to_regex(glob)));
    });
}

}  // namespace apparmor

TEST(DriverPaths, TheConfinedCupsdMayRunTheInstalledFilter) {
    const fs::path profile = "/etc/apparmor.d/usr.sbin.cupsd";
    if (!fs::exists(profile)) GTEST_SKIP() << profile << " is not on this system (cups-daemon ships it on Debian)";
    const auto rules = apparmor::exec_rules(read_file(profile));
    // Without any rules may_execute would refuse every path, so this check keeps a profile that
    // could not be read apart from a filter in the wrong place.
    ASSERT_FALSE(rules.empty()) << "no execute rule read from " << profile;
    EXPECT_TRUE(apparmor::may_execute(rules, system_filter_path().string())) << system_filter_path();
    // The reading itself: the folder earlier versions installed to is refused, as users saw.
    EXPECT_FALSE(apparmor::may_execute(rules, std::string(legacy_driver_folder) + "/Filters/sorvane-filter"));
}

}  // namespace
}  // namespace sorvane_cups::driver
