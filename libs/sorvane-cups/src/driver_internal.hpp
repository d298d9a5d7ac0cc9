#pragma once
// Pieces of the system driver that its tests reach directly.

#include <filesystem>
#include <string>
#include <string_view>

#include "sorvane/cups/driver.hpp"

namespace sorvane_cups::driver::detail {

// The PPD text (124 lines, UTF-8, each ended by a line feed). `device` and `queue` are written
// as given: the caller trims and sanitizes them.
std::string render_ppd(std::string_view version, std::string_view device, std::string_view queue);

// The install script. Every argument but `default_line` must already be shell-quoted;
// `default_line` is empty or the whole `lpoptions -d` line with its line feed.
std::string render_install_script(std::string_view filter_src, std::string_view ppd_src,
                                  std::string_view dest_filter, std::string_view dest_ppd, std::string_view queue,
                                  std::string_view device, std::string_view default_line);

// The uninstall script; `queue` must already be shell-quoted.
std::string render_uninstall_script(std::string_view queue, bool remove_files);

// The error of a finished, failed administrator run: the cancellation when the prompt was
// dismissed or refused, otherwise CommandFailed naming `program` with the run's own text.
CupsError admin_run_failure(const std::string& program, bool prompted, const ProcessResult& result);

// A new folder "$TMPDIR/PREFIX-XXXXXX" (TMPDIR, else /tmp, created with its parents when
// missing), mode 0700, made with mkdtemp so that a name someone else created first is never
// used. The error is the system's text.
std::expected<std::filesystem::path, std::string> make_work_folder(const std::string& prefix);

}  // namespace sorvane_cups::driver::detail
