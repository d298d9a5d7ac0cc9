// The driver panel's commands: status, installation and removal of the system driver.

#include "driver_commands.hpp"

#include <cstdlib>
#include <system_error>

#include "sorvane/cups/driver.hpp"
#include "sorvane/text.hpp"
#include "sorvane/version.hpp"

namespace sorvane_desk_lib {

namespace fs = std::filesystem;
namespace driver = sorvane_cups::driver;

namespace {

// Paths go into log lines and into JSON, and nlohmann's default dump() throws on bytes that aren't
// UTF-8, so such bytes are replaced here.
std::string display(const fs::path& path) { return sorvane_core::lossy_utf8(path.string()); }

// The same name for all three commands: blank means the default queue; otherwise the name is
// trimmed but not sanitized, so the status looks for exactly what the user typed.
std::string queue_name_of(const std::optional<std::string>& requested) {
    if (!requested) return std::string(driver::default_queue_name);
    // Whitespace inside the name is kept: " Label 4x6 " becomes "Label 4x6", and a string of
    // blanks becomes the default queue. The view points into `requested`, so it is copied before
    // returning.
    const std::string_view trimmed = sorvane_core::trim_unicode(*requested);
    return trimmed.empty() ? std::string(driver::default_queue_name) : std::string(trimmed);
}

}  // namespace

namespace detail {

// Lists the places where a packaged filter may lie, without checking the disk; their order is the
// order of preference. For /usr/bin/app the folders are /usr/bin, /usr/Resources,
// /usr/Resources/resources and SORVANE_INSTALL_FILTERDIR under /usr. A bare program name has no
// folder and gives an empty list.
std::vector<fs::path> bundled_filter_candidates(const fs::path& executable) {
    std::vector<fs::path> out;
    if (executable.has_parent_path()) {
        const fs::path folder = executable.parent_path();
        out.push_back(folder / "sorvane-filter");
        // The parent of "/" is "/" itself, so this comparison stops a program in the root folder
        // from getting candidates for a level above that doesn't exist.
        if (folder.has_parent_path() && folder.parent_path() != folder) {
            const fs::path parent = folder.parent_path();
            out.push_back(parent / "Resources" / "sorvane-filter");
            out.push_back(parent / "Resources" / "resources" / "sorvane-filter");
            // An installed program: PREFIX/bin/sorvane-desk and the filter where `cmake --install`
            // put it (PREFIX/lib/cups/filter/sorvane-filter unless the packager chose otherwise).
            out.push_back(parent / SORVANE_INSTALL_FILTERDIR / "sorvane-filter");
        }
    }
    return out;
}

// Returns the first hit, so an earlier candidate hides later ones; nullopt covers both an empty
// list and one without an existing file.
std::optional<fs::path> first_regular_file(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        if (sorvane_cups::driver::is_existing_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// A filter that can't be found is no error here: bundled_filter_path is left unset and the queue's
// status is reported all the same.
DriverStatusSnapshot get_driver_status(const sorvane_cups::CommandRunner& runner,
                                       const std::optional<std::string>& queue_name, const FilterFinder& find_filter) {
    DriverStatusSnapshot out;
    out.driver = driver::driver_status(runner, queue_name_of(queue_name));
    if (const auto bundled = find_filter()) {
        out.bundled_filter_path = display(*bundled);
        // The finder comes from the caller and may name a file that isn't there, so readiness is
        // tested on the path itself.
        out.bundled_filter_ready = sorvane_cups::driver::is_existing_file(*bundled);
    }
    return out;
}

// Runs the plain checks first: a blank device is refused before the filter is even looked for, and
// an absent filter is refused before the elevated step begins.
CommandResult<DriverInstallSnapshot> install_system_driver(const AppHandle& app,
                                                           const sorvane_cups::CommandRunner& runner,
                                                           const std::optional<std::string>& queue_name,
                                                           const std::string& device, bool make_default,
                                                           const FilterFinder& find_filter) {
    const std::string queue = queue_name_of(queue_name);
    const std::string trimmed_device(sorvane_core::trim_unicode(device));
    if (trimmed_device.empty()) {
        return std::unexpected(std::string("Choose a printer device URI first (for example usb://Zebra...)."));
    }
    const auto filter = find_filter();
    if (!filter) {
        return std::unexpected(
            std::string("Bundled sorvane-filter was not found. Reinstall the Sorvane package or run cmake --install."));
    }
    // Logged before the attempt, so a failed or interrupted installation still has its request in
    // the log; the second line follows only on success.
    app_log_line("install system driver queue=" + queue + " device=" + trimmed_device + " filter=" + display(*filter));
    const auto installed = driver::install_system_driver_elevated(runner, *filter, queue, trimmed_device, make_default,
                                                                  sorvane_core::version, app.elevation);
    if (!installed) return std::unexpected(error_to_string(installed.error()));
    app_log_line("system driver installed queue=" + installed->queue_name + " filter=" + installed->filter_path +
                 " ppd=" + installed->ppd_path);
    // The snapshot repeats what the driver code reports as installed, not what was asked for.
    return DriverInstallSnapshot{installed->queue_name, installed->device, installed->filter_path,
                                 installed->ppd_path};
}

}  // namespace detail

std::optional<fs::path> resolve_bundled_filter(const AppHandle& app) {
    std::vector<fs::path> candidates;
    // A build tree's program has no bundle or prefix: it is told where its filter was built.
    if (const char* named = std::getenv(filter_path_variable); named != nullptr && *named != '\0') {
        // An empty variable counts as unset. Its path goes first and so wins over a packaged
        // filter, but if it isn't an existing file, the search goes on with the others.
        candidates.emplace_back(named);
    }
    const auto packaged = detail::bundled_filter_candidates(app.executable);
    candidates.insert(candidates.end(), packaged.begin(), packaged.end());
    return detail::first_regular_file(candidates);
}

DriverStatusSnapshot get_driver_status(const AppHandle& app, const sorvane_cups::CommandRunner& runner,
                                       const std::optional<std::string>& queue_name) {
    // The lambda refers to `app` and is called before this returns, so the reference can't dangle.
    return detail::get_driver_status(runner, queue_name, [&] { return resolve_bundled_filter(app); });
}

CommandResult<DriverInstallSnapshot> install_system_driver(const AppHandle& app,
                                                           const sorvane_cups::CommandRunner& runner,
                                                           const std::optional<std::string>& queue_name,
                                                           const std::string& device, bool make_default) {
    return detail::install_system_driver(app, runner, queue_name, device, make_default,
                                         [&] { return resolve_bundled_filter(app); });
}

CommandResult<driver::DriverUninstallResult> uninstall_system_driver(const AppHandle& app,
                                                                     const sorvane_cups::CommandRunner& runner,
                                                                     const std::optional<std::string>& queue_name,
                                                                     bool remove_files) {
    const std::string queue = queue_name_of(queue_name);
    app_log_line("uninstall system driver queue=" + queue + " remove_files=" + (remove_files ? "true" : "false"));
    auto removed = driver::uninstall_system_driver_elevated(runner, queue, remove_files, app.elevation);
    if (!removed) return std::unexpected(error_to_string(removed.error()));
    // A successful removal may still leave the driver files in place. kept_for is joined for the
    // log: "a" and "b" give "driver files kept for a, b".
    if (!removed->kept_for.empty()) {
        std::string queues;
        for (const auto& q : removed->kept_for) queues += (queues.empty() ? "" : ", ") + q;
        app_log_line("driver files kept for " + queues);
    }
    return std::move(*removed);
}

// Null tells the page that no files were held back; otherwise it gets an object with the list
// under keptFor.
nlohmann::ordered_json to_json(const driver::DriverUninstallResult& removed) {
    if (removed.kept_for.empty()) return nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["keptFor"] = removed.kept_for;
    return out;
}

// ordered_json keeps insertion order, so the order of these lines is the order the page receives;
// moving one changes the text sent.
nlohmann::ordered_json to_json(const DriverStatusSnapshot& snapshot) {
    const driver::DriverStatus& status = snapshot.driver;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["queueName"] = status.queue_name;
    out["queueInstalled"] = status.queue_installed;
    // The key is written even without a device, with null as its value. Both branches are spelled
    // as ordered_json because the conditional operator needs one common type.
    out["device"] = status.device ? nlohmann::ordered_json(*status.device) : nlohmann::ordered_json(nullptr);
    out["filterInstalled"] = status.filter_installed;
    out["filterPath"] = status.filter_path;
    out["ppdInstalled"] = status.ppd_installed;
    out["ppdPath"] = status.ppd_path;
    out["bundledFilterPath"] = snapshot.bundled_filter_path ? nlohmann::ordered_json(*snapshot.bundled_filter_path)
                                                            : nlohmann::ordered_json(nullptr);
    out["bundledFilterReady"] = snapshot.bundled_filter_ready;
    return out;
}

nlohmann::ordered_json to_json(const DriverInstallSnapshot& installed) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["queueName"] = installed.queue_name;
    out["device"] = installed.device;
    out["filterPath"] = installed.filter_path;
    out["ppdPath"] = installed.ppd_path;
    return out;
}

}  // namespace sorvane_desk_lib
