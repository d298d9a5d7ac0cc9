/*
 * Gathers the extension IDs that the host manifest will allow. A scan goes from the browsers'
 * user-data folders to their profiles, and asks each profile's preference files and then its
 * Extensions folder for extensions whose manifest carries the expected name. The file helpers
 * report trouble as an absent value or an empty list, so damaged browser data shortens the result
 * instead of failing registration. The configured list joins that scan with the built-in ID and
 * the environment variable. Sources may repeat an ID, and the sort at the end folds the repeats.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "installer_internal.hpp"
#include "sorvane/text.hpp"

namespace sorvane_installer {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// std::unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a,
// b, b and then a, b.
void sort_unique(std::vector<std::string>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The browser may be writing these files while we read them: anything unreadable, not UTF-8,
// or not exactly one JSON value (white space may follow) counts as absent.
std::optional<json> read_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file passes this test with empty text and is turned away by the parser below.
    if (in.bad() || !sorvane_core::is_valid_utf8(text.view())) return std::nullopt;
    json value = json::parse(text.view(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The type checks come before get_ref, which throws when the value is not a string. The comparison
// is byte for byte, so letter case and trailing spaces count.
bool names(const json& manifest, std::string_view expected_name) {
    if (!manifest.is_object()) return false;
    const auto name = manifest.find("name");
    return name != manifest.end() && name->is_string() && name->get_ref<const std::string&>() == expected_name;
}

bool manifest_file_names(const fs::path& folder, std::string_view expected_name) {
    const auto manifest = read_json(folder / "manifest.json");
    return manifest && names(*manifest, expected_name);
}

// Folders in ascending path order; a folder that cannot be listed has none.
std::vector<fs::path> sub_folders(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A failed increment sets ec and ends the loop, keeping the folders found so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // A separate error code keeps one entry that cannot be examined from ending the whole
        // listing, since the loop tests ec.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// "Profile 3" passes; "Profile3", "default" and "System Profile" do not.
bool is_profile(const fs::path& folder) {
    const std::string name = folder.filename().native();
    return name == "Default" || name.starts_with("Profile ");
}

// Preference entries carry the manifest inline for packed extensions and only the folder for
// unpacked ones, so both places are asked.
std::vector<std::string> ids_in_preferences(const fs::path& profile, std::string_view expected_name) {
    std::vector<std::string> found;
    for (const char* file : {"Secure Preferences", "Preferences"}) {
        const auto prefs = read_json(profile / file);
        if (!prefs || !prefs->is_object()) continue;
        const auto extensions = prefs->find("extensions");
        if (extensions == prefs->end() || !extensions->is_object()) continue;
        const auto settings = extensions->find("settings");
        if (settings == extensions->end() || !settings->is_object()) continue;
        for (const auto& [id, entry] : settings->items()) {
            if (!entry.is_object()) continue;
            const auto manifest = entry.find("manifest");
            // An inline manifest with another name does not rule the entry out: control goes on to
            // the folder named by "path".
            if (manifest != entry.end() && manifest->is_object() && names(*manifest, expected_name)) {
                found.push_back(id);
                continue;
            }
            const auto path = entry.find("path");
            if (path != entry.end() && path->is_string() &&
                manifest_file_names(fs::path(path->get_ref<const std::string&>()), expected_name))
                found.push_back(id);
        }
    }
    sort_unique(found);
    return found;
}

std::vector<std::string> ids_in_extensions_folder(const fs::path& profile, std::string_view expected_name) {
    std::vector<std::string> found;
    for (const auto& extension : sub_folders(profile / "Extensions")) {
        // Versions are judged by plain path order, so 1.0.9_0 outranks 1.0.10_0.
        const auto versions = sub_folders(extension);
        // The empty test guards back(). Only the last folder is read, so a matching name in an
        // earlier version does not count.
        if (versions.empty() || !manifest_file_names(versions.back(), expected_name)) continue;
        const std::string id = extension.filename().native();
        // The IDs end up in the manifest JSON, and dumping a string that is not UTF-8 throws, so
        // such folder names are left out here.
        if (sorvane_core::is_valid_utf8(id)) found.push_back(id);
    }
    return found;
}

}  // namespace

std::vector<std::string> installed_extension_ids(std::string_view expected_name) {
    std::vector<std::string> ids;
    for (const auto& user_data : detail::browser_user_data_dirs()) {
        for (const auto& profile : sub_folders(user_data)) {
            if (!is_profile(profile)) continue;
            for (auto& id : ids_in_preferences(profile, expected_name)) ids.push_back(std::move(id));
            for (auto& id : ids_in_extensions_folder(profile, expected_name)) ids.push_back(std::move(id));
        }
    }
    sort_unique(ids);
    return ids;
}

std::vector<std::string> configured_extension_ids() {
    std::vector<std::string> ids{std::string(DEFAULT_EXTENSION_ID)};
    for (auto& id : installed_extension_ids(EXTENSION_NAME)) ids.push_back(std::move(id));
    // A string_view does not promise a terminating zero, so the name is copied for getenv. The
    // result points into the environment, not into that temporary.
    const char* extra = std::getenv(std::string(EXTENSION_IDS_ENV).c_str());
    if (extra && sorvane_core::is_valid_utf8(extra)) {
        std::string_view rest = extra;
        while (true) {
            const auto comma = rest.find(',');
            // Without a comma, substr(0, npos) yields all that remains, so the last piece is added
            // before the loop breaks. "a, ,b" gives "a", an empty piece that is dropped, and "b".
            const auto piece = sorvane_core::trim_unicode(rest.substr(0, comma));
            if (!piece.empty()) ids.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // A preference entry may have an empty key, which would otherwise become an origin without an
    // ID.
    std::erase_if(ids, [](const std::string& id) { return id.empty(); });
    sort_unique(ids);
    return ids;
}

}  // namespace sorvane_installer
