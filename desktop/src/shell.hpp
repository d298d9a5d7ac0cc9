#pragma once
// The desktop application: one GTK window holding a WebKit web view that shows the compiled-in
// page and carries its calls to the backend (sorvane_desk_lib::dispatch, in a worker process).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace sorvane_desk_shell {

// What a test program adds to the window; the shipped program passes none of it.
struct ShellHooks {
    // Run in the page at document end, after the page's own script.
    std::string page_script;
    // Given every message the page posts to window.webkit.messageHandlers.sorvaneProbe
    // (registered only when set).
    std::function<void(const std::string&)> on_probe_message;
    // The page's console messages on standard output.
    bool console_to_stdout = false;
    // Told of every navigation and new-window request the page makes, and whether the window
    // let it through.
    std::function<void(const std::string& uri, bool allowed)> on_policy_decision;
    // The worker program to run the commands in, when not the one beside the window's code.
    std::filesystem::path worker;
};

// Builds the application context on its own thread, opens the window "main" and runs the event
// loop until the window is closed. With `opening`, the page opens that file as it starts: its
// first "choose_pdf" is answered with the file instead of the open dialog. The error is the one line for standard error when the shell
// cannot start (no thread, no context, no display, the start-up hook failed); the caller ends
// with status 101.
[[nodiscard]] std::expected<void, std::string> run(const ShellHooks& hooks = {},
                                                   std::optional<std::filesystem::path> opening = std::nullopt);

}  // namespace sorvane_desk_shell
