#pragma once
// The CUPS filter: job options to a print configuration, a PDF job to ZPL on a stream.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/printer.hpp"
#include "sorvane/job.hpp"

namespace sorvane_filter {

inline constexpr const char* usage = "usage: sorvane-filter job-id user title copies options [file]";

// What `sorvane-filter --help` prints on standard output: the call and the job options read.
inline constexpr const char* help_text =
    "usage: sorvane-filter job-id user title copies options [file]\n"
    "       sorvane-filter --help | --version\n"
    "\n"
    "A CUPS filter: converts a PDF job (the file, or standard input when there is none or it\n"
    "is \"-\") to ZPL on standard output, once per copy. Failures: one \"ERROR: \" line on\n"
    "standard error and status 1.\n"
    "\n"
    "Job options (argument 5, key=value pieces separated by white space; a value in\n"
    "braces, such as media-col's, may hold white space):\n"
    "  svLabel, media, PageSize, media-col\n"
    "                    label size, the first present wins: 4x6 and Label4x6 in inches,\n"
    "                    w162h90 and Custom.162x90 in points, Custom.57x32mm, 2x1in, 5x3cm,\n"
    "                    PWG names (oe_2.25x1.25-label_2.25x1.25in), media-col's media-size\n"
    "                    (hundredths of mm); default 4x6\n"
    "  svPrinterDpi      300 or 600; anything else is 203\n"
    "  svThresh          black/white threshold 0-255 (default 130)\n"
    "  svTemp            darkness, at most 30 (default 15)\n"
    "  svSpeed           print speed (default 4; jobs use 2-6)\n"
    "  svCompression     z64 (default), rle or plain\n"
    "  svDither          barcode (default), photo or none\n"
    "  svMedia           gap (default), continuous or mark\n"
    "  svFit             contain (default), cover, stretch, or actual: the page's content at\n"
    "                    its real size, shrunk only when it does not fit the label\n"
    "  page-ranges       pages to print, as CUPS writes them (1-2,5 or 3-); pages past the\n"
    "                    end are left out; default every page\n"
    "\n"
    "Options the job does not carry come from the defaults of the queue's PPD (the file\n"
    "named by the PPD variable), where it declares them.\n";
// True for exactly one argument, "--help": every other call is a CUPS call.
bool wants_help(const std::vector<std::string>& args);
// True for exactly one argument, "--version", for the same reason.
bool wants_version(const std::vector<std::string>& args);

// Copies from argument 4: 2 or more as given; 0, 1, empty or unreadable give 1.
std::uint32_t read_copies(std::string_view text);
// "key=value" pieces split at white space; pieces without "=" are ignored; the last value wins.
std::map<std::string, std::string> parse_job_options(std::string_view text);
// Digits and points of the value as a number limited to 0-255 (fraction dropped); nothing
// when they do not form a number.
std::optional<std::uint8_t> read_option_number(std::string_view value);
// A label size text in inches ("4x6") read from a page-size value: "4x6", "Label4x6" and
// "Custom.2x1in" as they are; CUPS' "w162h90" and "Custom.162x90" in points; "mm", "cm" and
// "pt" endings, PWG names ("oe_2.25x1.25-label_2.25x1.25in") and media-col's media-size
// (hundredths of mm) converted. A value naming no size gives "4x6".
std::string read_label(std::string_view value);

// One section of a CUPS page-range text, 1-based and inclusive.
struct PageRange {
    std::uint64_t first = 1;
    std::uint64_t last = 1;
    friend bool operator==(const PageRange&, const PageRange&) = default;
};
// CUPS' page-ranges value: "1-2,5", open ends "3-" and "-4". Nothing when it is not one.
std::optional<std::vector<PageRange>> read_page_ranges(std::string_view text);
bool selects_page(const std::vector<PageRange>& ranges, std::uint64_t page);  // 1-based page

// The "*Default..." choice of every option a PPD declares with OpenUI.
std::map<std::string, std::string> read_ppd_defaults(std::string_view ppd);
// The job's options completed by the queue's defaults: a key the job carries keeps the job's
// value, and a job that names a label size in any of its four keys takes no queue label.
std::map<std::string, std::string> with_queue_defaults(std::map<std::string, std::string> job,
                                                       const std::map<std::string, std::string>& queue);
std::uint32_t read_dpi(const std::map<std::string, std::string>& options);
sorvane_job::PrintConfig config_from_options(const std::map<std::string, std::string>& options);

// What CUPS tells a filter besides its arguments.
struct JobEnvironment {
    std::optional<std::filesystem::path> ppd;  // PPD: the queue's PPD
    bool overlap_pages = false;                 // render the next page while converting this one
    // The device's replies (cups_back_channel()), or -1: then the printer is not asked and the
    // output is the labels alone.
    int back_channel = -1;
    int status_fd = -1;  // where "STATE:" lines go: the job's standard error
    std::chrono::milliseconds report_deadline = sorvane_printer::printer_report_deadline;
};

// Whether the next page may render while a second thread compresses this one's label: when
// that gains something (a second core) and memory allows it. The second page buffer and the
// thread's stack cost a few MiB (tens at 600 dpi), and under a tight address-space cap (ulimit
// -v below 1 GiB) a job that fits one page at a time must still print. Asked after the memory
// cap is set.
bool room_to_overlap_pages();

// Runs one job: `args` as the program received them (program name first). Reads the
// document from `in_fd` when no file is named, writes ZPL to `out_fd`. The error is the
// message to report after "ERROR: ".
[[nodiscard]] std::expected<void, std::string> run_filter(const std::vector<std::string>& args, int in_fd, int out_fd,
                                                          const JobEnvironment& environment = {});

}  // namespace sorvane_filter
