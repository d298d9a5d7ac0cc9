// sorvane-desk: the browser starts it with "--native-host" for each request; otherwise it opens
// the desktop window.

#include <dlfcn.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "sorvane/files.hpp"
#include "sorvane/native_host.hpp"

#if defined(SORVANE_WINDOW_LINKED_IN)
extern "C" int sorvane_desk_run_window();
#endif

namespace {

#if defined(SORVANE_WINDOW_LINKED_IN)
int run_window() { return sorvane_desk_run_window(); }
#else
void print_line(const std::string& message) {
    const std::string line = message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The window module, beside the program (build tree) or under the library folder (installed).
int run_window() {
    std::error_code ec;
    const auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    const std::filesystem::path places[] = {folder / SORVANE_WINDOW_MODULE,
                                            folder / SORVANE_WINDOW_DIR_FROM_BINDIR / SORVANE_WINDOW_MODULE};
    std::string why = std::string(SORVANE_WINDOW_MODULE) + " is missing";
    for (const auto& place : places) {
        if (ec || !std::filesystem::exists(place, ec)) continue;
        void* module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        const auto entry = module ? reinterpret_cast<int (*)()>(::dlsym(module, "sorvane_desk_run_window")) : nullptr;
        if (entry) return entry();
        why = ::dlerror();
        break;
    }
    print_line("Cannot load the desktop window: " + why);
    return 101;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    sorvane_core::open_standard_descriptors();
    const std::vector<std::string> args(argv, argv + argc);
    for (const auto& arg : args) {
        if (arg != "--native-host") continue;
        // A browser that hangs up early must turn into a write error, not a silent signal death.
        std::signal(SIGPIPE, SIG_IGN);
        // The browser ends a host it no longer needs with SIGTERM: the decoded document and the
        // lp payload go with it.
        sorvane_core::remove_temp_files_on_termination_signals();
        // The browser keeps a host's stderr in its own log; the image and PDF libraries'
        // warnings about a document are no news there, the replies carry what matters.
        const int err_fd = sorvane_core::quiet_library_diagnostics();
        // A hostile document must fail on its own allocation, not take the desktop down; when a
        // library gives up by aborting, the browser still gets its one reply.
        sorvane_core::limit_memory();
        static constexpr char out_of_memory[] = R"({"error":"Out of memory.","helperOk":true,"ok":false})";
        std::string framed(4, '\0');
        const auto length = static_cast<std::uint32_t>(sizeof out_of_memory - 1);
        std::memcpy(framed.data(), &length, 4);
        sorvane_core::exit_cleanly_on_abort(STDOUT_FILENO, framed + out_of_memory);
        // A minute: the person at the browser is waiting for the answer.
        sorvane_core::limit_page_time(STDOUT_FILENO, sorvane_core::PageTimeAnswer::HostReply, 60);
        const auto served = sorvane_native_host::run_native_host(args, STDIN_FILENO, STDOUT_FILENO,
                                                                 sorvane_cups::SystemRunner{});
        if (!served) {
            (void)sorvane_core::write_all(err_fd, served.error() + "\n");
            return 1;
        }
        return 0;
    }
    return run_window();
}
