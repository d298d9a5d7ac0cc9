// Test-only: registers the given sorvane-desk as the native-messaging host, as the desktop does
// for itself, and prints what was written as one JSON object for the browser test to check.
//   sorvane_register_host PATH_TO_SORVANE_DESK

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "sorvane/installer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: sorvane_register_host PATH_TO_SORVANE_DESK\n", stderr);
        return 2;
    }
    const auto result = sorvane_installer::install_native_host_for_executable(argv[1]);
    if (!result) {
        const std::string line = result.error().message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 1;
    }
    auto manifests = nlohmann::json::array();
    for (const auto& path : result->manifest_paths) manifests.push_back(path.string());
    const std::string out = nlohmann::json{{"launcherPath", result->launcher_path.string()},
                                           {"manifestPath", result->manifest_path.string()},
                                           {"manifestPaths", manifests},
                                           {"extensionIds", result->extension_ids}}
                                .dump() + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
