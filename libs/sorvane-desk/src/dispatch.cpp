#include "sorvane/desk.hpp"

namespace sorvane_desk_lib {

std::vector<FileFilter> open_dialog_filters() {
    return {};
}

std::expected<nlohmann::ordered_json, std::string>
dispatch(const AppHandle&, std::string_view command, const nlohmann::json&) {
    return std::unexpected("Unknown command: " + std::string(command));
}

}  // namespace sorvane_desk_lib
