/*
 * Carries one request and one reply as length-prefixed JSON over two file descriptors. A run reads
 * a four-byte length, checks it, reads and parses that many bytes, hands the value to
 * handle_request and frames what comes back. Faults in the frame or the JSON are answered with an
 * error reply through the same send path, so the returned error is left for one case: a reply that
 * could not be written. Progress goes to a log file, because the output descriptor carries nothing
 * but the frame.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "sorvane/native_host.hpp"
#include "sorvane/xdg.hpp"

namespace sorvane_native_host {

namespace {

std::string dump_compact(const json& value) {
    // Replacing invalid UTF-8 keeps a reply writable whatever text a path or tool gave us.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Turns the errno value from write_all into text at once; run_native_host passes that text up
// unchanged as its own error.
std::expected<void, std::string> write_text(int fd, std::string_view bytes) {
    if (auto written = sorvane_core::write_all(fd, bytes); !written) {
        return std::unexpected(std::string(std::strerror(written.error())));
    }
    return {};
}

// Reads exactly `size` bytes; false when input ends first or a read fails.
bool read_exactly(int fd, char* data, std::size_t size) {
    // A pipe may deliver a large body in pieces, so one read is not enough; data and size move on
    // by what arrived.
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// nlohmann prefixes its messages with an internal tag ("[json.exception.parse_error.101] ");
// the rest names the fault (for syntax errors with line and column), which is what the
// extension's developer needs.
std::string parse_error_text(const json::exception& e) {
    std::string text = e.what();
    // Everything up to and including the first "] " is dropped; text without the tag, or without
    // its end, is kept whole.
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

void append_escaped(std::string& out, std::string_view arg) {
    static constexpr char hex[] = "0123456789abcdef";
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
    // characters.
    for (unsigned char c : arg) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 16) out += hex[c >> 4];
                    out += hex[c & 15];
                    out += '}';
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

}  // namespace

std::filesystem::path log_path() { return sorvane_core::state_folder() / "sorvane-native-host.log"; }

void log_line(std::string_view text) {
    const auto path = log_path();
    static_cast<void>(sorvane_core::create_private_folders(path.parent_path()));
    const sorvane_core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    // Logging is best effort: a log that cannot be opened must not keep the request from being
    // answered.
    if (!file) return;
    std::string line(text);
    line += '\n';
    (void)sorvane_core::write_all(file.get(), line);
}

std::string render_args(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        append_escaped(out, args[i]);
        out += '"';
    }
    return out + "]";
}

std::expected<void, std::string> send_message(const json& message, int out_fd) {
    std::string body;
    body.reserve(128);
    try {
        // Serialised before the first byte goes out, so a failure here leaves no header without a
        // body.
        body = dump_compact(message);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    const auto length = static_cast<std::uint32_t>(body.size());
    char header[4];
    std::memcpy(header, &length, 4);  // the browser reads the length in this machine's byte order
    if (auto w = write_text(out_fd, std::string_view(header, sizeof header)); !w) return w;
    return write_text(out_fd, body);
}

std::expected<void, std::string> run_native_host(const std::vector<std::string>& args, int in_fd, int out_fd,
                                                 const sorvane_cups::CommandRunner& runner) {
    log_line("started args=" + render_args(args));

    const auto fail = [&](const std::string& message) {
        return send_message({{"error", message}, {"ok", false}}, out_fd);
    };

    char header[4];
    ssize_t got = -1;
    do {
        got = ::read(in_fd, header, sizeof header);  // one read: a short header is not completed
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(std::strerror(errno));
    // Nothing was asked, so nothing is answered, and the run counts as a success.
    if (got == 0) {
        log_line("stdin closed before message");
        return {};
    }
    if (got < 4) return fail("Incomplete native message length.");
    std::uint32_t length = 0;
    std::memcpy(&length, header, 4);
    // Both bounds are checked before the length is used to allocate the body.
    if (length == 0) return fail("Empty native message.");
    if (length > max_message_length) return fail("Native message is too large.");

    json request;
    {
        std::string body;
        try {
            body.assign(length, '\0');
        } catch (const std::bad_alloc&) {
            return fail("Incomplete native message body.");
        }
        if (!read_exactly(in_fd, body.data(), body.size())) return fail("Incomplete native message body.");
        try {
            request = json::parse(body);
        } catch (const json::exception& e) {
            // Syntax errors, and numbers no double can hold ("1e400"), alike.
            return fail(parse_error_text(e));
        }
    }

    // Read for the log alone; handle_request gets the whole value and judges it. A request that is
    // no object, or whose command is no string, logs an empty name.
    std::string command;
    if (request.is_object()) {
        if (const auto it = request.find("command"); it != request.end() && it->is_string()) command = it->get<std::string>();
    }
    log_line("command=" + command);
    const json reply = handle_request(request, runner);
    if (auto sent = send_message(reply, out_fd); !sent) return sent;
    log_line("response sent; exiting");
    return {};
}

}  // namespace sorvane_native_host
