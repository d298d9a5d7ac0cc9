#include "sorvane/cups/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "cups_internal.hpp"
#include "driver_internal.hpp"
#include "sorvane/files.hpp"
#include "sorvane/text.hpp"
#include "text.hpp"

namespace sorvane_cups::driver {
namespace fs = std::filesystem;
using sorvane_core::fill_template;

namespace {

// Where CUPS keeps its programs and where printer dialogs look for PPDs, as this system's CUPS
// was configured (the build asks cups-config).
constexpr std::string_view cups_serverbin = SORVANE_CUPS_SERVERBIN;
constexpr std::string_view system_ppd_folder = SORVANE_SYSTEM_PPD_DIR;
constexpr std::string_view ppd_file_name = "Sorvane_TQ418.ppd";
// The make and model of a queue on this driver begins so (the PPD's *NickName).
constexpr std::string_view driver_make_prefix = "Sorvane ";
constexpr std::string_view cancelled_text = "Administrator authorization was cancelled.";
// Without a prompt the user still has two roads: a desktop session, whose polkit agent shows
// pkexec's prompt, or the one command the script would have run for the queue.
constexpr std::string_view no_agent_text =
    "No administrator prompt can be shown: pkexec found no authentication agent. Run Sorvane in a desktop "
    "session, or ";
constexpr std::string_view no_pkexec_text =
    "No administrator prompt can be shown: pkexec is not installed. Install the pkexec package and run Sorvane "
    "in a desktop session, or ";
constexpr const char* bash_path = "/bin/bash";

std::string display(const fs::path& path) { return sorvane_core::lossy_utf8(path.string()); }

CupsError failed(std::string command, std::string details) {
    return CupsError(CupsError::CommandFailed{std::move(command), std::move(details)});
}

// The PPD. Its comment about 203 dpi is part of the file users see in their printer settings:
// Chrome picked a 300 dpi entry once, and labels came out one and a half times too long.
constexpr std::string_view ppd_pattern =
    "*PPD-Adobe: \"4.3\"\n"
    "*FormatVersion: \"4.3\"\n"
    "*FileVersion: \"{version}\"\n"
    "*LanguageVersion: English\n"
    "*LanguageEncoding: ISOLatin1\n"
    "*PCFileName: \"Sorvane.ppd\"\n"
    "*Manufacturer: \"Sorvane\"\n"
    "*Product: \"(Sorvane {model})\"\n"
    "*ModelName: \"Sorvane {model}\"\n"
    "*ShortNickName: \"Sorvane {model}\"\n"
    "*NickName: \"Sorvane {model} ({version})\"\n"
    "*PSVersion: \"(3010.000) 550\"\n"
    "*LanguageLevel: \"3\"\n"
    "*ColorDevice: False\n"
    "*DefaultColorSpace: Gray\n"
    "*FileSystem: False\n"
    "*Throughput: \"1\"\n"
    "*LandscapeOrientation: Plus90\n"
    "*TTRasterizer: Type42\n"
    "*cupsVersion: 1.4\n"
    "*cupsManualCopies: True\n"
    "*cupsModelNumber: 1\n"
    // Otherwise the network backends ask for supply levels over SNMP before each job and
    // connect only after that times out, about 4 s, while the printer's own report goes unread.
    "*cupsSNMPSupplies: False\n"
    // A bare name: CUPS runs it from its own filter folder, where its confinement (AppArmor on
    // Debian and Ubuntu) lets it run programs; it refuses a path anywhere else.
    "*cupsFilter: \"application/vnd.cups-pdf 0 sorvane-filter\"\n"
    "*cupsFilter: \"application/pdf 0 sorvane-filter\"\n"
    "\n"
    "*OpenUI *PageSize/Media Size: PickOne\n"
    "*OrderDependency: 10 AnySetup *PageSize\n"
    "*DefaultPageSize: Label4x6\n"
    "{page_sizes}"
    "*CloseUI: *PageSize\n"
    "\n"
    "*OpenUI *PageRegion: PickOne\n"
    "*OrderDependency: 10 AnySetup *PageRegion\n"
    "*DefaultPageRegion: Label4x6\n"
    "{page_regions}"
    "*CloseUI: *PageRegion\n"
    "\n"
    "*DefaultImageableArea: Label4x6\n"
    "{imageable_areas}"
    "*DefaultPaperDimension: Label4x6\n"
    "{paper_dimensions}"
    "\n"
    "*HWMargins: 0 0 0 0\n"
    "*VariablePaperSize: True\n"
    "*MaxMediaWidth: {max_points}\n"
    "*MaxMediaHeight: {max_points}\n"
    "*NonUIOrderDependency: 100 AnySetup *CustomPageSize\n"
    "*CustomPageSize True: \"pop pop pop\n"
    "<</PageSize [ 5 -2 roll ] /ImagingBBox null>>setpagedevice\"\n"
    "*End\n"
    "*ParamCustomPageSize Width: 1 points 1 {max_points}\n"
    "*ParamCustomPageSize Height: 2 points 1 {max_points}\n"
    "*ParamCustomPageSize Orientation: 3 int 0 0\n"
    "*ParamCustomPageSize WidthOffset: 4 points 0 0\n"
    "*ParamCustomPageSize HeightOffset: 5 points 0 0\n"
    "\n"
    "*OpenUI *Resolution/Output Resolution: PickOne\n"
    "*OrderDependency: 20 AnySetup *Resolution\n"
    "*DefaultResolution: 203dpi\n"
    "*% Only advertise the physical head DPI. Offering 300dpi caused Chrome to pick it\n"
    "*% and ZPL ^PW/^LL were generated at 300 while the ZP500/TQ418 head is 203 \xE2\x80\x94 labels\n"
    "*% printed ~1.48x too large (about one-and-a-half labels long).\n"
    "*Resolution 203dpi/203 DPI: \"<</HWResolution[203 203]>>setpagedevice\"\n"
    "*CloseUI: *Resolution\n"
    "\n"
    // The head's resolution as a choice of the queue's own, which CUPS keeps: the filter
    // renders at it, whatever resolution a dialog asks of the page.
    "*OpenUI *svPrinterDpi/Printer Resolution: PickOne\n"
    "*OrderDependency: 20 AnySetup *svPrinterDpi\n"
    "*DefaultsvPrinterDpi: 203\n"
    "*svPrinterDpi 203/203 dpi: \"\"\n"
    "*svPrinterDpi 300/300 dpi: \"\"\n"
    "*svPrinterDpi 600/600 dpi: \"\"\n"
    "*CloseUI: *svPrinterDpi\n"
    "\n"
    "*OpenUI *svDither/Print Dither Mode: PickOne\n"
    "*OrderDependency: 20 AnySetup *svDither\n"
    "*DefaultsvDither: barcode\n"
    "*svDither barcode/Optimise For Barcodes: \"\"\n"
    "*svDither photo/Error Diffusion (Images): \"\"\n"
    "*svDither none/Threshold Only: \"\"\n"
    "*CloseUI: *svDither\n"
    "\n"
    "*OpenUI *svThresh/Darkness Threshold: PickOne\n"
    "*OrderDependency: 20 AnySetup *svThresh\n"
    "*DefaultsvThresh: 130\n"
    "*svThresh 130/Threshold: \"\"\n"
    "*CloseUI: *svThresh\n"
    "*CustomsvThresh True: \"\"\n"
    "*ParamCustomsvThresh Text: 1 string 1 10\n"
    "\n"
    "*OpenUI *svTemp/Print Head Temperature: PickOne\n"
    "*OrderDependency: 20 AnySetup *svTemp\n"
    "*DefaultsvTemp: 15\n"
    "*svTemp 15/Darkness: \"\"\n"
    "*CloseUI: *svTemp\n"
    "*CustomsvTemp True: \"\"\n"
    "*ParamCustomsvTemp Text: 1 string 1 10\n"
    "\n"
    "*OpenUI *svSpeed/Print Speed: PickOne\n"
    "*OrderDependency: 20 AnySetup *svSpeed\n"
    "*DefaultsvSpeed: 4\n"
    "*svSpeed 4/4 ips: \"\"\n"
    "*CloseUI: *svSpeed\n"
    "*CustomsvSpeed True: \"\"\n"
    "*ParamCustomsvSpeed Text: 1 string 1 10\n"
    "\n"
    "*OpenUI *svCompression/Graphic Compression: PickOne\n"
    "*OrderDependency: 20 AnySetup *svCompression\n"
    "*DefaultsvCompression: z64\n"
    "*svCompression z64/Z64 zlib: \"\"\n"
    "*svCompression rle/ASCII RLE: \"\"\n"
    "*svCompression plain/Plain hex: \"\"\n"
    "*CloseUI: *svCompression\n"
    "\n"
    "*OpenUI *svMedia/Media Sensing: PickOne\n"
    "*OrderDependency: 20 AnySetup *svMedia\n"
    "*DefaultsvMedia: gap\n"
    "*svMedia gap/Die Cut (Gap): \"\"\n"
    "*svMedia continuous/Continuous: \"\"\n"
    "*svMedia mark/Black Mark: \"\"\n"
    "*CloseUI: *svMedia\n"
    "\n"
    "*OpenUI *svLabel/Label Size: PickOne\n"
    "*OrderDependency: 20 AnySetup *svLabel\n"
    "*DefaultsvLabel: 4x6\n"
    "{label_choices}"
    "*CloseUI: *svLabel\n";

// What the copy a queue is made from adds: where it prints and under which name.
constexpr std::string_view queue_lines_pattern =
    "\n"
    "*% DeviceURI: {device}\n"
    "*% QueueName: {queue}\n";

// The built-in label sizes, in inches and in points.
struct LabelChoice {
    std::string_view name;  // canonical spelling
    int width_points;
    int height_points;
};
constexpr LabelChoice label_choices[] = {
    {"4x6", 288, 432}, {"4x8", 288, 576}, {"4x3", 288, 216}, {"4x2", 288, 144},
    {"3x2", 216, 144}, {"2.25x1.25", 162, 90}, {"2x1", 144, 72},
};
// The largest side a label may have at 203 dpi, 32000 dots, in whole points.
constexpr std::string_view max_label_points = "11349";

// Files are put in place by a rename, so a job starting meanwhile runs the old filter or the
// new one, never half of one. The queue is made from its own copy of the PPD, which names its
// device and itself; CUPS replaces a queue's PPD with such a copy as it stands, so the defaults
// the queue had (set with lpadmin -o or a printer dialog) are carried into the copy first,
// wherever the copy offers the same choice. The copy is merged in a file of root's own.
constexpr std::string_view install_pattern =
    "#!/bin/bash\n"
    "set -euo pipefail\n"
    "FILTER_SRC={filter_src}\n"
    "PPD_SRC={ppd_src}\n"
    "QUEUE_PPD_SRC={queue_ppd_src}\n"
    "DEST_FILTER={dest_filter}\n"
    "DEST_PPD={dest_ppd}\n"
    "QUEUE={queue}\n"
    "DEVICE={device}\n"
    "\n"
    "/bin/mkdir -p \"${DEST_FILTER%/*}\" \"${DEST_PPD%/*}\"\n"
    "/bin/cp \"$FILTER_SRC\" \"$DEST_FILTER.new\"\n"
    "/bin/chmod 755 \"$DEST_FILTER.new\"\n"
    "/bin/chown root:root \"$DEST_FILTER.new\"\n"
    "/bin/mv -f \"$DEST_FILTER.new\" \"$DEST_FILTER\"\n"
    "/bin/cp \"$PPD_SRC\" \"$DEST_PPD.new\"\n"
    "/bin/chmod 644 \"$DEST_PPD.new\"\n"
    "/bin/chown root:root \"$DEST_PPD.new\"\n"
    "/bin/mv -f \"$DEST_PPD.new\" \"$DEST_PPD\"\n"
    "QUEUE_PPD=$(/bin/mktemp)\n"
    "trap '/bin/rm -f \"$QUEUE_PPD\"' EXIT\n"
    "/bin/cp \"$QUEUE_PPD_SRC\" \"$QUEUE_PPD\"\n"
    "OLD_PPD=$(LC_ALL=C /usr/bin/lpstat -l -p \"$QUEUE\" 2>/dev/null | /bin/sed -n 's/^[[:space:]]*Interface: //p' | /usr/bin/head -n 1) || true\n"
    "if [ -n \"$OLD_PPD\" ] && [ -f \"$OLD_PPD\" ]; then\n"
    "  /usr/bin/awk '\n"
    "    FNR == 1 { file++ }\n"
    "    file == 1 && /^[*]Default[^ ]*: / { key = substr($1, 9, length($1) - 9); old[key] = $2; next }\n"
    "    file == 2 && /^[*]Custom[^ ]* True/ { custom[substr($1, 8)] = 1; next }\n"
    "    file == 2 && /^[*][A-Za-z]/ { choice = $2; sub(/[/:].*/, \"\", choice); have[substr($1, 2), choice] = 1; next }\n"
    "    file == 3 && /^[*]Default[^ ]*: / {\n"
    "      key = substr($1, 9, length($1) - 9)\n"
    "      if ((key in old) && (((key, old[key]) in have) || (custom[key] && old[key] ~ /^Custom[.]/))) {\n"
    "        print \"*Default\" key \": \" old[key]; next\n"
    "      }\n"
    "    }\n"
    "    file == 3 { print }\n"
    "  ' \"$OLD_PPD\" \"$QUEUE_PPD_SRC\" \"$QUEUE_PPD_SRC\" > \"$QUEUE_PPD\"\n"
    "fi\n"
    "/usr/sbin/lpadmin -p \"$QUEUE\" -E -v \"$DEVICE\" -P \"$QUEUE_PPD\" \\\n"
    "  -o printer-is-shared=false \\\n"
    "  -D \"Sorvane Zebra Thermal Driver\" \\\n"
    "  -L \"Sorvane\"\n"
    "{legacy_block}"
    "{default_line}\n";

// The folder of earlier versions goes once no queue's PPD names it any more. CUPS keeps each
// queue's PPD where `lpstat -l -p` says ("Interface:").
constexpr std::string_view legacy_block =
    "LEGACY=/Library/Printers/Sorvane\n"
    "if [ -d \"$LEGACY\" ]; then\n"
    "  in_use=\n"
    "  while IFS= read -r ppd; do\n"
    "    if [ -f \"$ppd\" ] && /bin/grep -qF \"$LEGACY/\" \"$ppd\"; then in_use=yes; fi\n"
    "  done < <(LC_ALL=C /usr/bin/lpstat -l -p 2>/dev/null | /bin/sed -n 's/^[[:space:]]*Interface: //p')\n"
    "  if [ -z \"$in_use\" ]; then\n"
    "    /bin/rm -rf \"$LEGACY\"\n"
    "    /bin/rmdir /Library/Printers /Library 2>/dev/null || true\n"
    "  fi\n"
    "fi\n";

constexpr std::string_view uninstall_pattern =
    "#!/bin/bash\n"
    "set -euo pipefail\n"
    "QUEUE={queue}\n"
    "/usr/sbin/lpadmin -x \"$QUEUE\" 2>/dev/null || true\n"
    "{remove_block}\n";

constexpr std::string_view remove_block_pattern =
    "\n"
    "DEST_FILTER={dest_filter}\n"
    "DEST_PPD={dest_ppd}\n"
    "/bin/rm -f \"$DEST_FILTER\" \"$DEST_PPD\"\n"
    "/bin/rmdir \"${DEST_PPD%/*}\" 2>/dev/null || true\n"
    "{legacy_block}";

// The work folder of one installation or removal, removed with its content when the operation
// ends, whatever its outcome: nothing staged for a root script outlives the call.
class WorkFolder {
public:
    explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Creates `path` (which must not exist yet, and is never followed if it is a link) with `mode`
// and writes `bytes` to it. The error is the system's text.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    const auto system_text = [](int error) { return std::unexpected(sorvane_cups::detail::system_error_text(error)); };
    sorvane_core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return system_text(errno);
    if (auto written = sorvane_core::write_all(file.get(), bytes); !written) return system_text(written.error());
    // The mode is set explicitly so that the caller's umask cannot change what root runs.
    if (::fchmod(file.get(), mode) != 0) return system_text(errno);
    if (auto closed = file.close(); !closed) return system_text(closed.error());
    return {};
}

// A line break in the device URI would end the PPD's "*% DeviceURI:" comment and start a PPD
// line of its own choosing (a *cupsFilter, for one), and CUPS reads a carriage return as a line
// end too; no valid URI holds control characters.
bool has_control_character(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

bool running_as_root(Elevation elevation) {
    switch (elevation) {
        case Elevation::AlreadyRoot: return true;
        case Elevation::Prompt: return false;
        case Elevation::Detect: break;
    }
    return ::geteuid() == 0;
}

}  // namespace

namespace detail {

std::string render_ppd(std::string_view version) {
    std::string page_sizes, page_regions, imageable_areas, paper_dimensions, label_lines;
    for (const auto& choice : label_choices) {
        const std::string name(choice.name);
        const auto x = name.find('x');
        const std::string text = name.substr(0, x) + " x " + name.substr(x + 1) + " in";
        const std::string w = std::to_string(choice.width_points), h = std::to_string(choice.height_points);
        const std::string key = "Label" + name + "/" + text + ": ";
        const std::string device_setting = "\"<</PageSize[" + w + " " + h + "]/ImagingBBox null>>setpagedevice\"\n";
        page_sizes += "*PageSize " + key + device_setting;
        page_regions += "*PageRegion " + key + device_setting;
        imageable_areas += "*ImageableArea " + key + "\"0 0 " + w + " " + h + "\"\n";
        paper_dimensions += "*PaperDimension " + key + "\"" + w + " " + h + "\"\n";
        label_lines += "*svLabel " + name + "/" + text + ": \"\"\n";
    }
    return fill_template(ppd_pattern, {{"version", version},
                                       {"model", ppd_model},
                                       {"page_sizes", page_sizes},
                                       {"page_regions", page_regions},
                                       {"imageable_areas", imageable_areas},
                                       {"paper_dimensions", paper_dimensions},
                                       {"max_points", max_label_points},
                                       {"label_choices", label_lines}});
}

std::string render_queue_ppd(std::string_view version, std::string_view device, std::string_view queue) {
    return render_ppd(version) + fill_template(queue_lines_pattern, {{"device", device}, {"queue", queue}});
}

std::string render_install_script(const InstallScript& values) {
    return fill_template(install_pattern, {{"filter_src", values.filter_src},
                                           {"ppd_src", values.ppd_src},
                                           {"queue_ppd_src", values.queue_ppd_src},
                                           {"dest_filter", values.dest_filter},
                                           {"dest_ppd", values.dest_ppd},
                                           {"queue", values.queue},
                                           {"device", values.device},
                                           {"legacy_block", legacy_block},
                                           {"default_line", values.default_line}});
}

std::string render_uninstall_script(std::string_view queue, bool remove_files) {
    const std::string block =
        remove_files
            ? fill_template(remove_block_pattern, {{"dest_filter", shell_single_quote(system_filter_path().string())},
                                                   {"dest_ppd", shell_single_quote(system_ppd_path().string())},
                                                   {"legacy_block", legacy_block}})
            : std::string();
    return fill_template(uninstall_pattern, {{"queue", queue}, {"remove_block", block}});
}

std::string shell_word(std::string_view text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./:@%+=,").find(c) != std::string_view::npos;
    });
    return plain ? std::string(text) : shell_single_quote(text);
}

std::string install_by_hand(std::string_view queue, std::string_view device, bool make_default) {
    std::string line = "install the queue in a terminal: sudo lpadmin -p " + shell_word(queue) + " -v " +
                       shell_word(device) + " -m " + shell_word(system_ppd_name()) + " -E";
    if (make_default) line += " && sudo lpoptions -d " + shell_word(queue);
    return line;
}

std::string uninstall_by_hand(std::string_view queue) {
    return "remove the queue in a terminal: sudo lpadmin -x " + shell_word(queue);
}

CupsError admin_run_failure(const std::string& program, bool prompted, const ProcessResult& result,
                            std::string_view by_hand) {
    const std::string err(sorvane_core::trim_unicode(sorvane_core::lossy_utf8(result.err)));
    const std::string out(sorvane_core::trim_unicode(sorvane_core::lossy_utf8(result.out)));
    // pkexec's own exit codes: 126 when the user dismissed the password dialog, 127 when polkit
    // refused ("Not authorized") or could not ask at all ("No authentication agent found", as
    // over ssh or from a service). A script's failure carries its own text, so a bare 127 is a
    // refusal too, while 127 with other words (a pkexec error, a missing program) is reported.
    if (prompted && !result.signalled) {
        const bool dismissed = result.exit_code == 126;
        const bool refused = result.exit_code == 127 &&
                             ((err.empty() && out.empty()) || err.find("Not authorized") != std::string::npos);
        if (dismissed || refused) return failed("install-driver", std::string(cancelled_text));
        if (result.exit_code == 127 && err.find("No authentication agent") != std::string::npos) {
            return failed("install-driver", std::string(no_agent_text) + std::string(by_hand));
        }
    }
    std::string details = !err.empty() ? err : out;
    if (details.empty()) details = program + " exited with status " + sorvane_cups::detail::exit_status_text(result);
    return failed(program, std::move(details));
}

CupsError admin_start_failure(const std::string& program, bool prompted, const std::string& error,
                              std::string_view by_hand) {
    if (prompted && error == sorvane_cups::detail::system_error_text(ENOENT)) {
        return failed("install-driver", std::string(no_pkexec_text) + std::string(by_hand));
    }
    return failed(program, error);
}

std::expected<fs::path, std::string> make_work_folder(const std::string& prefix) {
    fs::path base = sorvane_core::temp_folder();
    std::error_code ec;
    base = fs::absolute(base, ec);
    if (ec) return std::unexpected(ec.message());
    fs::create_directories(base, ec);
    if (ec) return std::unexpected(ec.message());
    std::string pattern = (base / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(sorvane_cups::detail::system_error_text(errno));
    return fs::path(pattern);
}

}  // namespace detail

bool is_existing_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

fs::path system_filter_path() { return fs::path(cups_serverbin) / "filter" / "sorvane-filter"; }

fs::path system_ppd_path() { return fs::path(system_ppd_folder) / "sorvane" / ppd_file_name; }

std::string system_ppd_name() { return "lsb/usr/sorvane/" + std::string(ppd_file_name); }

std::vector<std::string> driver_queues(const CommandRunner& runner) {
    std::vector<std::string> queues;
    const auto devices = printer_devices(runner);
    if (!devices) return queues;
    for (const auto& [queue, device] : *devices) {
        const auto model = printer_make_and_model(runner, queue);
        if (model && model->starts_with(driver_make_prefix)) queues.push_back(queue);
    }
    return queues;
}

std::string sanitize_queue_name(std::string_view name) {
    // Decoding first makes an invalid byte sequence one character, as a replacement would be.
    const std::string decoded = sorvane_core::lossy_utf8(name);
    std::string out;
    out.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const auto byte = static_cast<unsigned char>(decoded[i]);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '_' || byte == '-') {
            out.push_back(static_cast<char>(byte));
        } else if (byte < 0x80 || (byte & 0xC0) == 0xC0) {
            out.push_back('_');  // an ASCII character, or the lead byte of a multi-byte one
        }
    }
    if (out.empty()) out = default_queue_name;
    return out;
}

std::string shell_single_quote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

CupsResult<void> run_admin_bash(const CommandRunner& runner, const fs::path& script, std::string_view by_hand,
                                Elevation elevation) {
    const bool root = running_as_root(elevation);
    const std::string program = root ? bash_path : "pkexec";
    std::vector<std::string> args;
    if (!root) args.emplace_back(bash_path);
    args.push_back(script.string());
    const auto result = runner.run(program, args);
    if (!result) return std::unexpected(detail::admin_start_failure(program, !root, result.error(), by_hand));
    if (!result->signalled && result->exit_code == 0) return {};
    return std::unexpected(detail::admin_run_failure(program, !root, *result, by_hand));
}

CupsResult<DriverInstallResult> install_system_driver_elevated(const CommandRunner& runner,
                                                               const fs::path& filter_source,
                                                               std::string_view queue_name,
                                                               std::string_view device_uri, bool make_default,
                                                               std::string_view version, Elevation elevation) {
    const auto install_failed = [](std::string details) {
        return std::unexpected(failed("install-driver", std::move(details)));
    };
    if (!is_existing_file(filter_source)) {
        return install_failed("sorvane-filter was not found at " + display(filter_source) +
                              ". Reinstall the Sorvane package or run cmake --install to put it back.");
    }
    const std::string queue = sanitize_queue_name(queue_name);
    const std::string device(sorvane_core::trim_unicode(device_uri));
    if (device.empty()) return install_failed("Choose a printer device URI (for example usb://Zebra...).");
    if (has_control_character(device)) {
        return install_failed("A printer device URI cannot contain line breaks or other control characters.");
    }
    const std::string shared_ppd = detail::render_ppd(version);
    const std::string queue_ppd = detail::render_queue_ppd(version, device, queue);

    auto made = detail::make_work_folder("sorvane-driver-");
    if (!made) return install_failed(made.error());
    const WorkFolder work(*made);
    const fs::path staged_filter = work.path() / "sorvane-filter";
    const fs::path staged_ppd = work.path() / std::string(ppd_file_name);
    const fs::path staged_queue_ppd = work.path() / "queue.ppd";
    const fs::path script = work.path() / "install.sh";

    std::error_code ec;
    fs::copy_file(filter_source, staged_filter, ec);
    if (ec) return install_failed("Could not stage filter: " + ec.message());
    if (auto written = write_new_file(staged_ppd, shared_ppd, 0644); !written) {
        return install_failed("Could not stage PPD: " + written.error());
    }
    if (auto written = write_new_file(staged_queue_ppd, queue_ppd, 0644); !written) {
        return install_failed("Could not stage PPD: " + written.error());
    }

    const std::string script_text = detail::render_install_script({
        .filter_src = shell_single_quote(staged_filter.string()),
        .ppd_src = shell_single_quote(staged_ppd.string()),
        .queue_ppd_src = shell_single_quote(staged_queue_ppd.string()),
        .dest_filter = shell_single_quote(system_filter_path().string()),
        .dest_ppd = shell_single_quote(system_ppd_path().string()),
        .queue = shell_single_quote(queue),
        .device = shell_single_quote(device),
        .default_line = make_default ? "/usr/bin/lpoptions -d " + shell_single_quote(queue) + "\n" : std::string(),
    });
    if (auto written = write_new_file(script, script_text, 0755); !written) return install_failed(written.error());

    if (auto ran = run_admin_bash(runner, script, detail::install_by_hand(queue, device, make_default), elevation);
        !ran) {
        return std::unexpected(ran.error());
    }
    return DriverInstallResult{queue, device, display(system_filter_path()), display(system_ppd_path())};
}

CupsResult<DriverUninstallResult> uninstall_system_driver_elevated(const CommandRunner& runner,
                                                                   std::string_view queue_name, bool remove_files,
                                                                   Elevation elevation) {
    const std::string queue = sanitize_queue_name(queue_name);
    DriverUninstallResult result;
    if (remove_files) {
        for (auto& other : driver_queues(runner)) {
            if (other != queue) result.kept_for.push_back(std::move(other));
        }
    }
    auto made = detail::make_work_folder("sorvane-uninstall-");
    if (!made) return std::unexpected(failed("uninstall-driver", made.error()));
    const WorkFolder work(*made);
    const fs::path script = work.path() / "uninstall.sh";
    const bool remove_now = remove_files && result.kept_for.empty();
    if (auto written = write_new_file(script, detail::render_uninstall_script(shell_single_quote(queue), remove_now),
                                      0755);
        !written) {
        return std::unexpected(failed("uninstall-driver", written.error()));
    }
    if (auto ran = run_admin_bash(runner, script, detail::uninstall_by_hand(queue), elevation); !ran) {
        return std::unexpected(ran.error());
    }
    return result;
}

DriverStatus driver_status(const CommandRunner& runner, std::string_view queue_name) {
    DriverStatus status;
    status.queue_name = std::string(queue_name);
    if (const auto devices = printer_devices(runner)) {
        if (const auto it = devices->find(status.queue_name); it != devices->end()) {
            status.queue_installed = true;
            status.device = it->second;
        }
    }
    status.filter_path = display(system_filter_path());
    status.ppd_path = display(system_ppd_path());
    status.filter_installed = is_existing_file(system_filter_path());
    status.ppd_installed = is_existing_file(system_ppd_path());
    return status;
}

}  // namespace sorvane_cups::driver
