#pragma once
// The seam's header, until sorvane_desk_lib lands.

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane_desk_lib {

// What the running application lends to the commands: the page never supplies these.
struct AppHandle {
    std::filesystem::path executable;   // the running sorvane-desk (/proc/self/exe)
    // Shows the native open dialog with open_dialog_filters(); nullopt when cancelled.
    std::function<std::optional<std::filesystem::path>()> choose_file;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// The open dialog's filters, in the order the dialog lists them.
[[nodiscard]] std::vector<FileFilter> open_dialog_filters();

// One call from the page: decodes `args` by the command table, runs the command and
// answers its JSON result, or the message the page receives.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string>
dispatch(const AppHandle& app, std::string_view command, const nlohmann::json& args);

}  // namespace sorvane_desk_lib
