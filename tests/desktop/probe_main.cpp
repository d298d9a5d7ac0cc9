// sorvane-desk-probe: the desktop window exactly as sorvane-desk opens it, plus a way for a test
// to run script in the page. Built with the tests, never installed.
//   SORVANE_PROBE_SCRIPT=file.js  run at document end, after the page's own script
// The script reports with window.webkit.messageHandlers.sorvaneProbe.postMessage(text); each
// report is one line "PROBE <text>" on standard output. Every navigation or new-window request
// is one line "POLICY allow|ignore <uri>". Console messages go to standard output too. The
// commands run in the worker built beside the program's window code.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "shell.hpp"

int main() {
    sorvane_desk_shell::ShellHooks hooks;
    if (const char* script_path = std::getenv("SORVANE_PROBE_SCRIPT")) {
        std::ifstream in(script_path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "Cannot read %s\n", script_path);
            return 2;
        }
        hooks.page_script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    hooks.on_probe_message = [](const std::string& text) {
        std::printf("PROBE %s\n", text.c_str());
        std::fflush(stdout);
    };
    hooks.on_policy_decision = [](const std::string& uri, bool allowed) {
        std::printf("POLICY %s %s\n", allowed ? "allow" : "ignore", uri.c_str());
        std::fflush(stdout);
    };
    hooks.console_to_stdout = true;
    hooks.worker = SORVANE_WORKER_PATH;
    const auto ran = sorvane_desk_shell::run(hooks);
    if (!ran) {
        std::fprintf(stderr, "%s\n", ran.error().c_str());
        return 101;
    }
    return 0;
}
