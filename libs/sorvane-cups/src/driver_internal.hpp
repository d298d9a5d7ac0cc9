#pragma once
// Pieces of the system driver that its tests reach directly.

#include <filesystem>
#include <string>
#include <string_view>

#include "sorvane/cups/driver.hpp"

namespace sorvane_cups::driver::detail {

// The shared PPD text (UTF-8, each line ended by a line feed), as installed in the system PPD
// folder.
std::string render_ppd(std::string_view version);
// The copy a new queue is made from: the shared text and two comment lines naming the device and
// the queue, written as given (the caller trims and sanitizes them).
std::string render_queue_ppd(std::string_view version, std::string_view device, std::string_view queue);

// The install script's values, each already shell-quoted but `default_line` (empty, or the whole
// `lpoptions -d` line with its line feed).
struct InstallScript {
    std::string filter_src, ppd_src, queue_ppd_src;
    std::string dest_filter, dest_ppd;
    std::string queue, device;
    std::string default_line;
};
std::string render_install_script(const InstallScript& values);

// The uninstall script; `queue` must already be shell-quoted.
std::string render_uninstall_script(std::string_view queue, bool remove_files);

// `text` as one shell word a person can paste: bare when it holds only characters no shell
// reads specially, else single-quoted.
std::string shell_word(std::string_view text);
// What to do without a prompt: "install the queue in a terminal: sudo lpadmin -p QUEUE -v
// DEVICE -m PPD -E" (with "&& sudo lpoptions -d QUEUE" when it is to be the default), and
// "remove the queue in a terminal: sudo lpadmin -x QUEUE".
std::string install_by_hand(std::string_view queue, std::string_view device, bool make_default);
std::string uninstall_by_hand(std::string_view queue);

// The error of a finished, failed administrator run: the cancellation when the prompt was
// dismissed or refused; CommandFailed "install-driver" naming the way out (`by_hand`) when
// pkexec found no authentication agent to show its prompt; otherwise CommandFailed naming
// `program` with the run's own text.
CupsError admin_run_failure(const std::string& program, bool prompted, const ProcessResult& result,
                            std::string_view by_hand);
// The error when pkexec itself could not be started (`error` is the runner's text).
CupsError admin_start_failure(const std::string& program, bool prompted, const std::string& error,
                              std::string_view by_hand);

// A new folder "$TMPDIR/PREFIX-XXXXXX" (TMPDIR, else /tmp, created with its parents when
// missing), mode 0700, made with mkdtemp so that a name someone else created first is never
// used. The error is the system's text.
std::expected<std::filesystem::path, std::string> make_work_folder(const std::string& prefix);

}  // namespace sorvane_cups::driver::detail
