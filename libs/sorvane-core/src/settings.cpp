#include "sorvane/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sorvane/files.hpp"
#include "sorvane/home.hpp"
#include "sorvane/text.hpp"
#include "sorvane/xdg.hpp"

namespace sorvane_core {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string trimmed_printer(std::string_view text) {
    const auto t = trim_unicode(text);
    return t.empty() ? "Auto" : std::string(t);
}

// A conversion choice as the converter reads it (trimmed, lower case); empty when blank, which
// leaves the member unset. What the words mean is the converter's business, not the store's.
std::string conversion_choice(std::string_view text) { return ascii_lower(trim_unicode(text)); }

// A settings file is a few hundred bytes; a link to /dev/zero or a FIFO in its place reads
// as no settings at all, at once.
constexpr std::size_t max_settings_bytes = std::size_t(1) << 20;

std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto text = read_file(path, max_settings_bytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// lstat's errno, 0 when something (a link too) is there.
int entry_status(const std::filesystem::path& path, struct stat& info) {
    return ::lstat(path.c_str(), &info) == 0 ? 0 : errno;
}

// Renames `from` to `to` unless `to` exists (EEXIST then), so a settings file saved by another
// process between our look and our move is never overwritten by the older one.
std::expected<void, int> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    // A file system without RENAME_NOREPLACE: a hard link refuses an existing name as well.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    if (errno == EEXIST || errno == ENOENT || errno == EXDEV) return std::unexpected(errno);
    // Nor hard links: the last resort looks first and renames, racing only another mover.
    struct stat info {};
    if (const int err = entry_status(to, info); err != ENOENT) return std::unexpected(err == 0 ? EEXIST : err);
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
}

// Copies `from` (through a link) to a temporary file beside `to`, flushed to the disk with
// `from`'s mode, and renames it into place; then removes `from`, which is kept if any step
// before fails.
std::expected<void, int> copy_then_remove(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat info {};
    if (::stat(from.c_str(), &info) != 0) return std::unexpected(errno);
    auto text = read_file(from, max_settings_bytes);
    if (!text) return std::unexpected(text.error());
    auto temp = TempFile::create_in(to.parent_path(), "." + to.filename().native() + ".", "");
    if (!temp) return std::unexpected(temp.error());
    if (::fchmod(temp->fd(), info.st_mode & 0777) != 0) return std::unexpected(errno);
    if (auto written = write_all(temp->fd(), *text); !written) return std::unexpected(written.error());
    if (::fsync(temp->fd()) != 0) return std::unexpected(errno);
    if (auto closed = temp->finish(); !closed) return std::unexpected(closed.error());
    if (auto placed = rename_no_replace(temp->path(), to); !placed) return std::unexpected(placed.error());
    temp->keep();
    if (UniqueFd folder(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
        ::fsync(folder.get());
    }
    // The new file is in place and is the one read from now on; an old one that will not go
    // only goes unread.
    ::unlink(from.c_str());
    return {};
}

// The file to read: the settings file, or the earlier one while it could not be moved.
std::filesystem::path settings_file_to_read() {
    const auto path = settings_path();
    if (move_legacy_settings()) return path;
    struct stat info {};
    if (entry_status(path, info) == 0) return path;
    return legacy_settings_path();
}

}  // namespace

std::filesystem::path settings_path() { return config_folder() / "settings.json"; }

std::filesystem::path legacy_settings_path() { return home_utf8_or_dot() / ".tq418-bridge" / "settings.json"; }

std::expected<SettingsMove, int> move_legacy_settings() {
    const auto target = settings_path();
    struct stat info {};
    if (const int err = entry_status(target, info); err != ENOENT) {
        if (err == 0) return SettingsMove::NothingToMove;
        return std::unexpected(err);
    }
    const auto legacy = legacy_settings_path();
    if (const int err = entry_status(legacy, info); err != 0) {
        if (err == ENOENT || err == ENOTDIR) return SettingsMove::NothingToMove;
        return std::unexpected(err);
    }
    // A folder or a device where the file was holds no settings to keep.
    const bool link = S_ISLNK(info.st_mode);
    if (link) {
        struct stat followed {};
        if (::stat(legacy.c_str(), &followed) != 0 || !S_ISREG(followed.st_mode)) return SettingsMove::NothingToMove;
    } else if (!S_ISREG(info.st_mode)) {
        return SettingsMove::NothingToMove;
    }
    if (auto made = create_private_folders(target.parent_path()); !made) return std::unexpected(made.error());

    // A link is copied through rather than moved: a relative one would lead elsewhere from
    // the new folder, and what it leads to stays where the user put it.
    std::expected<void, int> moved = std::unexpected(EXDEV);
    if (!link) moved = rename_no_replace(legacy, target);
    if (!moved && moved.error() == EXDEV) moved = copy_then_remove(legacy, target);
    if (moved) return SettingsMove::Moved;
    // Another process (the window and a browser host start together) got there first.
    if (moved.error() == EEXIST || moved.error() == ENOENT) {
        if (entry_status(target, info) == 0) return SettingsMove::NothingToMove;
    }
    return std::unexpected(moved.error());
}

Settings load_settings() {
    Settings settings;
    const auto text = read_text(settings_file_to_read());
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
    for (const auto& [key, field] : {std::pair{"fit", &settings.conversion.fit},
                                     std::pair{"rotate", &settings.conversion.rotate},
                                     std::pair{"dither", &settings.conversion.dither}}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string()) continue;
        const std::string choice = conversion_choice(it->get<std::string>());
        if (!choice.empty()) *field = choice;
    }
    if (const auto it = value.find("threshold"); it != value.end() && it->is_number_unsigned()) {
        if (const auto n = it->get<std::uint64_t>(); n <= 255) settings.conversion.threshold = static_cast<std::uint8_t>(n);
    }
    return settings;
}

std::string settings_to_pretty_json(const Settings& settings) {
    ordered_json doc = ordered_json::object();
    doc["customLabelSizes"] = settings.custom_label_sizes;
    doc["lastLabelSize"] = settings.last_label_size;
    doc["lastPrinter"] = settings.last_printer;
    const auto& choices = settings.conversion;
    if (choices.fit) doc["fit"] = *choices.fit;
    if (choices.rotate) doc["rotate"] = *choices.rotate;
    if (choices.threshold) doc["threshold"] = *choices.threshold;
    if (choices.dither) doc["dither"] = *choices.dither;
    return doc.dump(2);
}

CoreResult<Settings> save_settings(const Settings& settings) {
    // An earlier file is moved first rather than left behind, stale, beside the new one; when
    // it cannot be, it stays as it was and the save below says why.
    static_cast<void>(move_legacy_settings());
    const auto path = settings_path();
    if (auto made = create_private_folders(path.parent_path()); !made) {
        return std::unexpected(CoreError(CoreError::SaveFailed{std::strerror(made.error())}));
    }

    Settings normalised;
    normalised.custom_label_sizes = normalized_custom_sizes_from_slice(settings.custom_label_sizes);
    auto label = canonical_label_size(settings.last_label_size);
    if (!label) return std::unexpected(label.error());
    normalised.last_label_size = std::move(*label);
    normalised.last_printer = trimmed_printer(settings.last_printer);
    normalised.conversion = settings.conversion;
    for (auto* field : {&normalised.conversion.fit, &normalised.conversion.rotate, &normalised.conversion.dither}) {
        if (!*field) continue;
        const std::string choice = conversion_choice(**field);
        if (choice.empty()) field->reset();
        else *field = choice;
    }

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
