#include "documents.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "label_media.hpp"
#include "printer_app.hpp"
#include "printer_status.hpp"
#include "sorvane/files.hpp"
#include "sorvane/streaming_child.hpp"
#include "converter.hpp"

namespace sorvane_printer_app {

std::atomic<unsigned> converter_page_seconds{default_page_seconds};

namespace {

const DriverModel& job_model(pappl_job_t* job) {
    const char* name = papplPrinterGetDriverName(papplJobGetPrinter(job));
    return driver_model(name ? name : "");
}

struct IppDeleter {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

// The job's value of one of this system's own settings, or else the printer's default for it.
std::string vendor_value(pappl_job_t* job, const pappl_pr_options_t& options, const VendorSetting& setting) {
    if (const char* value = cupsGetOption(setting.name, options.num_vendor, options.vendor)) return value;
    const std::unique_ptr<ipp_t, IppDeleter> attrs(papplPrinterGetDriverAttributes(papplJobGetPrinter(job)));
    const std::string default_name = std::string(setting.name) + "-default";
    ipp_attribute_t* attr = attrs ? ippFindAttribute(attrs.get(), default_name.c_str(), IPP_TAG_ZERO) : nullptr;
    if (attr == nullptr) return setting.default_value;
    char value[256];
    ippAttributeString(attr, value, sizeof value);
    return value;
}

}  // namespace

sorvane_job::PrintConfig job_config(pappl_job_t* job, const pappl_pr_options_t& options) {
    sorvane_job::PrintConfig config;
    config.dpi = job_model(job).dpi;
    if (options.media.size_width > 0 && options.media.size_length > 0)
        config.label = label_text_from_media(options.media.size_width, options.media.size_length);
    config.darkness = zpl_darkness(options.print_darkness, options.darkness_configured);
    config.speed = zpl_speed(options.print_speed);
    switch (options.media.tracking) {
        case PAPPL_MEDIA_TRACKING_CONTINUOUS:
        case PAPPL_MEDIA_TRACKING_WEB: config.media_sense = "continuous"; break;
        case PAPPL_MEDIA_TRACKING_MARK: config.media_sense = "mark"; break;
        default: config.media_sense = "gap"; break;
    }
    // The converter reads its words forgivingly: one it does not know is its default.
    config.threshold = read_threshold(vendor_value(job, options, threshold_setting));
    config.dither = vendor_value(job, options, dither_setting);
    config.fit = vendor_value(job, options, fit_setting);
    config.compression = vendor_value(job, options, compression_setting);
    return config;
}

// A job that cannot print says why in its message and in the log, and ends aborted.
bool fail(pappl_job_t* job, const std::string& message) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", message.c_str());
    papplJobSetMessage(job, "%s", message.c_str());
    return false;
}

namespace {

// Set from the signal handler once the server is told to stop by a signal; PAPPL keeps that
// to itself.
std::atomic<bool> stopping{false};
using SignalHandler = void (*)(int);
std::atomic<SignalHandler> pappl_handler{nullptr};

void note_stop(int signal) {
    stopping = true;
    if (const SignalHandler next = pappl_handler.load(); next != nullptr) next(signal);
}

// PAPPL writes to a network printer with a blocking write that it repeats until the printer
// has taken every byte, so a printer that stops reading holds its job, a cancel and the
// server's shutdown for good. While a job sends, a watcher looks every quarter second; once
// the job is cancelled or the server stops, it shuts the connection down, the write fails and
// the job ends. Only for socket:// devices, whose PAPPL 1.3 data starts with the socket.
class SendWatch {
public:
    SendWatch(pappl_job_t* job, pappl_device_t* device) {
        pappl_printer_t* printer = papplJobGetPrinter(job);
        const char* uri = papplPrinterGetDeviceURI(printer);
        void* data = papplDeviceGetData(device);
        if (uri == nullptr || std::strncmp(uri, "socket://", 9) != 0 || data == nullptr) return;
        entry_ = {job, papplPrinterGetSystem(printer), *static_cast<int*>(data)};
        Watcher& watcher = Watcher::instance();
        std::lock_guard lock(watcher.mutex);
        watcher.sending.push_back(&entry_);
        watcher.start();
    }
    ~SendWatch() {
        if (entry_.job == nullptr) return;
        // Once off the list the watcher cannot touch the socket, which PAPPL closes next.
        Watcher& watcher = Watcher::instance();
        std::lock_guard lock(watcher.mutex);
        std::erase(watcher.sending, &entry_);
    }
    SendWatch(const SendWatch&) = delete;
    SendWatch& operator=(const SendWatch&) = delete;

private:
    struct Entry {
        pappl_job_t* job = nullptr;
        pappl_system_t* system = nullptr;
        int fd = -1;
    };
    struct Watcher {
        std::mutex mutex;
        std::vector<Entry*> sending;
        bool running = false;

        static Watcher& instance() {
            static Watcher* watcher = new Watcher;  // lives past the last job, as its thread does
            return *watcher;
        }
        void start() {
            if (running) return;
            running = true;
            std::thread([this] {
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                    std::lock_guard lock(mutex);
                    for (Entry* entry : sending)
                        if (stopping || papplJobIsCanceled(entry->job) || papplSystemIsShutdown(entry->system))
                            ::shutdown(entry->fd, SHUT_RDWR);
                }
            }).detach();
        }
    };
    Entry entry_;
};

}  // namespace

bool watch_for_stop(pappl_system_t*, void*) {
    // PAPPL sets its own SIGTERM and SIGINT handlers as its loop starts; this runs in the loop.
    struct sigaction current {};
    if (::sigaction(SIGTERM, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN && current.sa_handler != note_stop) {
        pappl_handler = current.sa_handler;
        struct sigaction ours = current;
        ours.sa_handler = note_stop;
        ::sigaction(SIGTERM, &ours, nullptr);
        ::sigaction(SIGINT, &ours, nullptr);
    }
    return true;
}

// Sends one label (or a piece of a raw job) and pushes it out, so the printer starts on it
// while the next one is made.
bool send(pappl_job_t* job, pappl_device_t* device, std::string_view data) {
    const SendWatch watch(job, device);
    if (!data.empty() && papplDeviceWrite(device, data.data(), data.size()) < 0)
        return papplJobIsCanceled(job) ? false : fail(job, "Could not send the labels to the printer.");
    papplDeviceFlush(device);
    return true;
}

const char* job_file(pappl_job_t* job) {
    return papplJobIsCanceled(job) ? nullptr : papplJobGetFilename(job);
}

namespace {

// The 1-based first and last page of the job's page-ranges (PAPPL takes one range), or nothing
// for every page.
std::optional<std::pair<int, int>> page_range(pappl_job_t* job) {
    ipp_attribute_t* attr = papplJobGetAttribute(job, "page-ranges");
    if (attr == nullptr || ippGetCount(attr) < 1) return std::nullopt;
    int upper = 0;
    const int lower = ippGetRange(attr, 0, &upper);
    return std::pair{lower, upper};
}

// Counts the label documents that pass by in pieces: each ends with "^XZ", which the
// graphic data between (base64, hexadecimal or run-length letters) never holds.
class LabelCounter {
public:
    // The labels ended in `bytes`.
    int add(std::string_view bytes) {
        int ended = 0;
        for (const char c : bytes) {
            if (seen_ == 0 && c == '^') seen_ = 1;
            else if (seen_ == 1 && c == 'X') seen_ = 2;
            else if (seen_ == 2 && c == 'Z') ++ended, seen_ = 0;
            else seen_ = c == '^' ? 1 : 0;
        }
        return ended;
    }

private:
    int seen_ = 0;  // of "^XZ", up to the last byte
};

// Runs the job's document through the converter (see converter.hpp) and sends its labels to
// the printer as they come. A cancel ends the converter mid-page: the job thread looks at the
// job between pieces and at least every tenth of a second while it waits for one.
bool convert_and_send(pappl_job_t* job, pappl_device_t* device, DocumentKind kind) {
    if (!wait_for_printer(job)) return true;
    const char* file = job_file(job);
    if (file == nullptr) return true;
    const JobOptions options(papplJobCreatePrintOptions(job, kind == DocumentKind::Pdf ? 0 : 1, false));
    if (!options) return fail(job, "Out of memory.");
    const auto config = job_config(job, *options);
    const auto pages = kind == DocumentKind::Pdf ? page_range(job) : std::nullopt;
    const char* name = papplJobGetName(job);
    const auto args = converter_arguments(kind, converter_page_seconds.load(), papplJobGetID(job),
                                          name ? name : "", options->copies, converter_options(config, pages));

    const sorvane_core::UniqueFd document(::open(file, O_RDONLY | O_CLOEXEC));
    if (!document) return fail(job, std::string("Could not read the job: ") + std::strerror(errno));
    // The server's own program, whatever has been installed over it since it started.
    auto converter = sorvane_core::StreamingChild::start("/proc/self/exe", args, document.get());
    if (!converter) return fail(job, std::string("Could not start the converter: ") + std::strerror(converter.error()));

    const auto cancelled = [&] { return papplJobIsCanceled(job); };
    LabelCounter labels;
    for (;;) {
        const auto bytes = converter->read_some(cancelled);
        if (!bytes) return fail(job, std::string("Could not read the labels: ") + std::strerror(bytes.error()));
        if (bytes->empty()) break;
        if (!send(job, device, *bytes)) return false;
        if (const int ended = labels.add(*bytes); ended > 0) papplJobSetImpressionsCompleted(job, ended);
    }
    if (converter->was_cancelled()) {
        (void)converter->stop();
        return true;
    }
    const auto end = converter->wait(cancelled);
    if (converter->was_cancelled() || end.succeeded()) return true;
    std::string message = sorvane_core::StreamingChild::last_error_line(end.err);
    if (message.empty())
        message = end.signal != 0 ? "The converter was ended by signal " + std::to_string(end.signal) + "."
                                  : "The converter failed with status " + std::to_string(end.exit_status) + ".";
    return fail(job, message);
}

}  // namespace

// A PDF's labels, each sent as soon as its page is converted, and copies after the whole
// set, as the CUPS filter sends them.
bool print_pdf(pappl_job_t* job, pappl_device_t* device, void*) {
    return guarded(job, [&] { return convert_and_send(job, device, DocumentKind::Pdf); });
}

// A picture (PNG, JPEG, GIF or TIFF): the one label the desktop window and the browser print for it.
bool print_image(pappl_job_t* job, pappl_device_t* device, void*) {
    return guarded(job, [&] { return convert_and_send(job, device, DocumentKind::Picture); });
}

// ZPL from the client goes to the printer as it is, in pieces, once per copy.
bool print_raw(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
    return guarded(job, [&] {
        if (!wait_for_printer(job)) return true;
        const char* file = job_file(job);
        if (file == nullptr) return true;
        const int copies = std::max(options->copies, 1);
        for (int copy = 0; copy < copies; ++copy) {
            const sorvane_core::UniqueFd fd(::open(file, O_RDONLY | O_CLOEXEC));
            if (!fd) return fail(job, std::string("Could not read the job: ") + std::strerror(errno));
            std::array<char, 65536> buffer;
            for (;;) {
                if (papplJobIsCanceled(job)) return true;
                const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail(job, std::string("Could not read the job: ") + std::strerror(errno));
                if (n == 0) break;
                if (!send(job, device, std::string_view(buffer.data(), std::size_t(n)))) return false;
            }
        }
        return true;
    });
}

// A document sent as "application/octet-stream" that PAPPL does not know by its first bytes:
// ZPL, GIF or TIFF.
const char* detect_format(const unsigned char* header, std::size_t size, void*) {
    return sniff_document_format(std::string_view(reinterpret_cast<const char*>(header), size));
}

}  // namespace sorvane_printer_app
