#include "sorvane/xdg.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "sorvane/home.hpp"

namespace sorvane_core {

namespace {

struct BaseRule {
    const char* variable;
    const char* under_home;
};

BaseRule rule_of(XdgBase base) {
    switch (base) {
        case XdgBase::Config: return {"XDG_CONFIG_HOME", ".config"};
        case XdgBase::State: return {"XDG_STATE_HOME", ".local/state"};
        case XdgBase::Cache: return {"XDG_CACHE_HOME", ".cache"};
        case XdgBase::Data: return {"XDG_DATA_HOME", ".local/share"};
    }
    return {"XDG_CONFIG_HOME", ".config"};
}

bool is_folder(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<std::filesystem::path> xdg_variable(XdgBase base) {
    const char* value = std::getenv(rule_of(base).variable);
    // "If an implementation encounters a relative path in any of these variables it should
    // consider the path invalid and ignore it."
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path xdg_base(XdgBase base, const std::filesystem::path& home) {
    if (auto value = xdg_variable(base)) return std::move(*value);
    return home / rule_of(base).under_home;
}

std::filesystem::path config_folder() { return xdg_base(XdgBase::Config, home_utf8_or_dot()) / xdg_folder_name; }

std::filesystem::path state_folder() { return xdg_base(XdgBase::State, home_bytes_or_dot()) / xdg_folder_name; }

std::optional<std::filesystem::path> cache_folder() {
    if (auto value = xdg_variable(XdgBase::Cache)) return *value / xdg_folder_name;
    const auto home = home_if_set();
    if (!home) return std::nullopt;
    return *home / ".cache" / xdg_folder_name;
}

std::expected<void, int> create_private_folders(const std::filesystem::path& folder) {
    if (folder.empty() || is_folder(folder)) return {};
    // Parents first: a missing ~/.local is made 0700 as well, like the folder in it.
    std::filesystem::path parent = folder.parent_path();
    while (!parent.empty() && parent.filename().empty() && parent != parent.root_path()) parent = parent.parent_path();
    if (!parent.empty() && parent != folder) {
        if (auto made = create_private_folders(parent); !made) return made;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    const int err = errno;
    // Made meanwhile by another process (the window and a host start together): as good as ours.
    if (err == EEXIST) {
        if (is_folder(folder)) return {};
        return std::unexpected(ENOTDIR);
    }
    return std::unexpected(err);
}

}  // namespace sorvane_core
