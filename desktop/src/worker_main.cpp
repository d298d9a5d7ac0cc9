// sorvane-desk-worker: runs one command of the desktop window's page, in a process of its own
// under the browser host's bounds. The window writes the request on standard input and closes
// it; the one framed answer comes back on standard output (worker.hpp). Not for people to run.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "sorvane/desk.hpp"
#include "sorvane/files.hpp"
#include "sorvane/program.hpp"
#include "worker.hpp"

namespace {

// Larger requests than this are refused: a dropped file travels as base64 inside one.
constexpr std::size_t MAX_REQUEST_BYTES = std::size_t{1} << 30;

}  // namespace

int main() {
    // The answer gets a descriptor of its own that no program the command starts inherits: an
    // xdg-open that leaves a browser running would otherwise hold the window's end open. The
    // window always gives the worker a pipe on stdout.
    const int reply_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (reply_fd < 0) return 1;
    // The browser host's bounds, answered the way every answer here is: one frame on reply_fd.
    (void)sorvane_core::guard_program({
        // The window ends a worker it no longer waits for with SIGTERM.
        .remove_temp_files_on_signals = true,
        .memory_mib = sorvane_core::default_memory_limit_mib,
        // A minute, as for the browser host: a person is waiting for the page.
        .page_seconds = 60,
        .answer_out_of_memory_on_abort = true,
        .answer = sorvane_core::GuardAnswer::HostReply,
        .reply_fd = reply_fd,
    });
    const auto text = sorvane_core::read_all(STDIN_FILENO, MAX_REQUEST_BYTES);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        const sorvane_core::UniqueFd null(::open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (null) ::dup2(null.get(), fd);
    }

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
