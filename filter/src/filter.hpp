#pragma once
// The CUPS filter: job options to a print configuration, a PDF job to ZPL on a stream.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/job.hpp"

namespace sorvane_filter {

inline constexpr const char* usage = "usage: sorvane-filter job-id user title copies options [file]";

// What `sorvane-filter --help` prints on standard output: the call and the job options read.
inline constexpr const char* help_text =
    "usage: sorvane-filter job-id user title copies options [file]\n"
    "\n"
    "A CUPS filter: converts a PDF job (the file, or standard input when there is none or it\n"
    "is \"-\") to ZPL on standard output, once per copy. Failures: one \"ERROR: \" line on\n"
    "standard error and status 1.\n"
    "\n"
    "Job options (argument 5, key=value pieces separated by white space):\n"
    "  svLabel, media, PageSize, media-col\n"
    "                    label size in inches, the first present wins (4x6, Label4x6,\n"
    "                    Custom.2.25x1.25in); default 4x6\n"
    "  svPrinterDpi      300 or 600; anything else is 203\n"
    "  svThresh          black/white threshold 0-255 (default 130)\n"
    "  svTemp            darkness, at most 30 (default 15)\n"
    "  svSpeed           print speed (default 4; jobs use 2-6)\n"
    "  svCompression     z64 (default), rle or plain\n"
    "  svDither          barcode (default), photo or none\n"
    "  svMedia           gap (default), continuous or mark\n"
    "  svFit             contain (default), cover, stretch, or actual: the page's content at\n"
    "                    its real size, shrunk only when it does not fit the label\n";
// True for exactly one argument, "--help": every other call is a CUPS call.
bool wants_help(const std::vector<std::string>& args);

// Copies from argument 4: 2 or more as given; 0, 1, empty or unreadable give 1.
std::uint32_t read_copies(std::string_view text);
// "key=value" pieces split at white space; pieces without "=" are ignored; the last value wins.
std::map<std::string, std::string> parse_job_options(std::string_view text);
// Digits and points of the value as a number limited to 0-255 (fraction dropped); nothing
// when they do not form a number.
std::optional<std::uint8_t> read_option_number(std::string_view value);
// A label size text ("4x6") found in a page-size value such as "Label4x6" or "Custom.2x1in".
std::string read_label(std::string_view value);
std::uint32_t read_dpi(const std::map<std::string, std::string>& options);
sorvane_job::PrintConfig config_from_options(const std::map<std::string, std::string>& options);

// Runs one job: `args` as the program received them (program name first). Reads the
// document from `in_fd` when no file is named, writes ZPL to `out_fd`. The error is the
// message to report after "ERROR: ".
[[nodiscard]] std::expected<void, std::string> run_filter(const std::vector<std::string>& args, int in_fd, int out_fd);

}  // namespace sorvane_filter
