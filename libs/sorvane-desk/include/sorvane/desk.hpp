#pragma once
// The desktop application's backend: the commands the page calls through the window's bridge.
// Every call goes through dispatch(), which decodes the page's arguments by the command table,
// runs the command and answers its JSON record (members in their fixed order) or the message
// the page shows. Commands hold no state between calls: what outlives a call is in files
// (settings, the preview cache, the application log).

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvane/core.hpp"
#include "sorvane/cups.hpp"
#include "sorvane/cups/driver.hpp"
#include "sorvane/image.hpp"
#include "sorvane/image_codecs.hpp"
#include "sorvane/installer.hpp"
#include "sorvane/job.hpp"
#include "sorvane/pdf.hpp"
#include "sorvane/settings.hpp"

namespace sorvane_desk_lib {

// What the running application lends to the commands: the page never supplies these.
struct AppHandle {
    std::filesystem::path executable;   // the running sorvane-desk (/proc/self/exe)
    // Shows the native open dialog with open_dialog_filters(); nullopt when cancelled.
    std::function<std::optional<std::filesystem::path>()> choose_file;
    // How the driver commands get root: detected from the effective user unless forced.
    sorvane_cups::driver::Elevation elevation = sorvane_cups::driver::Elevation::Detect;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without dots, lower case
    friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

// The open dialog's filters, in the order the dialog lists them.
[[nodiscard]] std::vector<FileFilter> open_dialog_filters();

// One call from the page: decodes `args` by the command table, runs the command and
// answers its JSON result, or the message the page receives (unknown command, bad
// argument naming key and command, or the command's own error).
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string>
dispatch(const AppHandle& app, std::string_view command, const nlohmann::json& args);

// As dispatch, with the outside programs (lpstat, lp, xdg-open) run through `runner`.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string>
dispatch(const AppHandle& app, const sorvane_cups::CommandRunner& runner, std::string_view command,
         const nlohmann::json& args);

// The help page opened when the page names none; the page sends the same address.
inline constexpr std::string_view default_help_url = "https://sorvane.com/help";

// ---------------------------------------------------------------------------------------------
// Errors of this module. Other modules' errors are kept whole and their messages repeated.

class DeskError {
public:
    struct HomeNotSet {  // "Could not resolve HOME."
        friend bool operator==(const HomeNotSet&, const HomeNotSet&) = default;
    };
    struct UnsupportedChoice {  // a chosen file whose extension we do not open
        friend bool operator==(const UnsupportedChoice&, const UnsupportedChoice&) = default;
    };
    struct UnsupportedContent {  // bytes that are no PDF, data URL or image
        friend bool operator==(const UnsupportedContent&, const UnsupportedContent&) = default;
    };
    struct DataUrlMissingPayload {
        friend bool operator==(const DataUrlMissingPayload&, const DataUrlMissingPayload&) = default;
    };
    struct DataUrlNotBase64 {
        friend bool operator==(const DataUrlNotBase64&, const DataUrlNotBase64&) = default;
    };
    struct DataUrlBadPayload {
        friend bool operator==(const DataUrlBadPayload&, const DataUrlBadPayload&) = default;
    };
    struct NoSuchFile {
        std::string path;
        friend bool operator==(const NoSuchFile&, const NoSuchFile&) = default;
    };
    struct CouldNotOpen {
        std::string target;
        friend bool operator==(const CouldNotOpen&, const CouldNotOpen&) = default;
    };
    struct NotAWebAddress {  // a help address that is no https:// address
        friend bool operator==(const NotAWebAddress&, const NotAWebAddress&) = default;
    };
    struct System {  // the operating system's message, with the path it is about
        std::string text;
        friend bool operator==(const System&, const System&) = default;
    };
    struct Base64 {  // the base64 decoder's message
        std::string text;
        friend bool operator==(const Base64&, const Base64&) = default;
    };
    struct Image {
        sorvane_zpl::ImageError inner;
        friend bool operator==(const Image&, const Image&) = default;
    };
    struct Pdf {
        sorvane_pdf::PdfError inner;
        friend bool operator==(const Pdf&, const Pdf&) = default;
    };
    using Kind = std::variant<HomeNotSet, UnsupportedChoice, UnsupportedContent, DataUrlMissingPayload,
                              DataUrlNotBase64, DataUrlBadPayload, NoSuchFile, CouldNotOpen, NotAWebAddress, System, Base64,
                              Image, Pdf>;
    DeskError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }
    // The top-level message only; wrapped errors show their own message unchanged.
    std::string message() const;
    friend bool operator==(const DeskError&, const DeskError&) = default;

private:
    Kind kind_;
};

template <class T>
using DeskResult = std::expected<T, DeskError>;

// The text the page receives for an error of any of the system's error types: its own
// top-level message, never the causes below it.
template <class Error>
    requires requires(const Error& error) {
        { error.message() } -> std::convertible_to<std::string>;
    }
std::string error_to_string(const Error& error) {
    return error.message();
}

// What a command answers the page: its record, or the message of its error.
template <class T>
using CommandResult = std::expected<T, std::string>;

// ---------------------------------------------------------------------------------------------
// Environment snapshot and preferences

// JSON: "ready", "detail", "extensionCount".
struct HelperSnapshot {
    bool ready = false;
    std::string detail;
    std::uint64_t extension_count = 0;
    friend bool operator==(const HelperSnapshot&, const HelperSnapshot&) = default;
};

// JSON: "ready", "selected", "resolved" (null when empty), "state", "detail".
struct PrinterStatusSnapshot {
    bool ready = false;
    std::string selected;
    std::optional<std::string> resolved;
    std::string state;  // "connected", "not_found", "not_ready" or the check's connection state
    std::string detail;
    // What the printer itself said (socket:// printers); a fault there leaves `ready` as it
    // is: a networked printer keeps the job and prints it once the fault is cleared.
    std::optional<sorvane_printer::PrinterReport> printer_report;
    friend bool operator==(const PrinterStatusSnapshot&, const PrinterStatusSnapshot&) = default;
};

// JSON: "helper", "printers", "printerStatus", "settings", "pdfBackend", "selectedPrinter".
struct EnvironmentSnapshot {
    HelperSnapshot helper;
    std::vector<sorvane_cups::PrinterInfo> printers;
    PrinterStatusSnapshot printer_status;
    sorvane_core::Settings settings;
    std::string pdf_backend;
    std::string selected_printer;
    friend bool operator==(const EnvironmentSnapshot&, const EnvironmentSnapshot&) = default;
};

// Entries of the preview cache older than this many seconds are removed by a snapshot.
inline constexpr std::int64_t preview_cache_max_age_seconds = 86'400;

// Prunes the preview cache, loads the settings, registers the browser host for
// `app.executable`, lists the queues and checks the chosen printer (the trimmed `requested`
// name unless blank, else the remembered one). Every inner failure is folded into the record.
[[nodiscard]] DeskResult<EnvironmentSnapshot> environment_snapshot(const AppHandle& app,
                                                                   const sorvane_cups::CommandRunner& runner,
                                                                   const std::optional<std::string>& requested);
// "bootstrap_state": the snapshot with no requested printer.
[[nodiscard]] CommandResult<EnvironmentSnapshot> bootstrap_state(const AppHandle& app,
                                                                 const sorvane_cups::CommandRunner& runner);
// "refresh_environment".
[[nodiscard]] CommandResult<EnvironmentSnapshot> refresh_environment(const AppHandle& app,
                                                                     const sorvane_cups::CommandRunner& runner,
                                                                     const std::optional<std::string>& requested_printer);
// "save_preferences": a missing printer or label leaves the remembered one as it is.
[[nodiscard]] CommandResult<sorvane_core::Settings> save_preferences(const std::optional<std::string>& printer,
                                                                     const std::optional<std::string>& label,
                                                                     bool save_custom_label);
// "save_custom_label": the size becomes the remembered one and joins the custom sizes.
[[nodiscard]] CommandResult<sorvane_core::Settings> save_custom_label(const std::string& label);

// ---------------------------------------------------------------------------------------------
// Document import and preview

// JSON: "path", "fileName", "pageCount", "currentPageIndex", "previewDataUrl", "backend".
struct PdfPreviewPayload {
    std::string path;
    std::string file_name;
    std::uint64_t page_count = 0;
    std::uint64_t current_page_index = 0;  // 0-based
    std::string preview_data_url;          // "data:image/png;base64,..."
    std::string backend;                   // "macOS PDFKit" or "Image"
    friend bool operator==(const PdfPreviewPayload&, const PdfPreviewPayload&) = default;
};

// Previews fit inside this many pixels whatever the source's resolution.
inline constexpr std::uint32_t preview_max_width = 1200;
inline constexpr std::uint32_t preview_max_height = 1600;

// "choose_pdf": nothing when the dialog was cancelled.
[[nodiscard]] CommandResult<std::optional<PdfPreviewPayload>> choose_pdf(const AppHandle& app);
// "import_pdf_data": `data_base64` is strict standard base64 (no white space).
[[nodiscard]] CommandResult<PdfPreviewPayload> import_pdf_data(const std::string& filename,
                                                               const std::string& data_base64);
// "render_pdf_page": `page_index` 0-based; past the last page shows the last page.
[[nodiscard]] CommandResult<PdfPreviewPayload> render_pdf_page(const std::string& path, std::uint64_t page_index);

// Stores a PDF, an image or the image a data-URL text carries in the preview cache, named
// after `name` and the content's kind. Never replaces a file: a name already taken gets
// "-1", "-2", ... before its extension.
[[nodiscard]] DeskResult<std::filesystem::path> materialize_imported_document(std::string_view name,
                                                                            std::span<const std::uint8_t> bytes);
// cache_dir()/{millis}-{stem}.{ext}; creates the cache folder, not the file.
[[nodiscard]] DeskResult<std::filesystem::path> imported_document_path(std::string_view name, std::string_view extension);
// $XDG_CACHE_HOME/sorvane, else HOME/.cache/sorvane (sorvane/xdg.hpp); fails with HomeNotSet
// when neither is set. Creates nothing.
[[nodiscard]] DeskResult<std::filesystem::path> cache_dir();
// A ".pdf" path (any case) renders that page of the PDF; anything else is decoded as an image
// by its extension and scaled down (Lanczos-3) to fit the preview size.
[[nodiscard]] DeskResult<PdfPreviewPayload> load_document_preview_for_page(const std::filesystem::path& path,
                                                                          std::uint64_t page_index);

// ---------------------------------------------------------------------------------------------
// Printing, help, the application log

// The "request" of "print_pdf"; absent members take their defaults.
struct PrintRequest {
    std::string path;
    std::optional<std::string> printer;    // blank means "Auto"
    std::optional<std::string> label;      // blank means "4x6"
    std::optional<std::uint32_t> dpi;      // 300 and 600 are kept, anything else prints at 203
    std::optional<std::uint32_t> copies;   // 0 prints one
    std::optional<std::uint8_t> threshold;
    std::optional<std::uint8_t> darkness;  // at most 30
    std::optional<std::uint8_t> speed;     // into 2-6
    // Which pages: "all" (also when absent or blank), "current" (`page`, 1-based; 1 when absent)
    // or "range" (`page_range` in CUPS' syntax, "1-3,5"). Any other mode is refused.
    std::optional<std::string> page_mode;
    std::optional<std::uint64_t> page;
    std::optional<std::string> page_range;
    // The converter's words ("contain"/"actual"; "auto", "none", "left", "right", "180";
    // "barcode", "photo", "none"); absent or unknown ones take the converter's defaults.
    std::optional<std::string> fit;
    std::optional<std::string> rotate;
    std::optional<std::string> dither;
    friend bool operator==(const PrintRequest&, const PrintRequest&) = default;
};

// The page selection a request names, or the message for a mode that is none of the three.
[[nodiscard]] CommandResult<sorvane_job::PageSelection> page_selection_of(const PrintRequest& request);
// The print configuration a request names, as print_pdf and preview_label build it: label
// (typed, in inches, mm or cm), dpi, threshold, darkness, speed, fit, rotate and dither.
[[nodiscard]] CommandResult<sorvane_job::PrintConfig> print_config_of(const PrintRequest& request);

// JSON: "pages", "copies", "labels" (pages x copies).
struct LabelCount {
    std::uint64_t pages = 0;
    std::uint64_t copies = 1;
    std::uint64_t labels = 0;
    friend bool operator==(const LabelCount&, const LabelCount&) = default;
};

// "count_labels": how many labels a print of `request` makes from a document of `page_count`
// pages, by the rules the print itself follows (a range outside the document is refused with
// the page it names). Copies 0 count as one, as the print sends them.
[[nodiscard]] CommandResult<LabelCount> count_labels(const PrintRequest& request, std::uint64_t page_count);

// JSON: "label" (canonical inches), "widthInches", "heightInches".
struct LabelSizeReading {
    std::string label;
    double width_inches = 0;  // the canonical text's numbers
    double height_inches = 0;
    friend bool operator==(const LabelSizeReading&, const LabelSizeReading&) = default;
};

// "check_label_size": a typed size (inches, "mm" or "cm") read as printing reads it.
[[nodiscard]] CommandResult<LabelSizeReading> check_label_size(const std::string& label);

// JSON: "previewDataUrl", "pageIndex", "pageCount", "widthDots", "heightDots", "dpi",
// "widthInches", "heightInches".
struct LabelPreviewPayload {
    std::string preview_data_url;  // the 1-bit label as printed, a greyscale PNG
    std::uint64_t page_index = 0;  // 0-based, the page shown
    std::uint64_t page_count = 0;
    std::uint32_t width_dots = 0;
    std::uint32_t height_dots = 0;
    std::uint32_t dpi = 203;
    double width_inches = 0;       // dots / dpi
    double height_inches = 0;
    friend bool operator==(const LabelPreviewPayload&, const LabelPreviewPayload&) = default;
};

// "preview_label": page `page_index` (0-based; past the end shows the last) of the request's
// document, converted exactly as print_pdf converts it, at the printer's resolution.
[[nodiscard]] CommandResult<LabelPreviewPayload> preview_label(const PrintRequest& request, std::uint64_t page_index);

// "save_conversion": remembers the window's fit, turn, threshold and dither; each one absent
// stays as it was, and one given as the converter's default is forgotten.
[[nodiscard]] CommandResult<sorvane_core::Settings> save_conversion(const sorvane_core::ConversionChoices& choices);

// JSON: "printedPages", "pageCount", "bytes", "backend".
struct PrintOutcome {
    std::uint64_t printed_pages = 0;
    std::uint64_t page_count = 0;
    std::uint64_t bytes = 0;
    std::string backend;
    // The printer's report when it answered before the job went; JSON "printerReport" then.
    std::optional<sorvane_printer::PrinterReport> printer_report{};
    friend bool operator==(const PrintOutcome&, const PrintOutcome&) = default;
};

// "print_pdf": prepares the selected pages, submits them as a raw job, remembers printer,
// label size and the conversion choices the request carries, and logs the request, the
// prepared job and the outcome.
[[nodiscard]] CommandResult<PrintOutcome> print_pdf(const sorvane_cups::CommandRunner& runner,
                                                    const PrintRequest& request);
// "open_help_url": runs xdg-open with the address (default_help_url when none) and waits;
// its exit status is not looked at. Only an https:// address with no space or control
// character is opened: xdg-open would read "--help" as its own option, and open a file or a
// program's path as readily as a page.
[[nodiscard]] CommandResult<void> open_help_url(const sorvane_cups::CommandRunner& runner,
                                                const std::optional<std::string>& url);
// $XDG_STATE_HOME/sorvane/sorvane-app.log, else HOME/.local/state/sorvane/sorvane-app.log, or
// under "." without HOME (sorvane/xdg.hpp).
std::filesystem::path app_log_path();
// Appends "SECONDS MESSAGE\n"; every failure is ignored.
void app_log_line(std::string_view message);

// ---------------------------------------------------------------------------------------------
// The system driver: the queue, PPD and filter under /Library/Printers/Sorvane

// JSON: "queueName", "queueInstalled", "device" (null without the queue), "filterInstalled",
// "filterPath", "ppdInstalled", "ppdPath", "bundledFilterPath" (null when none was found),
// "bundledFilterReady".
struct DriverStatusSnapshot {
    sorvane_cups::driver::DriverStatus driver;  // its queue name trimmed, not sanitized
    std::optional<std::string> bundled_filter_path;
    bool bundled_filter_ready = false;
    friend bool operator==(const DriverStatusSnapshot&, const DriverStatusSnapshot&) = default;
};

// JSON: "queueName" (sanitized), "device" (trimmed), "filterPath", "ppdPath".
struct DriverInstallSnapshot {
    std::string queue_name;
    std::string device;
    std::string filter_path;
    std::string ppd_path;
    friend bool operator==(const DriverInstallSnapshot&, const DriverInstallSnapshot&) = default;
};

// Names the sorvane-filter to install, ahead of every other place: a build tree's programs
// (and their tests) set it, since nothing is bundled or installed there.
inline constexpr const char* filter_path_variable = "SORVANE_FILTER_PATH";

// The sorvane-filter to install: the first regular file among, in order, the file that
// SORVANE_FILTER_PATH names; the executable's folder + "sorvane-filter"; its parent +
// "Resources/sorvane-filter" and "Resources/resources/sorvane-filter" (an application
// bundle); its parent + "lib/cups/filter/sorvane-filter" (what `cmake --install` lays out).
[[nodiscard]] std::optional<std::filesystem::path> resolve_bundled_filter(const AppHandle& app);

// "get_driver_status": a blank or missing queue name means "Sorvane_TQ418". Never fails.
[[nodiscard]] DriverStatusSnapshot get_driver_status(const AppHandle& app, const sorvane_cups::CommandRunner& runner,
                                                     const std::optional<std::string>& queue_name);
// "install_system_driver": checks the device URI, finds the filter, logs, installs as root
// (stamped with this build's version) and logs the result.
[[nodiscard]] CommandResult<DriverInstallSnapshot> install_system_driver(const AppHandle& app,
                                                                         const sorvane_cups::CommandRunner& runner,
                                                                         const std::optional<std::string>& queue_name,
                                                                         const std::string& device, bool make_default);
// "uninstall_system_driver": logs, then removes the queue (and with `remove_files` the shared
// files, unless other queues are on the driver: then they stay, and the answer names those).
[[nodiscard]] CommandResult<sorvane_cups::driver::DriverUninstallResult> uninstall_system_driver(
    const AppHandle& app, const sorvane_cups::CommandRunner& runner, const std::optional<std::string>& queue_name,
    bool remove_files);

// ---------------------------------------------------------------------------------------------
// JSON edges: members in their record's order.

nlohmann::ordered_json to_json(const sorvane_core::Settings& settings);
nlohmann::ordered_json to_json(const sorvane_cups::PrinterInfo& printer);
nlohmann::ordered_json to_json(const HelperSnapshot& helper);
nlohmann::ordered_json to_json(const sorvane_printer::PrinterReport& report);
nlohmann::ordered_json to_json(const PrinterStatusSnapshot& status);
nlohmann::ordered_json to_json(const EnvironmentSnapshot& snapshot);
nlohmann::ordered_json to_json(const PdfPreviewPayload& payload);
nlohmann::ordered_json to_json(const PrintOutcome& outcome);
nlohmann::ordered_json to_json(const LabelCount& count);
nlohmann::ordered_json to_json(const LabelSizeReading& reading);
nlohmann::ordered_json to_json(const LabelPreviewPayload& preview);
nlohmann::ordered_json to_json(const DriverStatusSnapshot& status);
nlohmann::ordered_json to_json(const DriverInstallSnapshot& installed);
// null when nothing was kept back; else {"keptFor": [the queues the shared files stay for]}.
nlohmann::ordered_json to_json(const sorvane_cups::driver::DriverUninstallResult& removed);

}  // namespace sorvane_desk_lib
