#include "documents.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "label_media.hpp"
#include "printer_app.hpp"
#include "printer_status.hpp"
#include "sorvane/files.hpp"
#include "sorvane/image_codecs.hpp"
#include "sorvane/zpl.hpp"

namespace sorvane_printer_app {

namespace {

// A picture bigger than this is no label; it is refused before it is read.
constexpr std::size_t max_image_file_bytes = std::size_t(256) << 20;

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

// Sends one label (or a piece of a raw job) and pushes it out, so the printer starts on it
// while the next one is made.
bool send(pappl_job_t* job, pappl_device_t* device, std::string_view data) {
    if (!data.empty() && papplDeviceWrite(device, data.data(), data.size()) < 0)
        return fail(job, "Could not send the labels to the printer.");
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

}  // namespace

// A PDF's labels, each sent as soon as its page is converted, and copies after the whole
// set, as the CUPS filter sends them. A cancelled job stops before its next label.
bool print_pdf(pappl_job_t* job, pappl_device_t* device, void*) {
    return guarded(job, [&] {
        if (!wait_for_printer(job)) return true;
        const char* file = job_file(job);
        if (file == nullptr) return true;
        const JobOptions options(papplJobCreatePrintOptions(job, 0, false));
        if (!options) return fail(job, "Out of memory.");
        const auto config = job_config(job, *options);
        auto labels = sorvane_job::PdfLabelStream::open(file, {sorvane_job::PageSelection::All{}},
                                                        config);
        if (!labels) return fail(job, labels.error().message());
        if (const auto range = page_range(job)) {
            labels->keep_pages([&](std::uint64_t index) {
                return index + 1 >= std::uint64_t(range->first) && index + 1 <= std::uint64_t(range->second);
            });
            if (labels->printed_pages() == 0)
                return fail(job, "Page range " + std::to_string(range->first) + "-" + std::to_string(range->second) +
                                     " selects no page of this " + std::to_string(labels->page_count()) +
                                     "-page PDF.");
        }
        // With a second core, two pages are made at once: the server has no memory cap of its
        // own that the second reader and page could break, and the client's side of the job
        // (CUPS' filters) is done by the time the document reaches us.
        labels->pair_pages(std::thread::hardware_concurrency() > 1);
        const int copies = std::max(options->copies, 1);
        papplJobSetImpressions(job, int(labels->printed_pages()) * copies);
        // Only a job with copies keeps its labels, to send them again after the first set.
        std::string payload;
        while (!labels->done()) {
            if (papplJobIsCanceled(job)) return true;
            const auto label = labels->next();
            if (!label) return fail(job, label.error().message());
            if (!send(job, device, *label)) return false;
            if (copies > 1) payload += *label;
            papplJobSetImpressionsCompleted(job, 1);
        }
        for (int copy = 1; copy < copies; ++copy) {
            if (papplJobIsCanceled(job)) return true;
            if (!send(job, device, payload)) return false;
            papplJobSetImpressionsCompleted(job, int(labels->printed_pages()));
        }
        return true;
    });
}

// A PNG or JPEG: the one label the desktop window and the browser print for a picture.
bool print_image(pappl_job_t* job, pappl_device_t* device, void*) {
    return guarded(job, [&] {
        if (!wait_for_printer(job)) return true;
        const char* file = job_file(job);
        if (file == nullptr) return true;
        const JobOptions options(papplJobCreatePrintOptions(job, 1, false));
        if (!options) return fail(job, "Out of memory.");
        const auto config = job_config(job, *options);
        const auto bytes = sorvane_core::read_file(file, max_image_file_bytes);
        if (!bytes) return fail(job, "Could not read the picture: " + sorvane_core::read_error_text(bytes.error()));
        const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        const auto format = sorvane_zpl::detect_image_format(data);
        if (!format) return fail(job, "The document is not a picture this printer reads.");
        auto decoded = sorvane_zpl::decode_image_with_resolution(data, *format);
        if (!decoded) return fail(job, decoded.error().message());
        const auto prepared = sorvane_job::prepare_decoded_image_print_job(std::move(*decoded), config);
        if (!prepared) return fail(job, prepared.error().message());
        const int copies = std::max(options->copies, 1);
        papplJobSetImpressions(job, copies);
        for (int copy = 0; copy < copies; ++copy) {
            if (papplJobIsCanceled(job)) return true;
            if (!send(job, device, prepared->zpl)) return false;
            papplJobSetImpressionsCompleted(job, 1);
        }
        return true;
    });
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

// ZPL sent as "application/octet-stream" starts with a command: a caret or tilde and a letter.
const char* detect_zpl(const unsigned char* header, std::size_t size, void*) {
    if (size >= 2 && (header[0] == '^' || header[0] == '~') && std::isupper(header[1])) return zpl_mime_type;
    return nullptr;
}

}  // namespace sorvane_printer_app
