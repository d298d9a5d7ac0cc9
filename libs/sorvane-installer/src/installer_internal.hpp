#pragma once
// Helpers shared by the installer's sources and reached directly by its tests.

#include <filesystem>
#include <string>
#include <vector>

#include "sorvane/installer.hpp"

namespace sorvane_installer::detail {

// The browsers' user-data folders under the home folder: Google Chrome's, then Chromium's.
std::vector<std::filesystem::path> browser_user_data_dirs();
// NativeMessagingHosts/com.tq418.bridge.json in each user-data folder, in the same order.
std::vector<std::filesystem::path> manifest_paths();
// support_dir()/native_host_launcher.sh.
std::filesystem::path launcher_path();
// The 14-line launcher for this executable, each line ended by a line feed.
std::string launcher_script(const std::filesystem::path& executable);
// A path as text for people and peers: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// What ensure_registered_for_current_executable does, with the link to read given, so a test
// can point it at a link that does not exist.
InstallerResult<RegistrationResult> register_from_executable_link(const std::filesystem::path& link);

}  // namespace sorvane_installer::detail
