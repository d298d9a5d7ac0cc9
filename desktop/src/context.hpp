#pragma once
// The desktop application's context: the one window it opens and the page assets it serves,
// fixed at build time. Built once at start-up, off the main thread, before any
// window exists; read-only afterwards.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "assets.hpp"

namespace sorvane_desk_shell {

// The window's title and the application's name in the desktop's lists.
inline constexpr std::string_view PRODUCT_NAME = "Sorvane for Zebra";

// Sizes are logical pixels (GTK's device-independent units).
struct WindowConfig {
    std::string label;
    std::string title;
    std::string page;  // the asset path the window opens, e.g. "/index.html"
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool resizable = true;
    bool centred = true;
};

// Where the web view keeps the page's local storage and its caches between runs.
struct StorageDirs {
    std::filesystem::path data;   // $XDG_DATA_HOME/sorvane-desk, else ~/.local/share/sorvane-desk
    std::filesystem::path cache;  // $XDG_CACHE_HOME/sorvane-desk, else ~/.cache/sorvane-desk
};

struct AppContext {
    std::map<std::string, WindowConfig> windows;  // by label; exactly one, "main"
    AssetTable assets;
    StorageDirs storage;
};

// The configuration as built: the window "main" and every compiled-in asset. The error is a
// reason for a person (the caller says that the context failed).
[[nodiscard]] std::expected<AppContext, std::string> build_app_context();

// Runs build_app_context on its own thread with an 8 MiB stack and waits for it, so that a
// deep construction never depends on the main thread's stack. The error is the whole line for
// standard error: "unable to create thread with 8MiB stack", or the context's failure.
[[nodiscard]] std::expected<AppContext, std::string> build_app_context_on_own_thread();

[[nodiscard]] StorageDirs storage_dirs();

}  // namespace sorvane_desk_shell
