// sorvane-desk-dispatch: the desktop backend without its window, for tests and for checking
// the commands from outside. One JSON object per line on standard input,
// {"command": NAME, "args": {...}}; one line per call on standard output, {"ok": RESULT} or
// {"error": "MESSAGE"}, answered by the same dispatch the window calls.
//
// "choose_pdf" picks the file named by SORVANE_TEST_CHOOSE, or is cancelled when it is unset.
// Registration writes a launcher for the sorvane-desk built beside this program, as the
// window would for itself, and the driver commands find the filter built beside it unless
// SORVANE_FILTER_PATH names another.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "sorvane/desk.hpp"
#include "sorvane/text.hpp"

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

void reply(const ordered_json& line) {
    // Replacing invalid UTF-8 keeps every line parseable whatever a message carries.
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

void reply_error(const std::string& message) {
    ordered_json line = ordered_json::object();
    line["error"] = message;
    reply(line);
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    ::setenv(sorvane_desk_lib::filter_path_variable, SORVANE_BUILT_FILTER, 0);
    sorvane_desk_lib::AppHandle app;
    app.executable = SORVANE_DESK_EXECUTABLE;
    app.choose_file = []() -> std::optional<std::filesystem::path> {
        const char* chosen = std::getenv("SORVANE_TEST_CHOOSE");
        if (chosen == nullptr || *chosen == '\0') return std::nullopt;
        return std::filesystem::path(chosen);
    };

    std::string text;
    while (std::getline(std::cin, text)) {
        if (sorvane_core::trim_unicode(text).empty()) continue;
        const json call = json::parse(text, nullptr, false);
        if (call.is_discarded() || !call.is_object()) {
            reply_error("Each line must be one JSON object: {\"command\": NAME, \"args\": {...}}.");
            continue;
        }
        const auto command = call.find("command");
        if (command == call.end() || !command->is_string()) {
            reply_error("The call has no \"command\" string.");
            continue;
        }
        const auto args = call.find("args");
        const auto answer = sorvane_desk_lib::dispatch(app, command->get<std::string>(),
                                                       args == call.end() ? json(nullptr) : *args);
        if (!answer) {
            reply_error(answer.error());
            continue;
        }
        ordered_json line = ordered_json::object();
        line["ok"] = *answer;
        reply(line);
    }
    return 0;
}
