#include "virtual_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <semaphore>
#include <thread>

#include "sorvane/files.hpp"
#include "sorvane/text.hpp"
#include "sorvane/overloaded.hpp"

namespace sorvane_virtual_printer {

namespace fs = std::filesystem;
using namespace sorvane_vprinter;
using Clock = std::chrono::steady_clock;
using sorvane_core::UniqueFd;

const char* const help_text =
    "usage: sorvane-virtual-printer [--listen ADDR:PORT] [--out DIR] [--state STATE] [--dpi DPI]\n"
    "                               [--state-file FILE] [--idle-timeout SECONDS]\n"
    "       sorvane-virtual-printer --help | --version\n"
    "\n"
    "A ZPL label printer on a TCP port: every ^XA...^XZ label it is sent is drawn as a 1-bit PNG\n"
    "in DIR (job-JJJJ-label-NNN.png, jobs numbered on from the highest already there), with one\n"
    "line per label on standard output.\n"
    "\n"
    "  --listen ADDR:PORT  where to listen (default 127.0.0.1:9100; port 0 picks a free one;\n"
    "                      the first output line says which)\n"
    "  --out DIR           where the PNGs go (default: the current folder)\n"
    "  --state STATE       what ~HS and ~HQES report: ready, paper-out, head-open, paused,\n"
    "                      ribbon-out (default ready)\n"
    "  --state-file FILE   read the state from FILE instead, whenever it matters, so it can\n"
    "                      change while the printer runs (echo paper-out > FILE); while FILE is\n"
    "                      missing or holds no state, --state holds. Out of the ready state,\n"
    "                      labels then wait, as on a printer, and are drawn once it is ready\n"
    "                      again (a fixed --state changes only the status replies)\n"
    "  --dpi DPI           the printer's resolution: 203, 300 or 600 (default 203)\n"
    "  --idle-timeout SECONDS\n"
    "                      close a connection that in this time neither finishes a label nor\n"
    "                      sends 64 KiB, or leaves a status reply unread (1 to 86400, default 60)\n"
    "  --help, -h          show this help and exit\n"
    "  --version           show the version and exit\n";

std::expected<PrinterOptions, std::string> parse_arguments(const std::vector<std::string>& args) {
    PrinterOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        if (arg != "--listen" && arg != "--out" && arg != "--state" && arg != "--dpi" && arg != "--idle-timeout" &&
            arg != "--state-file")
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
        } else if (arg == "--state-file") {
            if (value.empty()) return std::unexpected("--state-file needs a file.");
            options.state_file = value;
        } else if (arg == "--idle-timeout") {
            if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(value) < 1 || std::stoul(value) > 86400)
                return std::unexpected("--idle-timeout is a whole number of seconds from 1 to 86400.");
            options.idle_timeout = std::chrono::seconds(std::stoul(value));
        } else {
            if (value != "203" && value != "300" && value != "600")
                return std::unexpected("--dpi is 203, 300 or 600.");
            options.dpi = static_cast<std::uint32_t>(std::stoul(value));
        }
    }
    return options;
}

namespace {

// A connection makes progress when it finishes a label or sends this much more of one; the
// idle timeout counts from its last progress, so a byte now and then does not keep it open.
constexpr std::size_t progress_bytes = 64 * 1024;
// So many connections are read at once; the next ones wait in the listen queue. Far more than
// a few clients need: a client that holds connections open without printing must not keep
// the others out until its connections time out. Each holds what it has of one label, up to
// max_document_bytes; when memory runs out for one, that job alone ends.
constexpr std::ptrdiff_t max_connections = 64;
// So many labels are drawn at once. A drawing holds the label's document, its graphic fields,
// the canvas and the PNG, tens of megabytes for the largest; a connection that is reading or
// waiting to send holds no place here.
constexpr std::ptrdiff_t max_drawings = 4;
// Labels that wait for the printer to be ready are kept up to this many bytes, as a printer's
// receive buffer keeps them; past it nothing more is read until they are drawn, and the sender
// waits. Status queries in what was read are answered at once either way.
constexpr std::size_t max_held_bytes = 16 << 20;
// How often a printer out of the ready state looks at its state again.
constexpr auto state_poll = std::chrono::milliseconds(100);
// A label name already taken in the folder is passed over for the next; so many at most.
constexpr int max_name_tries = 1000;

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

// Milliseconds for poll(2), rounded up so that a wait never ends before its deadline.
int poll_millis(Clock::duration left) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

// The highest job number among the label files in `folder` (job-JJJJ-label-NNN.png; links
// count, their names are taken too), 0 when there is none.
std::uint64_t highest_job(const fs::path& folder) {
    std::uint64_t highest = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("job-") || !name.ends_with(".png")) continue;
        const auto job_end = name.find_first_not_of("0123456789", 4);
        if (job_end == 4 || job_end == std::string::npos || job_end - 4 > 18) continue;
        if (name.compare(job_end, 7, "-label-") != 0) continue;
        const auto label_end = name.find_first_not_of("0123456789", job_end + 7);
        if (label_end == job_end + 7 || label_end != name.size() - 4) continue;
        highest = std::max<std::uint64_t>(highest, std::stoull(name.substr(4, job_end - 4)));
    }
    return highest;
}

enum class Written { Yes, NameTaken };

// Writes `bytes` as `path`, which nothing may have yet. The bytes go to a private temporary
// file beside it (so a viewer watching the folder never opens half a label), which then takes
// the name only where nothing has it: a link planted at the name, dangling or leading out of
// the folder, is never followed, and a file of an earlier run never replaced.
std::expected<Written, std::string> write_new_file(const fs::path& path, const std::string& bytes, mode_t mode) {
    auto temp = sorvane_core::TempFile::create_in(path.parent_path(), "." + path.filename().native() + ".", "");
    if (!temp) return std::unexpected(std::strerror(temp.error()));
    if (::fchmod(temp->fd(), mode) != 0) return std::unexpected(std::strerror(errno));
    if (auto written = sorvane_core::write_all(temp->fd(), bytes); !written)
        return std::unexpected(std::strerror(written.error()));
    if (::fsync(temp->fd()) != 0) return std::unexpected(std::strerror(errno));
    if (auto closed = temp->finish(); !closed) return std::unexpected(std::strerror(closed.error()));
    if (::renameat2(AT_FDCWD, temp->path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        temp->keep();
        return Written::Yes;
    }
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system without that rename: a hard link refuses a taken name the same way, and
        // the temporary name goes when `temp` does.
        if (::link(temp->path().c_str(), path.c_str()) == 0) return Written::Yes;
        error = errno;
    }
    if (error == EEXIST) return Written::NameTaken;
    return std::unexpected(std::strerror(error));
}

const char* state_word(PrinterState state) {
    switch (state) {
        case PrinterState::Ready: return "ready";
        case PrinterState::PaperOut: return "paper-out";
        case PrinterState::HeadOpen: return "head-open";
        case PrinterState::Paused: return "paused";
        case PrinterState::RibbonOut: return "ribbon-out";
    }
    return "ready";
}

// Everything the connections share.
class Printer {
public:
    Printer(const PrinterOptions& options, int out_fd, int err_fd, UniqueFd stop_event, std::uint64_t last_job)
        : options_(options), out_fd_(out_fd), err_fd_(err_fd), file_mode_(sorvane_core::default_file_mode()),
          stop_event_(std::move(stop_event)), jobs_(last_job),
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

    // The state now: the state file's word when it holds one, else --state.
    PrinterState state() const {
        if (options_.state_file.empty()) return options_.state;
        const auto text = sorvane_core::read_file(options_.state_file, 64);
        if (!text) return options_.state;
        return parse_printer_state(sorvane_core::trim_unicode(*text)).value_or(options_.state);
    }
    mode_t file_mode() const { return file_mode_; }
    std::uint32_t label_length() const { return label_length_; }
    void set_label_length(std::uint32_t dots) { label_length_ = dots; }
    std::counting_semaphore<max_drawings>& drawings() { return drawings_; }

    // Readable from the stop on, for good: every wait of every thread polls it.
    int stop_fd() const { return stop_event_.get(); }
    bool stopping() const { return stopping_; }
    void stop() {
        stopping_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(stop_event_.get(), &one, sizeof one);
    }

private:
    const PrinterOptions& options_;
    int out_fd_, err_fd_;
    mode_t file_mode_;
    UniqueFd stop_event_;
    std::atomic<bool> stopping_{false};
    std::mutex output_;
    std::atomic<std::uint64_t> jobs_;
    std::atomic<std::uint32_t> label_length_;
    std::counting_semaphore<max_drawings> drawings_{max_drawings};
};

// A place to draw in, held while it lives.
class Drawing {
public:
    explicit Drawing(std::counting_semaphore<max_drawings>& places) : places_(places) { places_.acquire(); }
    ~Drawing() { places_.release(); }
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;

private:
    std::counting_semaphore<max_drawings>& places_;
};

// One connection: one job.
class Job {
public:
    Job(Printer& printer, UniqueFd fd, std::uint64_t number) : printer_(printer), fd_(std::move(fd)), job_(number) {}

    void run() {
        try {
            read();
        } catch (const std::bad_alloc&) {
            out_of_memory();
        } catch (const std::length_error&) {
            out_of_memory();
        }
    }

private:
    std::string job_name() const { return "job-" + zero_padded(job_, 4); }
    std::string label_name(std::uint64_t n) const { return job_name() + "-label-" + zero_padded(n, 3); }
    std::string idle_seconds() const { return std::to_string(printer_.options().idle_timeout.count()); }

    void read() {
        std::vector<char> buffer(64 * 1024);
        Clock::time_point deadline = Clock::now() + printer_.options().idle_timeout;
        std::size_t since_progress = 0;
        while (open_) {
            // A printer holding labels keeps the connection however long its fault lasts.
            const bool holding = !held_.empty();
            const auto left = holding ? Clock::duration(state_poll) : deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                printer_.complain(job_name() + ": in " + idle_seconds() +
                                  " seconds no label was finished and less than 64 KiB came; the connection is closed.");
                break;
            }
            const bool room = held_bytes_ < max_held_bytes;
            pollfd fds[2] = {{room ? fd_.get() : -1, POLLIN, 0}, {printer_.stop_fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, poll_millis(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || (fds[1].revents & POLLIN)) break;
            if (fds[0].revents == 0) {
                release_held();
                continue;
            }
            const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;  // closed, or cut (a reset): what came so far is all there is
            auto events = stream_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            since_progress += static_cast<std::size_t>(n);
            const bool progress = since_progress >= progress_bytes ||
                                  std::any_of(events.begin(), events.end(), [](const JobStream::Event& e) {
                                      return std::holds_alternative<JobStream::Label>(e) ||
                                             std::holds_alternative<JobStream::Oversized>(e);
                                  });
            take(events);
            release_held();
            if (progress) {
                deadline = Clock::now() + printer_.options().idle_timeout;
                since_progress = 0;
            }
        }
        auto rest = stream_.finish();
        take(rest);
        // What the sender left with the printer is drawn once it is ready, as on a printer.
        for (release_held(); !held_.empty() && !printer_.stopping(); release_held()) {
            pollfd stop{printer_.stop_fd(), POLLIN, 0};
            if (::poll(&stop, 1, poll_millis(state_poll)) > 0) break;
        }
    }

    // Memory ran out outside a drawing (which says so for its label): the job ends here.
    void out_of_memory() noexcept {
        // What the stream holds goes first, so that the line can be made.
        stream_ = JobStream();
        held_.clear();
        held_bytes_ = 0;
        try {
            printer_.complain(job_name() + ": Out of memory; the rest of the job is not read.");
        } catch (const std::exception&) {
        }
    }

    // Status queries are answered as they come, as a printer answers its ~ commands even with
    // labels waiting; everything else keeps its order behind the labels before it.
    void take(std::vector<JobStream::Event>& events) {
        for (auto& event : events) {
            if (const auto* query = std::get_if<JobStream::Query>(&event)) {
                if (open_) reply(host_query_reply(query->query, printer_.state(), printer_.label_length()));
                continue;
            }
            if (const auto* label = std::get_if<JobStream::Label>(&event)) held_bytes_ += label->document.size();
            held_.push_back(std::move(event));
        }
    }

    // Out of the ready state a printer keeps what it was sent and prints it when it is ready
    // again; so does this one when its state can change (a state file). A fixed --state only
    // shapes the status replies.
    bool printer_holds_labels() const {
        return !printer_.options().state_file.empty() && printer_.state() != PrinterState::Ready;
    }

    // Handles the held events in order, up to the first label the printer cannot draw yet.
    void release_held() {
        while (!held_.empty()) {
            auto* label = std::get_if<JobStream::Label>(&held_.front());
            if (label && printer_holds_labels()) {
                if (!said_waiting_) {
                    printer_.say(label_name(labels_ + 1) + " waits: the printer is " + state_word(printer_.state()) +
                                 "; it is drawn once the printer is ready.");
                    said_waiting_ = true;
                }
                return;
            }
            JobStream::Event event = std::move(held_.front());
            held_.pop_front();
            if (label) {
                held_bytes_ -= std::get<JobStream::Label>(event).document.size();
                said_waiting_ = false;
            }
            handle(event);
        }
    }

    void handle(JobStream::Event& event) {
        std::visit(sorvane_core::overloaded{
                       [&](JobStream::Label& label) {
                           if (printer_.stopping()) return;
                           try {
                               draw(label);
                           } catch (const std::bad_alloc&) {
                               printer_.complain(label_name(++labels_) + ": Out of memory.");
                           } catch (const std::length_error&) {
                               printer_.complain(label_name(++labels_) + ": Out of memory.");
                           }
                       },
                       [&](const JobStream::Query&) {},
                       [&](const JobStream::Stray& stray) {
                           printer_.complain(job_name() + ": " + std::to_string(stray.bytes) +
                                             " bytes outside ^XA...^XZ were ignored.");
                       },
                       [&](const JobStream::Oversized& oversized) {
                           printer_.complain(label_name(++labels_) + ": the label's " + std::to_string(oversized.bytes) +
                                             " bytes exceed " + std::to_string(max_document_bytes) + "; it is not drawn.");
                       },
                       [&](const JobStream::Unfinished& unfinished) {
                           printer_.complain(label_name(++labels_) +
                                             ": the connection ended inside the label (no ^XZ after " +
                                             std::to_string(unfinished.bytes) + " bytes); it is not drawn.");
                       },
                   },
                   event);
    }

    // A status reply waits for the client to take it no longer than the idle timeout: a client
    // that sends queries and never reads would otherwise hold this thread in send(2) for good.
    void reply(std::string_view bytes) {
        const Clock::time_point deadline = Clock::now() + printer_.options().idle_timeout;
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            // Gone (EPIPE, a reset): whatever it sent before is still read.
            if (errno != EAGAIN && errno != EWOULDBLOCK) return;
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                printer_.complain(job_name() + ": the client left a status reply unread for " + idle_seconds() +
                                  " seconds; the connection is closed.");
                open_ = false;
                return;
            }
            pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {printer_.stop_fd(), POLLIN, 0}};
            if (::poll(fds, 2, poll_millis(left)) < 0 && errno != EINTR) {
                open_ = false;
                return;
            }
            if (fds[1].revents & POLLIN) {
                open_ = false;
                return;
            }
        }
    }

    void draw(const JobStream::Label& doc) {
        const Drawing place(printer_.drawings());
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
        std::string details =
            " " + std::to_string(label->dots.width) + "x" + std::to_string(label->dots.height) + " dots " +
            two_places(label->dots.width / dpi) + "x" + two_places(label->dots.height / dpi) + " in " + encodings +
            " " + two_places(100.0 * double(label->dots.black_dots()) / total) + "% black";
        std::string not_drawn;
        for (const auto& c : label->not_drawn) not_drawn += (not_drawn.empty() ? "" : ", ") + c;
        if (!not_drawn.empty()) details += " (not drawn: " + not_drawn + ")";
        const std::string png_text(png->begin(), png->end());
        const std::uint32_t copies = std::min(label->copies, max_copies);
        if (label->copies > max_copies)
            printer_.complain(first + ": ^PQ asks for " + std::to_string(label->copies) + " copies; only " +
                              std::to_string(max_copies) + " are drawn.");
        for (std::uint32_t copy = 0; copy < copies && !printer_.stopping(); ++copy) write_copy(png_text, details);
    }

    // One copy under the next label number whose name is free.
    void write_copy(const std::string& png, const std::string& details) {
        for (int tries = 0; tries < max_name_tries; ++tries) {
            const std::string name = label_name(++labels_);
            const fs::path path = printer_.options().out / (name + ".png");
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0) continue;
            const auto written = write_new_file(path, png, printer_.file_mode());
            if (!written) {
                printer_.complain(name + ": Could not write " + path.string() + ": " + written.error() + ".");
                return;
            }
            if (*written == Written::Yes) {
                printer_.say(path.string() + details);
                return;
            }
        }
        printer_.complain(label_name(labels_) + ": the next " + std::to_string(max_name_tries) +
                          " label names are all taken in " + printer_.options().out.string() + "; it is not drawn.");
    }

    Printer& printer_;
    UniqueFd fd_;
    JobStream stream_;
    std::uint64_t job_;
    std::deque<JobStream::Event> held_;  // in the job's order, behind a label the printer holds
    std::size_t held_bytes_ = 0;          // of the held labels' documents
    bool said_waiting_ = false;           // for the label first in held_
    std::uint64_t labels_ = 0;
    bool open_ = true;  // false once the connection is to be closed: its last events are still handled
};

// The connection threads: at most max_connections, each in a place of its own. A thread hands
// its place back as its last act; the thread of a later connection takes the place over,
// joining the one that left it, which has nothing more to do.
class Connections {
public:
    Connections() {
        for (std::size_t i = 0; i < threads_.size(); ++i) free_.push_back(i);
    }

    // Waits for a free place.
    std::size_t take_place() {
        places_.acquire();
        std::lock_guard lock(mutex_);
        const std::size_t place = free_.back();
        free_.pop_back();
        return place;
    }
    void give_back(std::size_t place) {
        {
            std::lock_guard lock(mutex_);
            free_.push_back(place);
        }
        places_.release();
    }
    // Runs `work` on a thread in `place`; throws std::system_error when no thread can be had.
    template <class Work>
    void start(std::size_t place, Work work) {
        threads_[place] = std::jthread([this, place, work = std::move(work)]() mutable {
            work();
            give_back(place);
        });
    }

private:
    std::counting_semaphore<max_connections> places_{max_connections};
    std::mutex mutex_;
    std::vector<std::size_t> free_;
    std::array<std::jthread, max_connections> threads_;  // last, so joined before the rest goes
};

void accept_connections(Printer& printer, int listener, Connections& connections) {
    for (;;) {
        const std::size_t place = connections.take_place();
        pollfd fds[2] = {{listener, POLLIN, 0}, {printer.stop_fd(), POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if (fds[1].revents & POLLIN) {
            connections.give_back(place);
            return;
        }
        UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            connections.give_back(place);
            continue;
        }
        // Numbered as accepted, so jobs sent one after another are numbered in that order.
        const std::uint64_t number = printer.next_job();
        try {
            connections.start(place, [&printer, fd = std::move(fd), number]() mutable {
                Job(printer, std::move(fd), number).run();
            });
        } catch (const std::system_error&) {
            connections.give_back(place);
            printer.complain("job-" + zero_padded(number, 4) + ": no thread could be started to read it; it is not read.");
        }
    }
}

// Holds SIGTERM and SIGINT back in this thread (and so in every thread it starts) while it
// lives, and lets them through again, those that came meanwhile taken, when it goes.
class StopSignals {
public:
    StopSignals() {
        ::sigemptyset(&signals_);
        ::sigaddset(&signals_, SIGTERM);
        ::sigaddset(&signals_, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
        fd_.reset(::signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK));
    }
    ~StopSignals() {
        signalfd_siginfo info{};
        if (fd_)
            while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool ok() const { return static_cast<bool>(fd_); }
    void wait() const {
        pollfd fds{fd_.get(), POLLIN, 0};
        while (::poll(&fds, 1, -1) <= 0 || !(fds.revents & POLLIN)) {
        }
    }

private:
    sigset_t signals_{};
    sigset_t previous_{};
    UniqueFd fd_;
};

}  // namespace

std::expected<void, std::string> serve(const PrinterOptions& options, int out_fd, int err_fd) {
    std::error_code ec;
    fs::create_directories(options.out, ec);
    if (!fs::is_directory(options.out)) return std::unexpected("Cannot use " + options.out.string() + " as the output folder.");

    // Before any thread starts, so that none of them is the one a stop signal interrupts.
    const StopSignals stop_signals;
    if (!stop_signals.ok()) return std::unexpected(std::string("Cannot watch for signals: ") + std::strerror(errno));
    UniqueFd stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_event) return std::unexpected(std::string("Cannot make an event: ") + std::strerror(errno));

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::unexpected(std::string("Cannot open a socket: ") + std::strerror(errno));
    const int yes = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    ::inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr);
    const std::string where = options.address + ":" + std::to_string(options.port);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), max_connections) != 0)
        return std::unexpected("Cannot listen on " + where + ": " + std::strerror(errno) + ".");
    socklen_t length = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &length);

    Printer printer(options, out_fd, err_fd, std::move(stop_event), highest_job(options.out));
    printer.say("Listening on " + options.address + ":" + std::to_string(ntohs(addr.sin_port)));
    {
        Connections connections;
        std::jthread acceptor;
        try {
            acceptor = std::jthread([&] { accept_connections(printer, listener.get(), connections); });
        } catch (const std::system_error& e) {
            return std::unexpected(std::string("Cannot start a thread: ") + e.what());
        }
        stop_signals.wait();
        // Every thread sees the stop at its next wait; a drawing under way ends its label first.
        printer.stop();
    }
    return {};
}

}  // namespace sorvane_virtual_printer
