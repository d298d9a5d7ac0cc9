// Environment snapshot and the preference commands.

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "desk_internal.hpp"
#include "sorvane/desk.hpp"
#include "sorvane/text.hpp"

namespace sorvane_desk_lib {

namespace fs = std::filesystem;

namespace detail {

// Called at the start of each environment_snapshot. Cleaning is best effort: with no cache folder,
// or one that cannot be opened, it returns quietly and the snapshot goes on. Only the folder's
// direct entries are judged, by modification time against `now`.
void prune_preview_cache(std::chrono::system_clock::time_point now) {
    const auto dir = cache_dir();
    if (!dir) return;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return;
    for (const fs::directory_entry& entry : it) {
        // lstat: a link is judged, and removed, as itself, never through its target.
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        // A modification time at or after `now` counts as age 0, so a file stamped in the future
        // is kept. Part seconds are dropped and the test below is strict: an entry 0.9 seconds
        // past the limit stays, and one a full second past it goes.
        const auto age = now > modified ? std::chrono::floor<std::chrono::seconds>(now - modified).count() : 0;
        if (age <= preview_cache_max_age_seconds) continue;
        // Entries go as files: a folder someone put here stays, like anything that will not go.
        if (S_ISDIR(info.st_mode)) continue;
        // The error code keeps a failed removal from throwing; it is not read, so the loop simply
        // moves to the next entry.
        fs::remove(entry.path(), ec);
    }
}

}  // namespace detail

namespace {

// An empty `app.executable` registers the running program, any other value the program at that
// path. A failure is written into the snapshot as not ready with a count of 0, so the rest of the
// environment is still reported.
HelperSnapshot register_host(const AppHandle& app) {
    const auto registered = app.executable.empty()
                                ? sorvane_installer::ensure_registered_for_current_executable()
                                : sorvane_installer::install_native_host_for_executable(app.executable);
    if (!registered) return {false, error_to_string(registered.error()), 0};
    const auto count = static_cast<std::uint64_t>(registered->extension_ids.size());
    return {true, "Registered native bridge for " + std::to_string(count) + " extension ID(s).", count};
}

// Without queues the printer check is never run. A check that fails gives "not_ready" with its
// message as the detail, and no resolved name or report.
PrinterStatusSnapshot printer_status(const sorvane_cups::CommandRunner& runner, const std::string& selected,
                                     bool have_queues) {
    if (!have_queues) return {false, selected, std::nullopt, "not_found", "No printers were found in CUPS.", std::nullopt};
    const auto check = sorvane_cups::check_printer(runner, selected);
    if (!check) return {false, selected, std::nullopt, "not_ready", error_to_string(check.error()), std::nullopt};
    // A status text that says nothing about the queue being enabled does not hold printing up.
    const bool ready = check->connection_state == "connected" && check->queue_enabled != false;
    // When a disabled queue holds printing up, the state can still read "connected" while `ready`
    // is false, so `ready` is the field that decides.
    return {ready, selected, check->resolved, ready ? "connected" : check->connection_state,
            check->connection_detail, check->printer_report};
}

}  // namespace

// Settings are loaded before the printer is chosen, because the last printer is the fallback, and
// the queues are listed before the status, which needs to know whether there are any.
DeskResult<EnvironmentSnapshot> environment_snapshot(const AppHandle& app, const sorvane_cups::CommandRunner& runner,
                                                     const std::optional<std::string>& requested) {
    detail::prune_preview_cache(std::chrono::system_clock::now());

    EnvironmentSnapshot snapshot;
    snapshot.settings = sorvane_core::load_settings();
    const std::string_view trimmed = requested ? sorvane_core::trim_unicode(*requested) : std::string_view();
    // A missing or blank request falls back to the saved printer; " Zebra " selects "Zebra".
    snapshot.selected_printer = trimmed.empty() ? snapshot.settings.last_printer : std::string(trimmed);
    snapshot.helper = register_host(app);
    // A failed listing leaves the list empty, so the status then reads "not_found" just as when
    // there are no queues.
    if (auto printers = sorvane_cups::list_printer_queues(runner)) snapshot.printers = std::move(*printers);
    snapshot.printer_status = printer_status(runner, snapshot.selected_printer, !snapshot.printers.empty());
    snapshot.pdf_backend = sorvane_pdf::backend_name;
    return snapshot;
}

// With no printer requested, the first snapshot selects the one saved in the settings.
CommandResult<EnvironmentSnapshot> bootstrap_state(const AppHandle& app, const sorvane_cups::CommandRunner& runner) {
    return refresh_environment(app, runner, std::nullopt);
}

CommandResult<EnvironmentSnapshot> refresh_environment(const AppHandle& app, const sorvane_cups::CommandRunner& runner,
                                                       const std::optional<std::string>& requested_printer) {
    auto snapshot = environment_snapshot(app, runner, requested_printer);
    if (!snapshot) return std::unexpected(error_to_string(snapshot.error()));
    return std::move(*snapshot);
}

// The label is read before anything is stored, so a size that cannot be read leaves the settings
// untouched, the printer included. A missing label is passed on as missing, not as an empty size.
CommandResult<sorvane_core::Settings> save_preferences(const std::optional<std::string>& printer,
                                                       const std::optional<std::string>& label, bool save_custom_label) {
    // A size typed in millimetres or centimetres is kept in inches, as every size is.
    std::optional<std::string> inches;
    if (label) {
        auto read = sorvane_core::typed_label_size(*label);
        if (!read) return std::unexpected(error_to_string(read.error()));
        inches = std::move(*read);
    }
    auto stored = sorvane_core::remember_settings(inches, printer, save_custom_label);
    if (!stored) return std::unexpected(error_to_string(stored.error()));
    return std::move(*stored);
}

CommandResult<sorvane_core::Settings> save_custom_label(const std::string& label) {
    return save_preferences(std::nullopt, label, true);
}

}  // namespace sorvane_desk_lib
