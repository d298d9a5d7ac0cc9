// The print command, the help page, and the application log.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "desk_internal.hpp"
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

CommandResult<PrintOutcome> print_pdf(const sorvane_cups::CommandRunner& runner, const PrintRequest& request) {
    const std::string path(sorvane_core::trim_unicode(request.path));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return std::unexpected(error_to_string(DeskError(DeskError::NoSuchFile{sorvane_core::lossy_utf8(path)})));
    }
    if (auto problem = detail::unreadable_document(path)) return std::unexpected(error_to_string(*problem));
    const std::string printer = chosen_or(request.printer, "Auto");
    const std::string label = chosen_or(request.label, "4x6");
    const std::uint32_t requested_dpi = request.dpi.value_or(203);
    const std::uint32_t copies = request.copies.value_or(1);
    app_log_line("print request path=" + sorvane_core::lossy_utf8(path) + " printer=" + printer + " label=" + label +
                 " dpi=" + std::to_string(requested_dpi) + " copies=" + std::to_string(copies));

    auto canonical = sorvane_core::canonical_label_size(label);
    if (!canonical) return std::unexpected(error_to_string(canonical.error()));

    sorvane_job::PrintConfig config;
    config.label = *canonical;
    // The job brings dpi, darkness and speed within the printer's rules.
    config.dpi = requested_dpi;
    config.threshold = request.threshold.value_or(130);
    config.darkness = request.darkness.value_or(15);
    config.speed = request.speed.value_or(4);

    auto job = has_pdf_extension(path)
                   ? sorvane_job::prepare_pdf_print_job(path, {sorvane_job::PageSelection::All{}}, config)
                   : sorvane_job::prepare_image_print_job(path, config);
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
    if (auto stored = sorvane_core::remember_settings(label, printer, true); !stored) {
        return std::unexpected(error_to_string(stored.error()));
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
