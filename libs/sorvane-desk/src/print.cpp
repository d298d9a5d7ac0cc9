// The print command, the help page, and the application log.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <tuple>

#include "desk_internal.hpp"
#include "sorvane/base64.hpp"
#include "sorvane/desk.hpp"
#include "sorvane/files.hpp"
#include "sorvane/text.hpp"
#include "sorvane/xdg.hpp"

namespace sorvane_desk_lib {

namespace fs = std::filesystem;

namespace {

// A blank choice means the default; anything else is used as sent, spaces and all.
std::string chosen_or(const std::optional<std::string>& value, const char* fallback) {
    if (!value || sorvane_core::trim_unicode(*value).empty()) return fallback;
    return *value;
}

// "https://" and then something, with no space or control character anywhere: the address
// reaches xdg-open as its one argument, which it must not take for an option or a file.
bool is_web_address(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (!text.starts_with(scheme) || text.size() == scheme.size()) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

bool has_pdf_extension(const fs::path& path) {
    const std::string ext = path.extension().native();
    return sorvane_core::ascii_lower(ext) == ".pdf";
}

// The request's document, trimmed, once it is there to be read: a missing one is named as such.
CommandResult<std::string> document_path_of(const PrintRequest& request) {
    std::string path(sorvane_core::trim_unicode(request.path));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return std::unexpected(error_to_string(DeskError(DeskError::NoSuchFile{sorvane_core::lossy_utf8(path)})));
    }
    if (auto problem = detail::unreadable_document(path)) return std::unexpected(error_to_string(*problem));
    return path;
}

}  // namespace

fs::path app_log_path() { return sorvane_core::state_folder() / "sorvane-app.log"; }

void app_log_line(std::string_view message) {
    const fs::path path = app_log_path();
    static_cast<void>(sorvane_core::create_private_folders(path.parent_path()));
    // Opened per line in append mode: lines from other processes never cut into ours.
    const sorvane_core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!file) return;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string line = std::to_string(seconds > 0 ? seconds : 0) + " " + std::string(message) + "\n";
    // The line is built whole first: with O_APPEND, one write puts it after every other
    // process's lines, uncut.
    [[maybe_unused]] const auto written = sorvane_core::write_all(file.get(), line);
}

CommandResult<sorvane_job::PageSelection> page_selection_of(const PrintRequest& request) {
    using sorvane_job::PageSelection;
    const std::string mode = sorvane_core::ascii_lower(sorvane_core::trim_unicode(request.page_mode.value_or("")));
    if (mode.empty() || mode == "all") return PageSelection{PageSelection::All{}};
    if (mode == "current") return PageSelection{PageSelection::Current{std::max<std::uint64_t>(1, request.page.value_or(1))}};
    if (mode == "range") return PageSelection{PageSelection::Range{request.page_range.value_or("")}};
    return std::unexpected("Choose the pages to print: this page, all pages or a range such as 1-3,5 (not \"" +
                           sorvane_core::lossy_utf8(*request.page_mode) + "\").");
}

CommandResult<sorvane_job::PrintConfig> print_config_of(const PrintRequest& request) {
    auto label = sorvane_core::typed_label_size(chosen_or(request.label, "4x6"));
    if (!label) return std::unexpected(error_to_string(label.error()));
    sorvane_job::PrintConfig config;
    config.label = *label;
    // The job brings dpi, darkness and speed within the printer's rules.
    config.dpi = request.dpi.value_or(203);
    config.threshold = request.threshold.value_or(130);
    config.darkness = request.darkness.value_or(15);
    config.speed = request.speed.value_or(4);
    // The converter reads its own words and takes its defaults for the rest.
    if (request.fit) config.fit = *request.fit;
    if (request.rotate) config.rotate = *request.rotate;
    if (request.dither) config.dither = *request.dither;
    return config;
}

CommandResult<LabelCount> count_labels(const PrintRequest& request, std::uint64_t page_count) {
    auto selection = page_selection_of(request);
    if (!selection) return std::unexpected(selection.error());
    auto pages = sorvane_job::resolve_pages(*selection, page_count);
    if (!pages) return std::unexpected(error_to_string(pages.error()));
    const std::uint64_t copies = std::max<std::uint32_t>(1, request.copies.value_or(1));
    return LabelCount{pages->size(), copies, pages->size() * copies};
}

CommandResult<LabelSizeReading> check_label_size(const std::string& label) {
    auto canonical = sorvane_core::typed_label_size(label);
    if (!canonical) return std::unexpected(error_to_string(canonical.error()));
    const auto x = canonical->find('x');
    return LabelSizeReading{*canonical, std::strtod(canonical->substr(0, x).c_str(), nullptr),
                            std::strtod(canonical->substr(x + 1).c_str(), nullptr)};
}

CommandResult<LabelPreviewPayload> preview_label(const PrintRequest& request, std::uint64_t page_index) {
    const auto path = document_path_of(request);
    if (!path) return std::unexpected(path.error());
    auto config = print_config_of(request);
    if (!config) return std::unexpected(config.error());
    auto preview = sorvane_job::prepare_label_preview(*path, page_index, *config);
    if (!preview) return std::unexpected(error_to_string(preview.error()));
    const std::uint32_t dpi = preview->dpi;
    return LabelPreviewPayload{"data:image/png;base64," + sorvane_core::base64_encode(preview->png),
                               preview->page_index,
                               preview->page_count,
                               preview->width,
                               preview->height,
                               dpi,
                               static_cast<double>(preview->width) / dpi,
                               static_cast<double>(preview->height) / dpi};
}

CommandResult<sorvane_core::Settings> save_conversion(const sorvane_core::ConversionChoices& choices) {
    // A choice back at the converter's default is forgotten rather than kept: the file then
    // holds only what the user changed, and reads the same.
    const sorvane_job::PrintConfig defaults;
    sorvane_core::Settings settings = sorvane_core::load_settings();
    sorvane_core::ConversionChoices& stored = settings.conversion;
    const auto word = [](const std::string& text) { return sorvane_core::ascii_lower(sorvane_core::trim_unicode(text)); };
    for (const auto& [given, kept, fallback] :
         {std::tuple{&choices.fit, &stored.fit, &defaults.fit}, std::tuple{&choices.rotate, &stored.rotate, &defaults.rotate},
          std::tuple{&choices.dither, &stored.dither, &defaults.dither}}) {
        if (!*given) continue;
        if (word(**given) == *fallback) kept->reset();
        else *kept = word(**given);
    }
    if (choices.threshold) {
        if (*choices.threshold == defaults.threshold) stored.threshold.reset();
        else stored.threshold = choices.threshold;
    }
    auto saved = sorvane_core::save_settings(settings);
    if (!saved) return std::unexpected(error_to_string(saved.error()));
    return std::move(*saved);
}

CommandResult<PrintOutcome> print_pdf(const sorvane_cups::CommandRunner& runner, const PrintRequest& request) {
    const auto checked = document_path_of(request);
    if (!checked) return std::unexpected(checked.error());
    const std::string& path = *checked;
    const std::string printer = chosen_or(request.printer, "Auto");
    const std::string label = chosen_or(request.label, "4x6");
    const std::uint32_t requested_dpi = request.dpi.value_or(203);
    const std::uint32_t copies = request.copies.value_or(1);
    app_log_line("print request path=" + sorvane_core::lossy_utf8(path) + " printer=" + printer + " label=" + label +
                 " dpi=" + std::to_string(requested_dpi) + " copies=" + std::to_string(copies));

    auto config = print_config_of(request);
    if (!config) return std::unexpected(config.error());
    auto selection = page_selection_of(request);
    if (!selection) return std::unexpected(selection.error());

    sorvane_job::JobResult<sorvane_job::PreparedPrintJob> job = std::unexpected(
        sorvane_job::PrintJobError(sorvane_job::PrintJobError::EmptyPageSelection{}));
    if (has_pdf_extension(path)) {
        job = sorvane_job::prepare_pdf_print_job(path, *selection, *config);
    } else if (auto one = sorvane_job::resolve_pages(*selection, 1); !one) {
        // A picture is one page: a range naming another is refused as it is for a PDF.
        job = std::unexpected(one.error());
    } else {
        job = sorvane_job::prepare_image_print_job(path, *config);
    }
    if (!job) {
        const std::string message = error_to_string(job.error());
        app_log_line("prepare failed: " + message);
        return std::unexpected(message);
    }
    app_log_line("prepared pages=" + std::to_string(job->printed_pages) + " page_count=" +
                 std::to_string(job->page_count) + " bytes=" + std::to_string(job->zpl.size()) +
                 " backend=" + job->backend);

    const auto sent = sorvane_cups::print_raw_payload(runner, job->zpl, printer, copies);
    if (!sent) {
        const std::string message = error_to_string(sent.error());
        app_log_line("lp failed: " + message);
        return std::unexpected(message);
    }
    // The job is out: a settings failure is reported, but nothing can call the job back.
    if (auto stored = sorvane_core::remember_settings(config->label, printer, true); !stored) {
        return std::unexpected(error_to_string(stored.error()));
    }
    // The conversion choices the print carried are the ones the next print starts from.
    const sorvane_core::ConversionChoices carried{request.fit, request.rotate, request.threshold, request.dither};
    if (carried != sorvane_core::ConversionChoices{}) {
        if (auto stored = save_conversion(carried); !stored) return std::unexpected(stored.error());
    }
    const auto& report = sent->printer_report;
    if (report && report->has_error()) {
        app_log_line("print sent; the printer reports: " + report->text_en() + "; " + report->remedy_en());
    } else {
        app_log_line("print sent successfully");
    }
    return PrintOutcome{job->printed_pages, job->page_count, job->zpl.size(), job->backend, report};
}

CommandResult<void> open_help_url(const sorvane_cups::CommandRunner& runner, const std::optional<std::string>& url) {
    const std::string target = url ? *url : std::string(default_help_url);
    if (!is_web_address(target)) return std::unexpected(error_to_string(DeskError(DeskError::NotAWebAddress{})));
    // xdg-open hands the address to the browser the user chose for their desktop.
    if (auto ran = runner.run("xdg-open", {target}); !ran) {
        return std::unexpected(error_to_string(DeskError(DeskError::CouldNotOpen{target})));
    }
    return {};
}

}  // namespace sorvane_desk_lib
