#pragma once
// The system driver: a CUPS queue whose generated PPD sends every PDF job through
// sorvane-filter. Installing and removing it runs a small bash script as root; everything that
// reaches that script is shell-quoted, and the script is staged in a fresh private folder that
// is removed again whatever happens. No function throws or prints.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/cups.hpp"

namespace sorvane_cups::driver {

// The queue name used when the caller gives none.
inline constexpr std::string_view default_queue_name = "Sorvane_TQ418";
// The printer model the PPD names.
inline constexpr std::string_view ppd_model = "TQ418 - ZPL";

// What `driver_status` found. The paths are the fixed installed paths in display form.
struct DriverStatus {
    std::string queue_name;             // as asked, neither trimmed nor sanitized
    bool queue_installed = false;       // CUPS has a queue of exactly that name
    std::optional<std::string> device;  // that queue's device URI
    bool filter_installed = false;      // system_filter_path() is a regular file
    std::string filter_path;
    bool ppd_installed = false;         // system_ppd_path() is a regular file
    std::string ppd_path;
    friend bool operator==(const DriverStatus&, const DriverStatus&) = default;
};

// What `install_system_driver_elevated` installed.
struct DriverInstallResult {
    std::string queue_name;  // after sanitize_queue_name
    std::string device;      // trimmed
    std::string filter_path;
    std::string ppd_path;
    friend bool operator==(const DriverInstallResult&, const DriverInstallResult&) = default;
};

// How the administrator scripts get root. `Detect` asks the kernel for the effective user;
// the other two force a road, so tests running as root can exercise the prompt.
enum class Elevation {
    Detect,
    AlreadyRoot,  // run `/bin/bash SCRIPT` directly
    Prompt,       // run `pkexec /bin/bash SCRIPT`: polkit asks for an administrator's password
};

// One filter and one PPD whatever the queue: the filter in CUPS' own filter folder
// ("/usr/lib/cups/filter/sorvane-filter" on Debian), the only place a confined cupsd runs
// filters from, and the PPD in the system PPD folder ("/usr/share/ppd/sorvane/Sorvane_TQ418.ppd"),
// where `lpinfo -m` and every printer dialog find it under the name system_ppd_name().
[[nodiscard]] std::filesystem::path system_filter_path();
[[nodiscard]] std::filesystem::path system_ppd_path();
// The PPD's name for lpadmin -m and the dialogs: cups-driverd names a file under the system PPD
// folder by the LSB rule, "lsb/usr/" and its path there.
[[nodiscard]] std::string system_ppd_name();  // "lsb/usr/sorvane/Sorvane_TQ418.ppd"

// Where earlier versions put the filter and the PPD; removed once no queue needs it.
inline constexpr std::string_view legacy_driver_folder = "/Library/Printers/Sorvane";

// True when `path` is a regular file, links followed; false for anything else and on any error.
[[nodiscard]] bool is_existing_file(const std::filesystem::path& path);

// ASCII letters, digits, "_" and "-" stay; every other character (a whole UTF-8 sequence, or one
// invalid byte) becomes one "_". Nothing is trimmed; an empty name gives "Sorvane_TQ418".
[[nodiscard]] std::string sanitize_queue_name(std::string_view name);

// `text` as one POSIX shell word: in single quotes, each ' written as '\''.
[[nodiscard]] std::string shell_single_quote(std::string_view text);

// Runs `script` with bash as root and waits. Fails with CommandFailed: command "install-driver",
// details "Administrator authorization was cancelled." when the prompt was dismissed or refused;
// command "install-driver" with a text naming the way out when no prompt can be shown (pkexec
// is not installed, or found no authentication agent): a desktop session, or `by_hand`, the
// plain terminal command (for example "install the queue in a terminal: sudo lpadmin ...");
// otherwise command "pkexec" (or "/bin/bash" when already root) with the program's error output,
// else its standard output, else "... exited with status Some(N)".
[[nodiscard]] CupsResult<void> run_admin_bash(const CommandRunner& runner, const std::filesystem::path& script,
                                              std::string_view by_hand, Elevation elevation = Elevation::Detect);

// Stages the filter, the PPD and install.sh in a new private work folder under the system
// temporary folder ("sorvane-driver-PID-XXXXXX", mode 0700), runs the script as root, and removes
// the folder again, on success and on failure. Fails with CommandFailed "install-driver" (missing
// filter source, blank or multi-line device URI, staging errors) before any prompt, or with the
// error of run_admin_bash.
[[nodiscard]] CupsResult<DriverInstallResult> install_system_driver_elevated(
    const CommandRunner& runner, const std::filesystem::path& filter_source, std::string_view queue_name,
    std::string_view device_uri, bool make_default, std::string_view version,
    Elevation elevation = Elevation::Detect);

// What an uninstallation left in place.
struct DriverUninstallResult {
    // The other queues on this driver, when the files were to go: they stay for these queues,
    // which would otherwise fail every job. Empty when the files went or were to stay anyway.
    std::vector<std::string> kept_for;
    friend bool operator==(const DriverUninstallResult&, const DriverUninstallResult&) = default;
};

// Deletes the queue (a missing queue is no failure) and, with `remove_files`, the shared filter
// and PPD (and the folder of earlier versions) unless another queue is on this driver, through
// uninstall.sh in a private "sorvane-uninstall-PID-XXXXXX" folder that is removed afterwards.
// Fails with CommandFailed "uninstall-driver" for staging errors, or with the error of
// run_admin_bash.
[[nodiscard]] CupsResult<DriverUninstallResult> uninstall_system_driver_elevated(
    const CommandRunner& runner, std::string_view queue_name, bool remove_files,
    Elevation elevation = Elevation::Detect);

// The queues whose PPD is this driver's (their make and model begins "Sorvane "), in lpstat's
// order; empty when lpstat fails.
[[nodiscard]] std::vector<std::string> driver_queues(const CommandRunner& runner);

// The queue of exactly `queue_name` (as `lpstat -v` lists it; a failing lpstat counts as no
// queues) and the two installed files. Never fails.
[[nodiscard]] DriverStatus driver_status(const CommandRunner& runner, std::string_view queue_name);

}  // namespace sorvane_cups::driver
