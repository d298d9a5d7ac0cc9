#include "sorvane/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sorvane/files.hpp"
#include "sorvane/home.hpp"
#include "sorvane/text.hpp"

namespace sorvane_core {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string trimmed_printer(std::string_view text) {
    const auto t = trim_unicode(text);
    return t.empty() ? "Auto" : std::string(t);
}

// A settings file is a few hundred bytes; a link to /dev/zero or a FIFO in its place reads
// as no settings at all, at once.
constexpr std::size_t max_settings_bytes = std::size_t(1) << 20;

std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto text = read_file(path, max_settings_bytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

std::filesystem::path settings_path() { return home_utf8_or_dot() / ".tq418-bridge" / "settings.json"; }

Settings load_settings() {
    Settings settings;
    const auto text = read_text(settings_path());
    if (!text || !is_valid_utf8(*text)) return settings;
    const auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return settings;

    if (const auto it = value.find("customLabelSizes"); it != value.end() && it->is_array()) {
        std::vector<std::string> texts;
        for (const auto& element : *it)
            if (element.is_string()) texts.push_back(element.get<std::string>());
        settings.custom_label_sizes = normalized_custom_sizes_from_slice(texts);
    }
    if (const auto it = value.find("lastLabelSize"); it != value.end() && it->is_string()) {
        if (auto canonical = canonical_label_size(it->get<std::string>())) settings.last_label_size = *canonical;
    }
    if (const auto it = value.find("lastPrinter"); it != value.end() && it->is_string()) {
        settings.last_printer = trimmed_printer(it->get<std::string>());
    }
    return settings;
}

std::string settings_to_pretty_json(const Settings& settings) {
    ordered_json doc = ordered_json::object();
    doc["customLabelSizes"] = settings.custom_label_sizes;
    doc["lastLabelSize"] = settings.last_label_size;
    doc["lastPrinter"] = settings.last_printer;
    return doc.dump(2);
}

CoreResult<Settings> save_settings(const Settings& settings) {
    const auto path = settings_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(CoreError(CoreError::SaveFailed{ec.message()}));

    Settings normalised;
    normalised.custom_label_sizes = normalized_custom_sizes_from_slice(settings.custom_label_sizes);
    auto label = canonical_label_size(settings.last_label_size);
    if (!label) return std::unexpected(label.error());
    normalised.last_label_size = std::move(*label);
    normalised.last_printer = trimmed_printer(settings.last_printer);

    std::string text;
    try {
        text = settings_to_pretty_json(normalised) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(CoreError(CoreError::SaveFailed{e.what()}));
    }
    if (auto saved = replace_file_atomically(path, text, default_file_mode()); !saved) {
        return std::unexpected(CoreError(CoreError::SaveFailed{saved.error()}));
    }
    return load_settings();
}

CoreResult<Settings> remember_settings(const std::optional<std::string>& label,
                                       const std::optional<std::string>& printer, bool add_custom_size) {
    Settings settings = load_settings();
    if (printer) settings.last_printer = trimmed_printer(*printer);
    if (!label) return save_settings(settings);
    auto canonical = canonical_label_size(*label);
    if (!canonical) return std::unexpected(canonical.error());
    settings.last_label_size = *canonical;
    const bool builtin = std::ranges::find(builtin_label_sizes, *canonical) != builtin_label_sizes.end();
    const bool listed = std::ranges::find(settings.custom_label_sizes, *canonical) != settings.custom_label_sizes.end();
    if (add_custom_size && !builtin && !listed) settings.custom_label_sizes.push_back(*canonical);
    return save_settings(settings);
}

}  // namespace sorvane_core
