#include "installer_internal.hpp"
#include "sorvane/text.hpp"
#include "sorvane/version.hpp"

namespace sorvane_installer {

namespace fs = std::filesystem;

std::string shell_quote(std::string_view text) {
    // Inside single quotes nothing is special except the quote itself, which has to leave the
    // quoted run, appear double-quoted, and reopen it.
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    out += '\'';
    return out;
}

nlohmann::json build_manifest(const fs::path& launcher_path, const std::vector<std::string>& extension_ids) {
    auto origins = nlohmann::json::array();
    for (const auto& id : extension_ids) origins.push_back("chrome-extension://" + id + "/");
    return nlohmann::json{{"allowed_origins", std::move(origins)},
                          {"description", MANIFEST_DESCRIPTION},
                          {"name", sorvane_core::host_name},
                          {"path", detail::path_text(launcher_path)},
                          {"type", "stdio"}};
}

namespace detail {

namespace {

// The last real component, as a file name: "a/b/" and "a/b/." name b; "/", "." and "a/.." none.
std::string executable_name(const fs::path& executable) {
    std::string last;
    for (const auto& part : executable) {
        const auto& text = part.native();
        if (text.empty() || text == ".") continue;
        last = part == executable.root_directory() ? std::string() : text;
    }
    if (last.empty() || last == ".." || !sorvane_core::is_valid_utf8(last)) return std::string(FALLBACK_EXECUTABLE_NAME);
    return last;
}

}  // namespace

std::string launcher_script(const fs::path& executable) {
    // The registering executable runs while it is still there; otherwise (macOS) Spotlight finds
    // the application by its bundle identifier. Without mdfind the script falls back as written.
    const std::string lines[] = {
        "#!/bin/sh",
        "set -eu",
        "APP_BUNDLE_ID=" + shell_quote(APP_BUNDLE_ID),
        "APP_EXECUTABLE_NAME=" + shell_quote(executable_name(executable)),
        "FALLBACK_EXECUTABLE=" + shell_quote(path_text(executable)),
        "FOUND_APP=\"\"",
        "if command -v mdfind >/dev/null 2>&1; then",
        "  FOUND_APP=\"$(mdfind \"kMDItemCFBundleIdentifier == '$APP_BUNDLE_ID'\" | head -n 1 || true)\"",
        "fi",
        "HOST_PATH=\"$FALLBACK_EXECUTABLE\"",
        "if [ ! -x \"$HOST_PATH\" ] && [ -n \"$FOUND_APP\" ] && [ -x \"$FOUND_APP/Contents/MacOS/$APP_EXECUTABLE_NAME\" ]; then",
        "  HOST_PATH=\"$FOUND_APP/Contents/MacOS/$APP_EXECUTABLE_NAME\"",
        "fi",
        "exec \"$HOST_PATH\" --native-host \"$@\"",
    };
    std::string script;
    for (const auto& line : lines) script += line + "\n";
    return script;
}

}  // namespace detail

}  // namespace sorvane_installer
