#pragma once
// The settings store: custom label sizes, the last label size and the last printer, kept in
// $XDG_CONFIG_HOME/sorvane/settings.json (~/.config/sorvane/settings.json; sorvane/xdg.hpp) and
// shared by the desktop window and every browser host. Nothing is held in memory: every call
// starts from the file.

#include <expected>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sorvane/core.hpp"

namespace sorvane_core {

// How the window turns pages into labels, as the user last set it. A member never set is
// absent from the file (which then reads as the converter's defaults), so files written before
// these choices existed, and the ones written without them, stay as they were.
struct ConversionChoices {
    std::optional<std::string> fit;        // trimmed, lower case
    std::optional<std::string> rotate;     // trimmed, lower case
    std::optional<std::uint8_t> threshold;
    std::optional<std::string> dither;     // trimmed, lower case
    friend bool operator==(const ConversionChoices&, const ConversionChoices&) = default;
};

struct Settings {
    std::vector<std::string> custom_label_sizes;  // canonical, none built in, unique, at most 20
    std::string last_label_size = "4x6";          // canonical
    std::string last_printer = "Auto";            // trimmed, never empty
    ConversionChoices conversion{};
    friend bool operator==(const Settings&, const Settings&) = default;
};

// config_folder()/settings.json; creates nothing.
std::filesystem::path settings_path();
// Where earlier versions kept the file: ~/.tq418-bridge/settings.json, HOME by the same rule.
std::filesystem::path legacy_settings_path();

enum class SettingsMove { NothingToMove, Moved };
// Moves the earlier file to settings_path() when that does not exist yet: a rename within one
// file system, else a flushed copy renamed into place and then the old file removed. Never
// replaces a settings file, even one saved meanwhile by another process. Fails with the errno
// of the step that failed, the old file left as it was. Load and save call it first.
[[nodiscard]] std::expected<SettingsMove, int> move_legacy_settings();
// Never fails: a missing or damaged file gives the defaults, member by member. While the
// earlier file cannot be moved (and no new one exists), that one is read.
Settings load_settings();
// Normalises, writes and reads back. Fails with a label-size error (nothing written) or SaveFailed.
[[nodiscard]] CoreResult<Settings> save_settings(const Settings& settings);
// The one way front ends change the settings. A given label is canonicalised (and, with the
// flag, added to the custom sizes); a given printer is trimmed ("Auto" when blank).
[[nodiscard]] CoreResult<Settings> remember_settings(const std::optional<std::string>& label,
                                                     const std::optional<std::string>& printer,
                                                     bool add_custom_size);

// The members in their file order: "customLabelSizes", "lastLabelSize", "lastPrinter", then
// those of the conversion choices that are set: "fit", "rotate", "threshold", "dither".
std::string settings_to_pretty_json(const Settings& settings);

}  // namespace sorvane_core
