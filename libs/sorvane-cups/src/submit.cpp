#include <algorithm>

#include "cups_internal.hpp"
#include "sorvane/cups.hpp"
#include "sorvane/files.hpp"
#include "sorvane/text.hpp"
#include "text.hpp"

namespace sorvane_cups {

CupsResult<Submitted> print_raw_payload(const CommandRunner& runner, std::string_view payload,
                                        std::string_view printer, std::uint32_t copies) {
    auto devices = printer_devices(runner);
    if (!devices) return std::unexpected(devices.error());
    auto queue = resolve_printer_name(printer, *devices);
    if (!queue) return std::unexpected(queue.error());

    Submitted submitted;
    if (const auto device = devices->find(*queue); device != devices->end()) {
        if (const auto target = sorvane_printer::status_target(device->second)) {
            if (auto report = sorvane_printer::query_printer_report(*target); report.answered) submitted.printer_report = report;
        }
    }

    const auto failed = [&](std::string details) {
        return std::unexpected(CupsError(CupsError::PrintFailed{*queue, std::move(details)}));
    };

    // Private to its owner and unlinked on every road out of this function.
    auto file = sorvane_core::TempFile::create("sorvane-job-", "");
    if (!file) return failed(detail::system_error_text(file.error()));
    if (auto written = sorvane_core::write_all(file->fd(), payload); !written) {
        return failed(detail::system_error_text(written.error()));
    }
    // A full disk may only show at close on some file systems; lp must not get a cut file.
    if (auto closed = file->finish(); !closed) return failed(detail::system_error_text(closed.error()));

    const std::vector<std::string> args = {"-d", *queue, "-n", std::to_string(std::max(copies, 1u)),
                                           "-o", "raw", file->path().string()};
    // lp has handed the bytes to the spooler when it exits, so the file may go right after.
    auto result = runner.run("lp", args);
    if (!result) return failed(result.error());
    if (result->signalled || result->exit_code != 0) {
        std::string details(sorvane_core::trim_unicode(sorvane_core::lossy_utf8(result->err)));
        if (details.empty()) details = sorvane_core::trim_unicode(sorvane_core::lossy_utf8(result->out));
        if (details.empty()) details = "lp exited with status " + detail::exit_status_text(*result);
        return failed(std::move(details));
    }
    return submitted;
}

}  // namespace sorvane_cups
