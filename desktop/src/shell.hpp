#pragma once
// The desktop application: one GTK window holding a WebKit web view that shows the compiled-in
// page and carries its calls to the backend (sorvane_desk_lib::dispatch).

#include <expected>
#include <functional>
#include <string>

namespace sorvane_desk {

// What a test program adds to the window; the shipped program passes none of it.
struct ShellHooks {
    // Run in the page at document end, after the page's own script.
    std::string page_script;
    // Given every message the page posts to window.webkit.messageHandlers.sorvaneProbe
    // (registered only when set).
    std::function<void(const std::string&)> on_probe_message;
    // The page's console messages on standard output.
    bool console_to_stdout = false;
};

// Builds the application context on its own thread, opens the window "main" and runs the event
// loop until the window is closed. The error is the one line for standard error when the shell
// cannot start (no thread, no context, no display, the start-up hook failed); the caller ends
// with status 101.
[[nodiscard]] std::expected<void, std::string> run(const ShellHooks& hooks = {});

}  // namespace sorvane_desk
