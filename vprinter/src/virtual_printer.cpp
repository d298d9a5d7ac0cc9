#include "virtual_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <thread>

#include "sorvane/files.hpp"

namespace sorvane_virtual_printer {

namespace fs = std::filesystem;
using namespace sorvane_vprinter;

const char* const help_text =
    "usage: sorvane-virtual-printer [--listen ADDR:PORT] [--out DIR] [--state STATE] [--dpi DPI]\n"
    "\n"
    "A ZPL label printer on a TCP port: every ^XA...^XZ label it is sent is drawn as a 1-bit PNG\n"
    "in DIR (job-JJJJ-label-NNN.png), with one line per label on standard output.\n"
    "\n"
    "  --listen ADDR:PORT  where to listen (default 127.0.0.1:9100; port 0 picks a free one;\n"
    "                      the first output line says which)\n"
    "  --out DIR           where the PNGs go (default: the current folder)\n"
    "  --state STATE       what ~HS and ~HQES report: ready, paper-out, head-open, paused,\n"
    "                      ribbon-out (default ready)\n"
    "  --dpi DPI           the printer's resolution: 203, 300 or 600 (default 203)\n";

std::expected<PrinterOptions, std::string> parse_arguments(const std::vector<std::string>& args) {
    PrinterOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg != "--listen" && arg != "--out" && arg != "--state" && arg != "--dpi")
            return std::unexpected("Unknown argument: " + arg);
        if (i + 1 >= args.size()) return std::unexpected(arg + " needs a value.");
        const std::string& value = args[++i];
        if (arg == "--listen") {
            const auto colon = value.rfind(':');
            in_addr probe{};
            if (colon == std::string::npos || ::inet_pton(AF_INET, value.substr(0, colon).c_str(), &probe) != 1)
                return std::unexpected("--listen takes an IPv4 address and a port, such as 127.0.0.1:9100.");
            const std::string port = value.substr(colon + 1);
            if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(port) > 65535)
                return std::unexpected("--listen takes an IPv4 address and a port, such as 127.0.0.1:9100.");
            options.address = value.substr(0, colon);
            options.port = static_cast<std::uint16_t>(std::stoul(port));
        } else if (arg == "--out") {
            if (value.empty()) return std::unexpected("--out needs a folder.");
            options.out = value;
        } else if (arg == "--state") {
            const auto state = parse_printer_state(value);
            if (!state) return std::unexpected("--state is one of ready, paper-out, head-open, paused, ribbon-out.");
            options.state = *state;
        } else {
            if (value != "203" && value != "300" && value != "600")
                return std::unexpected("--dpi is 203, 300 or 600.");
            options.dpi = static_cast<std::uint32_t>(std::stoul(value));
        }
    }
    return options;
}

namespace {

std::atomic<bool> stopping{false};
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    stopping = true;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(stop_pipe[1], &byte, 1);
}

std::string two_places(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string zero_padded(std::uint64_t v, int width) {
    std::string text = std::to_string(v);
    if (text.size() < static_cast<std::size_t>(width)) text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
    return text;
}

// Everything the connections share.
class Printer {
public:
    Printer(const PrinterOptions& options, int out_fd, int err_fd)
        : options_(options), out_fd_(out_fd), err_fd_(err_fd),
          label_length_(static_cast<std::uint32_t>(std::lround(6.0 * options.dpi))) {}

    void say(const std::string& line) {
        std::lock_guard lock(output_);
        (void)sorvane_core::write_all(out_fd_, line + "\n");
    }
    void complain(const std::string& line) {
        std::lock_guard lock(output_);
        (void)sorvane_core::write_all(err_fd_, "ERROR: " + line + "\n");
    }
    std::uint64_t next_job() { return ++jobs_; }
    const PrinterOptions& options() const { return options_; }
    std::uint32_t label_length() const { return label_length_; }
    void set_label_length(std::uint32_t dots) { label_length_ = dots; }

private:
    const PrinterOptions& options_;
    int out_fd_, err_fd_;
    std::mutex output_;
    std::atomic<std::uint64_t> jobs_{0};
    std::atomic<std::uint32_t> label_length_;
};

// One connection: one job.
class Job {
public:
    Job(Printer& printer, int fd, std::uint64_t number) : printer_(printer), fd_(fd), job_(number) {}

    void run() {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (stopping) break;
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // closed, or cut (a reset): what came so far is all there is
            handle(stream_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
        }
        handle(stream_.finish());
    }

private:
    std::string job_name() const { return "job-" + zero_padded(job_, 4); }

    void handle(const std::vector<JobStream::Event>& events) {
        using Kind = JobStream::Event::Kind;
        for (const auto& event : events) {
            switch (event.kind) {
                case Kind::Label:
                    try {
                        draw(event);
                    } catch (const std::bad_alloc&) {
                        printer_.complain(label_name(++labels_) + ": Out of memory.");
                    } catch (const std::length_error&) {
                        printer_.complain(label_name(++labels_) + ": Out of memory.");
                    }
                    break;
                case Kind::Query: {
                    const std::string reply = host_query_reply(event.query, printer_.options().state, printer_.label_length());
                    (void)::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL);
                    break;
                }
                case Kind::Stray:
                    printer_.complain(job_name() + ": " + std::to_string(event.bytes) + " bytes outside ^XA...^XZ were ignored.");
                    break;
                case Kind::Oversized:
                    printer_.complain(label_name(++labels_) + ": the label's " + std::to_string(event.bytes) +
                                      " bytes exceed " + std::to_string(max_document_bytes) + "; it is not drawn.");
                    break;
                case Kind::Unfinished:
                    printer_.complain(label_name(++labels_) + ": the connection ended inside the label (no ^XZ after " +
                                      std::to_string(event.bytes) + " bytes); it is not drawn.");
                    break;
            }
        }
    }

    std::string label_name(std::uint64_t n) const { return job_name() + "-label-" + zero_padded(n, 3); }

    void draw(const JobStream::Event& doc) {
        auto label = draw_label(doc.document, doc.prefixes);
        const std::string first = label_name(labels_ + 1);
        if (!label) {
            ++labels_;
            printer_.complain(first + ": " + label.error().message());
            return;
        }
        auto png = encode_label_png(label->dots, printer_.options().dpi);
        if (!png) {
            ++labels_;
            printer_.complain(first + ": " + png.error().message());
            return;
        }
        printer_.set_label_length(label->dots.height);
        const double dpi = printer_.options().dpi;
        std::string encodings;
        for (const auto& e : label->encodings) encodings += (encodings.empty() ? "" : "+") + e;
        if (encodings.empty()) encodings = "no graphic";
        const double total = double(label->dots.width) * label->dots.height;
        const std::string details =
            " " + std::to_string(label->dots.width) + "x" + std::to_string(label->dots.height) + " dots " +
            two_places(label->dots.width / dpi) + "x" + two_places(label->dots.height / dpi) + " in " + encodings +
            " " + two_places(100.0 * double(label->dots.black_dots()) / total) + "% black";
        std::string not_drawn;
        for (const auto& c : label->not_drawn) not_drawn += (not_drawn.empty() ? "" : ", ") + c;
        if (!not_drawn.empty()) not_drawn = " (not drawn: " + not_drawn + ")";
        const std::string png_text(png->begin(), png->end());
        const std::uint32_t copies = std::min(label->copies, max_copies);
        if (label->copies > max_copies)
            printer_.complain(first + ": ^PQ asks for " + std::to_string(label->copies) + " copies; only " +
                              std::to_string(max_copies) + " are drawn.");
        for (std::uint32_t copy = 0; copy < copies; ++copy) {
            const std::string name = label_name(++labels_) + ".png";
            const fs::path path = printer_.options().out / name;
            // Written aside and renamed, so a viewer watching the folder never opens half a file.
            if (const auto written = sorvane_core::replace_file_atomically(path, png_text, sorvane_core::default_file_mode());
                !written) {
                printer_.complain(name.substr(0, name.size() - 4) + ": Could not write " + path.string() + ": " +
                                  written.error() + ".");
                continue;
            }
            printer_.say(path.string() + details + not_drawn);
        }
    }

    Printer& printer_;
    int fd_;
    JobStream stream_;
    std::uint64_t job_;
    std::uint64_t labels_ = 0;
};

// So many jobs are read at once; the next connections wait in the listen queue. Each holds
// at most one label document and its drawing, so this bounds the memory in use.
constexpr std::size_t max_open_jobs = 8;

}  // namespace

std::expected<void, std::string> serve(const PrinterOptions& options, int out_fd, int err_fd) {
    std::error_code ec;
    fs::create_directories(options.out, ec);
    if (!fs::is_directory(options.out)) return std::unexpected("Cannot use " + options.out.string() + " as the output folder.");

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return std::unexpected(std::string("Cannot open a socket: ") + std::strerror(errno));
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    ::inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr);
    const std::string where = options.address + ":" + std::to_string(options.port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
        const std::string why = std::strerror(errno);
        ::close(listener);
        return std::unexpected("Cannot listen on " + where + ": " + why + ".");
    }
    socklen_t length = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);

    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listener);
        return std::unexpected(std::string("Cannot make a pipe: ") + std::strerror(errno));
    }
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    Printer printer(options, out_fd, err_fd);
    printer.say("Listening on " + options.address + ":" + std::to_string(ntohs(addr.sin_port)));

    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Running> running;
    const auto reap = [&] {
        for (auto it = running.begin(); it != running.end();) {
            if (*it->done) {
                it->thread.join();
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    };
    while (!stopping) {
        reap();
        pollfd fds[2] = {{running.size() < max_open_jobs ? listener : -1, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
        if (stopping) break;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            // Numbered as accepted, so jobs sent one after another are numbered in that order.
            const std::uint64_t number = printer.next_job();
            running.push_back({std::thread([&printer, fd, done, number] {
                                   Job(printer, fd, number).run();
                                   ::close(fd);
                                   *done = true;
                               }),
                               done});
        } catch (const std::system_error&) {
            ::close(fd);
        }
    }
    for (auto& r : running) r.thread.join();
    ::close(listener);
    return {};
}

}  // namespace sorvane_virtual_printer
