// Stands in for sorvane_desk_lib until that library lands: the seam's two functions, answering
// only enough for the window to be exercised.
#include "sorvane/desk.hpp"

namespace sorvane_desk_lib {

std::vector<FileFilter> open_dialog_filters() {
    return {{"Label files", {"pdf", "gif", "png", "jpg", "jpeg", "tif", "tiff", "txt"}},
            {"PDF", {"pdf"}},
            {"Images", {"gif", "png", "jpg", "jpeg", "tif", "tiff"}},
            {"Text data URL", {"txt"}}};
}

std::expected<nlohmann::ordered_json, std::string>
dispatch(const AppHandle& app, std::string_view command, const nlohmann::json& args) {
    if (command == "bootstrap_state") return nlohmann::ordered_json{{"standIn", true}};
    if (command == "choose_pdf") {
        const auto chosen = app.choose_file();
        return chosen ? nlohmann::ordered_json(chosen->string()) : nlohmann::ordered_json(nullptr);
    }
    if (command == "render_pdf_page") {
        if (!args.is_object() || !args.contains("pageIndex") || !args["pageIndex"].is_number_unsigned()) {
            return std::unexpected(std::string("invalid args `pageIndex` for command `render_pdf_page`"));
        }
    }
    return std::unexpected("Unknown command: " + std::string(command));
}

}  // namespace sorvane_desk_lib
