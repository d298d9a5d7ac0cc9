/*
 * Works out where the launcher and the host manifests belong, all of them below the home folder,
 * and creates none of them.
 */
#include <cstdlib>

#include "installer_internal.hpp"
#include "sorvane/home.hpp"
#include "sorvane/text.hpp"
#include "sorvane/version.hpp"

namespace sorvane_installer {

namespace fs = std::filesystem;

fs::path support_dir() { return sorvane_core::home_bytes_or_dot() / ".tq418-bridge"; }

namespace detail {

std::vector<fs::path> browser_user_data_dirs() {
    const fs::path config = sorvane_core::home_bytes_or_dot() / ".config";
    // manifest_paths() keeps this order and registration reports its first entry as manifest_path,
    // so Google Chrome must stay in front.
    return {config / "google-chrome", config / "chromium"};
}

std::vector<fs::path> manifest_paths() {
    std::vector<fs::path> paths;
    for (const auto& dir : browser_user_data_dirs())
        paths.push_back(dir / "NativeMessagingHosts" / (std::string(sorvane_core::host_name) + ".json"));
    return paths;
}

fs::path launcher_path() { return support_dir() / "native_host_launcher.sh"; }

// Replaced bytes can make this text differ from the real name, so open files through the path
// itself.
std::string path_text(const fs::path& path) { return sorvane_core::lossy_utf8(path.native()); }

}  // namespace detail

}  // namespace sorvane_installer
