// sorvane-desk: the browser starts it with "--native-host" for each request; otherwise it opens
// the desktop window, with the file it is given (a desktop's "Open with") already open.

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "sorvane/files.hpp"
#include "sorvane/native_host.hpp"
#include "sorvane/program.hpp"
#include "sorvane/version.hpp"

#if defined(SORVANE_WINDOW_LINKED_IN)
extern "C" int sorvane_desk_run_window(const char* file);
#endif

namespace {

constexpr const char* help_text =
    "usage: sorvane-desk [FILE]\n"
    "       sorvane-desk --native-host\n"
    "       sorvane-desk --help | --version\n"
    "\n"
    "Opens the Sorvane window, which previews PDF pages and PNG, JPEG, GIF and TIFF images as\n"
    "labels and prints them as ZPL on a Zebra label printer; FILE is opened in it at once.\n"
    "The window needs a graphical display; without one it says so and ends with status 101.\n"
    "\n"
    "  --native-host  answer one request of the browser extension (native messaging: a framed\n"
    "                 JSON request on standard input, the reply on standard output); the\n"
    "                 browser starts it so through the launcher it is registered with\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n";

bool print_out(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0;
}

// A document to open: the one argument, when it is neither an option nor the browser's origin
// (a host manifest that names this program itself passes "chrome-extension://ID/").
std::string file_argument(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[1].empty() || args[1].starts_with('-') || args[1].find("://") != std::string::npos)
        return {};
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(args[1], ec);
    return ec ? args[1] : absolute.string();
}

#if defined(SORVANE_WINDOW_LINKED_IN)
int run_window(const std::string& file) { return sorvane_desk_run_window(file.c_str()); }
#else
void print_line(const std::string& message) {
    const std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The window module, beside the program (build tree) or under the library folder (installed).
int run_window(const std::string& file) {
    std::error_code ec;
    const auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    const std::filesystem::path places[] = {folder / SORVANE_WINDOW_MODULE,
                                            folder / SORVANE_WINDOW_DIR_FROM_BINDIR / SORVANE_WINDOW_MODULE};
    std::string why = std::string(SORVANE_WINDOW_MODULE) + " is missing";
    for (const auto& place : places) {
        if (ec || !std::filesystem::exists(place, ec)) continue;
        void* module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        const auto entry =
            module ? reinterpret_cast<int (*)(const char*)>(::dlsym(module, "sorvane_desk_run_window")) : nullptr;
        if (entry) return entry(file.c_str());
        why = ::dlerror();
        break;
    }
    print_line("Cannot load the desktop window: " + why);
    return 101;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    for (const auto& arg : args) {
        if (arg != "--native-host") continue;
        const int err_fd = sorvane_core::guard_program({
            // The browser ends a host it no longer needs with SIGTERM: the decoded document and
            // the lp payload go with it.
            .remove_temp_files_on_signals = true,
            // The browser keeps a host's stderr in its own log; the image and PDF libraries'
            // warnings about a document are no news there, the replies carry what matters.
            .quiet_library_stderr = true,
            // A hostile document must fail on its own allocation, not take the desktop down.
            .memory_mib = sorvane_core::default_memory_limit_mib,
            // A minute: the person at the browser is waiting for the answer.
            .page_seconds = 60,
            // When a library gives up by aborting, the browser still gets its one reply.
            .answer_out_of_memory_on_abort = true,
            .answer = sorvane_core::GuardAnswer::HostReply,
        });
        const auto served = sorvane_native_host::run_native_host(args, STDIN_FILENO, STDOUT_FILENO,
                                                                 sorvane_cups::SystemRunner{});
        if (!served) {
            (void)sorvane_core::write_all(err_fd, served.error() + "\n");
            return 1;
        }
        return 0;
    }
    // Only alone: any other call is the window's, as before these options were known.
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) return print_out(help_text) ? 0 : 1;
    if (args.size() == 2 && args[1] == "--version")
        return print_out("sorvane-desk " + std::string(sorvane_core::version) + "\n") ? 0 : 1;
    // The window: no memory cap and no page time here. WebKit's heaps need the address space,
    // and the guards' answers end the process; the window's document commands run in
    // sorvane-desk-worker, which carries the bounds and whose end the window survives.
    (void)sorvane_core::guard_program({.remove_temp_files_on_signals = false});
    return run_window(file_argument(args));
}
