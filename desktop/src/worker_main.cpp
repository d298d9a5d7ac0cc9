// sorvane-desk-worker: runs one command of the desktop window's page, in a process of its own
// under the browser host's bounds. The window writes the request on standard input and closes
// it; the one framed answer comes back on standard output (worker.hpp). Not for people to run.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "sorvane/desk.hpp"
#include "sorvane/files.hpp"
#include "worker.hpp"

namespace {

// Larger requests than this are refused: a dropped file travels as base64 inside one.
constexpr std::size_t MAX_REQUEST_BYTES = std::size_t{1} << 30;

}  // namespace

int main() {
    sorvane_core::open_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);
    // The window ends a worker it no longer waits for with SIGTERM.
    sorvane_core::remove_temp_files_on_termination_signals();
    sorvane_core::limit_memory();
    const auto text = sorvane_core::read_all(STDIN_FILENO, MAX_REQUEST_BYTES);
    // The answer gets a descriptor of its own that no program the command starts inherits: an
    // xdg-open that leaves a browser running would otherwise hold the window's end open.
    const int reply_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (reply_fd < 0) return 1;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    // The host's bounds, answered the way every answer here is: one frame on reply_fd.
    sorvane_core::exit_cleanly_on_abort(reply_fd, sorvane_desk_shell::encode_reply(
                                                      std::unexpected(std::string("Out of memory."))));
    // A minute, as for the browser host: a person is waiting for the page.
    sorvane_core::limit_page_time(reply_fd, sorvane_core::PageTimeAnswer::HostReply, 60);

    std::expected<nlohmann::ordered_json, std::string> answer;
    const auto request = text ? sorvane_desk_shell::decode_request(*text)
                              : std::unexpected("The document worker could not read its request: " +
                                                sorvane_core::read_error_text(text.error()) + ".");
    if (!request) {
        answer = std::unexpected(request.error());
    } else {
        sorvane_desk_lib::AppHandle app;
        app.executable = request->executable;
        app.choose_file = [&] { return request->chosen; };
        answer = sorvane_desk_lib::dispatch(app, request->command, request->args);
    }
    return sorvane_core::write_all(reply_fd, sorvane_desk_shell::encode_reply(answer)) ? 0 : 1;
}
