#pragma once
// The per-user folders, by the XDG Base Directory rules: settings under $XDG_CONFIG_HOME, the
// logs under $XDG_STATE_HOME, the preview cache under $XDG_CACHE_HOME, the web view's data under
// $XDG_DATA_HOME. A variable counts only when it holds an absolute path; unset, empty or
// relative, the folder is its default under the home folder (sorvane/home.hpp, by the rule of
// whoever reads it). Every variable is read afresh on every call, like HOME, so the desktop
// window and the browser host, started with the same environment, find the same files.

#include <expected>
#include <filesystem>
#include <optional>

namespace sorvane_core {

enum class XdgBase { Config, State, Cache, Data };

// The variable's value when it is an absolute path, else nothing.
std::optional<std::filesystem::path> xdg_variable(XdgBase base);
// The base folder: the variable's value, else `home` joined with the default (".config",
// ".local/state", ".cache", ".local/share").
std::filesystem::path xdg_base(XdgBase base, const std::filesystem::path& home);

// The folder name this system uses inside each base folder.
inline constexpr const char* xdg_folder_name = "sorvane";

// $XDG_CONFIG_HOME/sorvane, else ~/.config/sorvane; HOME by home_utf8_or_dot, as the
// settings file has always been found. Creates nothing.
std::filesystem::path config_folder();
// $XDG_STATE_HOME/sorvane, else ~/.local/state/sorvane; HOME by home_bytes_or_dot. Creates nothing.
std::filesystem::path state_folder();
// $XDG_CACHE_HOME/sorvane, else ~/.cache/sorvane; with neither the variable nor HOME, nothing:
// the cache is made nowhere rather than in the working folder. Creates nothing.
std::optional<std::filesystem::path> cache_folder();

// Creates `folder` and every missing folder above it with mode 0700, as the XDG rules ask of
// a folder a program makes for its own files; folders that exist keep their mode. Succeeds when
// `folder` is (or leads to) a folder at the end; otherwise fails with the errno of the step that
// failed (ENOTDIR when a file stands where a folder should be).
[[nodiscard]] std::expected<void, int> create_private_folders(const std::filesystem::path& folder);

}  // namespace sorvane_core
