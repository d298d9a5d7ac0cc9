/*
 * Registers the native-messaging host by clearing older layouts, writing the launcher and then
 * writing the same manifest for each browser. The entry point for the running program resolves its
 * executable link and hands the path to the general installer. Each step returns at the first
 * error, and nothing is rolled back. The launcher comes before the manifests, so a manifest
 * written here names a launcher that is already in place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installer_internal.hpp"
#include "sorvane/files.hpp"

namespace sorvane_installer {

namespace fs = std::filesystem;

namespace {

// The path is appended directly, so the wording passed in has to end with a space.
std::unexpected<InstallerError> failure(const std::string& what, const fs::path& path, const std::string& cause) {
    return std::unexpected(InstallerError(what + detail::path_text(path), cause));
}

std::string errno_text(int err) { return std::strerror(err); }

// Earlier releases kept the host in these places; a stale copy would confuse anyone
// looking for which host the browser runs.
std::optional<InstallerError> remove_older_layouts(const fs::path& support) {
    const fs::path folder_layout = support / "native-host";
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link still counts as present and is
    // removed. An error from this lookup is not reported; remove_all sets ec afresh before it is
    // tested.
    if (fs::exists(fs::symlink_status(folder_layout, ec))) {
        fs::remove_all(folder_layout, ec);
        if (ec) return InstallerError("Could not remove " + detail::path_text(folder_layout), ec.message());
    }
    const fs::path file_layout = support / "tq418-native-host";
    if (fs::exists(fs::symlink_status(file_layout, ec)) && ::unlink(file_layout.c_str()) != 0)
        return InstallerError("Could not remove " + detail::path_text(file_layout), errno_text(errno));
    return std::nullopt;
}

// A folder that already exists is no error, which lets registration run again and again.
std::optional<InstallerError> create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return InstallerError("Could not create " + detail::path_text(folder), ec.message());
    return std::nullopt;
}

}  // namespace

InstallerResult<RegistrationResult> install_native_host_for_executable(const fs::path& executable) {
    const fs::path support = support_dir();
    const fs::path launcher = detail::launcher_path();
    const auto manifests = detail::manifest_paths();

    if (auto error = remove_older_layouts(support)) return std::unexpected(*error);
    if (auto error = create_folder(support)) return std::unexpected(*error);
    // The browser may start the launcher, or read the manifest, while they are rewritten:
    // each is swapped in whole, so no reader ever meets a cut file.

    if (auto written = sorvane_core::replace_file_atomically(launcher, detail::launcher_script(executable), 0755);
        !written)
        return failure("Could not write ", launcher, written.error());
    struct stat info {};
    if (::stat(launcher.c_str(), &info) != 0) return failure("Could not read ", launcher, errno_text(errno));
    // chmod is not subject to the umask, so the launcher ends up with exactly 0755 whatever mode
    // the write left.
    if (::chmod(launcher.c_str(), 0755) != 0) return failure("Could not update ", launcher, errno_text(errno));
    clear_quarantine(launcher);

    const auto ids = configured_extension_ids();
    // All folders are made before the first manifest is written, so a folder that cannot be
    // created leaves both manifests as they were.
    for (const auto& manifest : manifests)
        if (auto error = create_folder(manifest.parent_path())) return std::unexpected(*error);

    std::string text;
    try {
        // dump throws on a string that is not UTF-8; the catch turns that into a result like the
        // other failures. The text is built once, so the browsers cannot get different lists.
        text = build_manifest(launcher, ids).dump(2) + "\n";
    } catch (const std::exception& e) {
        return std::unexpected(InstallerError("Could not encode the manifest JSON.", e.what()));
    }
    for (const auto& manifest : manifests)
        if (auto written = sorvane_core::replace_file_atomically(manifest, text, sorvane_core::default_file_mode());
            !written)
            return failure("Could not write ", manifest, written.error());

    clear_quarantine(launcher);
    for (const auto& manifest : manifests) clear_quarantine(manifest);
    return RegistrationResult{launcher, manifests.front(), ids, manifests};
}

InstallerResult<RegistrationResult> ensure_registered_for_current_executable() {
    return detail::register_from_executable_link("/proc/self/exe");
}

namespace detail {

InstallerResult<RegistrationResult> register_from_executable_link(const fs::path& link) {
    std::error_code ec;
    // This reads only the link's own text and does not check that the target exists. An error here
    // means the link could not be read.
    const fs::path executable = fs::read_symlink(link, ec);
    if (ec) return std::unexpected(InstallerError("Could not determine the current app path.", ec.message()));
    return install_native_host_for_executable(executable);
}

}  // namespace detail

}  // namespace sorvane_installer
