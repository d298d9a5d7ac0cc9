#include "printer_app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "label_media.hpp"
#include "printer_status.hpp"
#include "sorvane/files.hpp"
#include "sorvane/home.hpp"
#include "sorvane/image_codecs.hpp"
#include "sorvane/job.hpp"
#include "sorvane/zpl.hpp"

namespace sorvane_printer_app {

namespace {

// A picture bigger than this is no label; it is refused before it is read.
constexpr std::size_t max_image_file_bytes = std::size_t(256) << 20;

pappl_pr_driver_t driver_table[] = {
    {driver_models[0].name, driver_models[0].description, nullptr, nullptr},
    {driver_models[1].name, driver_models[1].description, nullptr, nullptr},
    {driver_models[2].name, driver_models[2].description, nullptr, nullptr},
};

// PAPPL keeps the media names' pointers for the printer's life, so each model's names live
// as long as the program.
struct ModelMedia {
    std::vector<std::string> names;
};
const ModelMedia& model_media(const DriverModel& model) {
    static const std::array<ModelMedia, driver_models.size()> media = [] {
        std::array<ModelMedia, driver_models.size()> all;
        for (std::size_t i = 0; i < driver_models.size(); ++i) {
            for (const auto label : sorvane_core::builtin_label_sizes) all[i].names.push_back(label_media_name(label));
            all[i].names.push_back(roll_min_name());
            all[i].names.push_back(roll_max_name(driver_models[i].dpi));
        }
        return all;
    }();
    for (std::size_t i = 0; i < driver_models.size(); ++i)
        if (driver_models[i].dpi == model.dpi) return media[i];
    return media[0];
}

// The job's print options, given back to PAPPL however the job ends.
struct OptionsDeleter {
    void operator()(pappl_pr_options_t* options) const { papplJobDeletePrintOptions(options); }
};
using JobOptions = std::unique_ptr<pappl_pr_options_t, OptionsDeleter>;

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

// The job's choices in the converter's terms: the label is the media the job asked for (or
// the printer's loaded one), at the driver's resolution.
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

// Runs a job callback so that no C++ exception reaches PAPPL's C code.
template <class Body>
bool guarded(pappl_job_t* job, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(job, "Out of memory.");
    } catch (const std::exception& e) {
        return fail(job, e.what());
    } catch (...) {
        return fail(job, "The job failed.");
    }
}

// The job's document, or null once the job has none to print. PAPPL picks a pending job and
// starts its thread before it marks the job processing; a Cancel-Job in between cancels it as
// pending, removing its file, and the thread still calls the format's callback.
const char* job_file(pappl_job_t* job) {
    return papplJobIsCanceled(job) ? nullptr : papplJobGetFilename(job);
}

// The 1-based first and last page of the job's page-ranges (PAPPL takes one range), or nothing
// for every page.
std::optional<std::pair<int, int>> page_range(pappl_job_t* job) {
    ipp_attribute_t* attr = papplJobGetAttribute(job, "page-ranges");
    if (attr == nullptr || ippGetCount(attr) < 1) return std::nullopt;
    int upper = 0;
    const int lower = ippGetRange(attr, 0, &upper);
    return std::pair{lower, upper};
}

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

// A raster job's state between PAPPL's calls: the choices and the page being filled.
struct RasterJob {
    sorvane_job::PrintConfig config;
    sorvane_core::Image page;
    unsigned bits = 8;
    bool ink_is_one = false;  // device black: set bits and high values are black
    std::uint32_t xdpi = 203;
    std::uint32_t ydpi = 203;
};

RasterJob* raster_job(pappl_job_t* job) { return static_cast<RasterJob*>(papplJobGetData(job)); }

bool raster_start_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*) {
    return guarded(job, [&] {
        // A job cancelled while it waits still ends its pages, which send nothing.
        (void)wait_for_printer(job);
        auto state = std::make_unique<RasterJob>();
        state->config = job_config(job, *options);
        papplJobSetData(job, state.release());
        return true;
    });
}

bool raster_start_page(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned) {
    return guarded(job, [&] {
        RasterJob* state = raster_job(job);
        if (state == nullptr) return false;
        const auto& header = options->header;
        if (std::uint64_t(header.cupsWidth) * header.cupsHeight > sorvane_zpl::max_label_dots_total)
            return fail(job, "The page is larger than any label.");
        state->page = sorvane_core::Image(header.cupsWidth, header.cupsHeight, sorvane_core::PixelFormat::Gray8, 255);
        state->bits = header.cupsBitsPerPixel;
        state->ink_is_one = header.cupsColorSpace == CUPS_CSPACE_K;
        state->xdpi = header.HWResolution[0];
        state->ydpi = header.HWResolution[1];
        papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Label of %ux%u dots, %u bits, color space %d.", header.cupsWidth,
                    header.cupsHeight, header.cupsBitsPerPixel, int(header.cupsColorSpace));
        return true;
    });
}

bool raster_write_line(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned y, const unsigned char* line) {
    RasterJob* state = raster_job(job);
    if (state == nullptr || y >= state->page.height) return true;
    std::uint8_t* row = state->page.row(y);
    const std::uint32_t width = state->page.width;
    if (state->bits == 1) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool set = (line[x / 8] & (0x80 >> (x % 8))) != 0;
            row[x] = set == state->ink_is_one ? 0 : 255;
        }
    } else {
        for (std::uint32_t x = 0; x < width; ++x) row[x] = state->ink_is_one ? std::uint8_t(255 - line[x]) : line[x];
    }
    return true;
}

// The page is the label already, at the printer's resolution and laid out by the client: it
// is encoded as it stands, its grey levels cut at the threshold (PAPPL has dithered a page it
// turned into one bit a dot), and neither turned, scaled nor centred as a document is.
bool raster_end_page(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device, unsigned) {
    return guarded(job, [&] {
        RasterJob* state = raster_job(job);
        if (state == nullptr) return false;
        if (papplJobIsCanceled(job)) return true;
        auto config = state->config;
        config.label = label_text_from_dots(state->page.width, state->page.height, state->xdpi, state->ydpi);
        const auto convert = sorvane_job::convert_options(config);
        if (!convert) return fail(job, convert.error().message());
        for (auto& dot : state->page.pixels) dot = dot < convert->threshold ? 0 : 255;
        const auto label = sorvane_zpl::image_to_zpl(state->page, *convert);
        if (!label) return fail(job, label.error().message());
        return send(job, device, *label);
    });
}

bool raster_end_job(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*) {
    delete raster_job(job);
    papplJobSetData(job, nullptr);
    return true;
}

// ZPL sent as "application/octet-stream" starts with a command: a caret or tilde and a letter.
const char* detect_zpl(const unsigned char* header, std::size_t size, void*) {
    if (size >= 2 && (header[0] == '^' || header[0] == '~') && std::isupper(header[1])) return zpl_mime_type;
    return nullptr;
}

std::optional<pappl_loglevel_t> log_level(std::string_view name) {
    if (name == "fatal") return PAPPL_LOGLEVEL_FATAL;
    if (name == "error") return PAPPL_LOGLEVEL_ERROR;
    if (name == "warn") return PAPPL_LOGLEVEL_WARN;
    if (name == "info") return PAPPL_LOGLEVEL_INFO;
    if (name == "debug") return PAPPL_LOGLEVEL_DEBUG;
    return std::nullopt;
}

// PAPPL's server options that make sense for a label printer on this machine. TLS is off
// unless asked for: the server listens on the loopback, where it protects nothing.
std::optional<pappl_soptions_t> server_options(std::string_view text) {
    unsigned options = PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_NO_TLS;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto word = text.substr(0, comma);
        if (word == "none") options = PAPPL_SOPTIONS_NO_TLS;
        else if (word == "web-log") options |= PAPPL_SOPTIONS_WEB_LOG;
        else if (word == "web-security") options |= PAPPL_SOPTIONS_WEB_SECURITY;
        else if (word == "no-web-interface") options &= ~unsigned(PAPPL_SOPTIONS_WEB_INTERFACE);
        else if (word == "no-multi-queue") options &= ~unsigned(PAPPL_SOPTIONS_MULTI_QUEUE);
        else if (word == "tls") options = (options & ~unsigned(PAPPL_SOPTIONS_NO_TLS)) | PAPPL_SOPTIONS_WEB_TLS;
        else if (!word.empty()) return std::nullopt;
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return pappl_soptions_t(options);
}

// A name that means every address of the machine.
bool is_wildcard(std::string_view host) { return host == "*" || host == "0.0.0.0" || host == "::" || host == "[::]"; }

// Where jobs wait, as PAPPL's own servers keep them: the system spool folder for root, the
// user's configuration folder otherwise.
std::string default_spool_directory() {
    if (::getuid() == 0) return std::string("/var/spool/") + app_name;
    if (const auto home = sorvane_core::home_if_set()) return (*home / ".config" / (std::string(app_name) + ".d")).string();
    return std::string(papplGetTempDir()) + "/" + app_name + std::to_string(::getuid()) + ".d";
}

// The main loop says only that the system could not be made; this says why.
pappl_system_t* complain(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", app_name, message.c_str());
    return nullptr;
}

bool save_state(pappl_system_t* system, void* file) {
    return papplSystemSaveState(system, static_cast<const char*>(file));
}

}  // namespace

int driver_count() { return int(std::size(driver_table)); }
pappl_pr_driver_t* drivers() { return driver_table; }

bool driver_callback(pappl_system_t*, const char* driver_name, const char*, const char*, pappl_pr_driver_data_t* data,
                     ipp_t** attrs, void*) {
    const DriverModel& model = driver_model(driver_name ? driver_name : "");
    if (driver_name == nullptr || std::string_view(driver_name) != model.name) return false;

    std::snprintf(data->make_and_model, sizeof data->make_and_model, "%s", model.description);
    data->format = zpl_mime_type;
    data->printfile_cb = print_raw;
    data->rstartjob_cb = raster_start_job;
    data->rstartpage_cb = raster_start_page;
    data->rwriteline_cb = raster_write_line;
    data->rendpage_cb = raster_end_page;
    data->rendjob_cb = raster_end_job;

    data->kind = PAPPL_KIND_LABEL | PAPPL_KIND_ROLL;
    data->ppm = 60;
    data->color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_MONOCHROME | PAPPL_COLOR_MODE_BI_LEVEL;
    data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
    data->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_BLACK_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    data->quality_default = IPP_QUALITY_NORMAL;
    data->sides_supported = PAPPL_SIDES_ONE_SIDED;
    data->sides_default = PAPPL_SIDES_ONE_SIDED;
    data->orient_default = IPP_ORIENT_NONE;

    data->num_resolution = 1;
    data->x_resolution[0] = data->y_resolution[0] = int(model.dpi);
    data->x_default = data->y_default = int(model.dpi);

    // Labels leave the printer printed side down, the first page first.
    data->input_face_up = true;
    data->output_face_up = false;
    data->num_bin = 1;
    data->bin[0] = "face-down";
    data->bin_default = 0;

    data->left_right = label_margin;
    data->bottom_top = label_margin;
    const auto& media = model_media(model);
    data->num_media = int(media.names.size());
    for (std::size_t i = 0; i < media.names.size(); ++i) data->media[i] = media.names[i].c_str();

    data->num_source = 1;
    data->source[0] = "main-roll";
    data->num_type = 1;
    data->type[0] = "labels";
    data->tracking_supported = PAPPL_MEDIA_TRACKING_GAP | PAPPL_MEDIA_TRACKING_CONTINUOUS | PAPPL_MEDIA_TRACKING_MARK;

    // 4x6, the size every other road starts with, is loaded.
    pappl_media_col_t& ready = data->media_ready[0];
    std::snprintf(ready.size_name, sizeof ready.size_name, "%s", media.names[0].c_str());
    std::snprintf(ready.source, sizeof ready.source, "%s", data->source[0]);
    std::snprintf(ready.type, sizeof ready.type, "%s", data->type[0]);
    ready.size_width = 4 * 2540;
    ready.size_length = 6 * 2540;
    ready.left_margin = ready.right_margin = label_margin;
    ready.bottom_margin = ready.top_margin = label_margin;
    ready.tracking = PAPPL_MEDIA_TRACKING_GAP;
    data->media_default = ready;

    // ZPL's darkness has 31 steps (0-30); the middle one is the default, as on every road.
    data->darkness_supported = 31;
    data->darkness_configured = 50;
    data->darkness_default = 0;
    // Two to six inches a second, four by default.
    data->speed_supported[0] = 2 * 2540;
    data->speed_supported[1] = 6 * 2540;
    data->speed_default = 4 * 2540;

    // This system's own settings, which the printer's web page and clients offer.
    *attrs = ippNew();
    data->num_vendor = int(vendor_settings.size());
    for (std::size_t i = 0; i < vendor_settings.size(); ++i) {
        const VendorSetting& setting = *vendor_settings[i];
        data->vendor[i] = setting.name;
        const std::string supported = std::string(setting.name) + "-supported";
        const std::string default_name = std::string(setting.name) + "-default";
        if (setting.choice_count == 0) {
            ippAddRange(*attrs, IPP_TAG_PRINTER, supported.c_str(), 0, 255);
            ippAddInteger(*attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, default_name.c_str(),
                          read_threshold(setting.default_value));
        } else {
            std::vector<const char*> choices;
            for (std::size_t c = 0; c < setting.choice_count; ++c) choices.push_back(setting.choices[c].data());
            ippAddStrings(*attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), supported.c_str(), int(choices.size()),
                          nullptr, choices.data());
            ippAddString(*attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), default_name.c_str(), nullptr,
                         setting.default_value);
        }
    }
    return true;
}

bool runs_server(int argc, char** argv) {
    // PAPPL's options that take the next argument as their value.
    constexpr std::string_view with_value = "dhjmnotuv";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.size() == 2 && arg[0] == '-' && with_value.find(arg[1]) != std::string_view::npos) {
            ++i;
        } else if (!arg.starts_with("-")) {
            if (arg == "server") return true;
        }
    }
    return false;
}

pappl_system_t* system_callback(int num_options, cups_option_t* options, void* data) {
    const bool serving = data != nullptr && static_cast<const SystemUse*>(data)->serving;
    const auto option = [&](const char* name) -> const char* {
        return cupsGetOption(name, num_options, options);
    };

    pappl_loglevel_t level = PAPPL_LOGLEVEL_WARN;
    if (const char* value = option("log-level")) {
        const auto parsed = log_level(value);
        if (!parsed) return complain(std::string("Bad log-level value '") + value + "'.");
        level = *parsed;
    }
    const auto soptions = server_options(option("server-options") ? option("server-options") : "");
    if (!soptions) return complain(std::string("Bad server-options value '") + option("server-options") + "'.");

    int port = 0;
    if (const char* value = option("server-port")) {
        char* end = nullptr;
        errno = 0;
        const long parsed = std::strtol(value, &end, 10);
        if (end == value || *end != '\0' || errno == ERANGE || parsed < 0 || parsed > 65535)
            return complain(std::string("Bad server-port value '") + value + "'.");
        port = int(parsed);
    }

    // Only this machine's own clients reach the printers unless a name says otherwise, and
    // never every network at once.
    const char* listen = option("listen-hostname") ? option("listen-hostname") : "localhost";
    if (is_wildcard(listen))
        return complain(std::string("listen-hostname ") + listen +
                        " would open the printers to every network; name the address to listen on.");

    // A second local socket, for a server whose own user may not write where the sub-commands
    // look for it (the service: /run is root's). The path is taken as it stands, so it must
    // be absolute.
    const char* listen_socket = option("listen-socket");
    if (listen_socket && listen_socket[0] != '/')
        return complain(std::string("Bad listen-socket value '") + listen_socket + "' (an absolute path).");

    auto status_interval = default_status_interval;
    if (const char* value = option("status-interval")) {
        char* end = nullptr;
        errno = 0;
        const long parsed = std::strtol(value, &end, 10);
        if (end == value || *end != '\0' || errno == ERANGE || parsed < 1 || parsed > 3600)
            return complain(std::string("Bad status-interval value '") + value + "' (seconds, 1 to 3600).");
        status_interval = std::chrono::seconds(parsed);
    }

    const std::string spool = option("spool-directory") ? option("spool-directory") : default_spool_directory();
    std::error_code ec;
    std::filesystem::create_directories(spool, ec);
    if (ec) return complain("Could not make the spool folder " + spool + ": " + ec.message());

    pappl_system_t* system = papplSystemCreate(*soptions, option("system-name") ? option("system-name") : app_name, port,
                                               "_print,_universal", spool.c_str(),
                                               option("log-file") ? option("log-file") : "-", PAPPL_LOGLEVEL_FATAL,
                                               option("auth-service"), /*tls_only=*/false);
    if (system == nullptr) return nullptr;
    // PAPPL 1.3 turns its log over when the file behind it passes a size (1 MiB unless set):
    // standard error cannot be renamed, so it reopens it, finds it as full, and turns it over
    // again under the log lock it already holds, stopping the whole server for good. A log
    // on standard error (a file it was redirected to included) grows instead, for the journal
    // or logrotate's copytruncate to keep in bounds. The system's creation writes a line, so
    // it is made logging nothing short of fatal, and given its level after.
    if (!option("log-file") || std::string_view(option("log-file")) == "-") papplSystemSetMaxLogSize(system, 0);
    papplSystemSetLogLevel(system, level);

    if (const char* group = option("admin-group")) papplSystemSetAdminGroup(system, group);
    if (const char* host = option("server-hostname")) papplSystemSetHostName(system, host);
    if (serving && !option("private-server") && !papplSystemAddListeners(system, listen)) {
        complain(std::string("Could not listen on ") + listen + ".");
        papplSystemDelete(system);
        return nullptr;
    }
    if (serving && listen_socket && !papplSystemAddListeners(system, listen_socket)) {
        complain(std::string("Could not listen on ") + listen_socket + ".");
        papplSystemDelete(system);
        return nullptr;
    }
    if (serving && !start_status_polling(system, status_interval)) {
        complain("Could not start asking the printers for their state.");
        papplSystemDelete(system);
        return nullptr;
    }

    papplSystemSetMIMECallback(system, detect_zpl, nullptr);
    papplSystemAddMIMEFilter(system, "application/pdf", zpl_mime_type, print_pdf, nullptr);
    papplSystemAddMIMEFilter(system, "image/png", zpl_mime_type, print_image, nullptr);
    papplSystemAddMIMEFilter(system, "image/jpeg", zpl_mime_type, print_image, nullptr);

    // The drivers come before the state, whose printers are dropped when their driver is
    // not known yet.
    papplSystemSetPrinterDrivers(system, driver_count(), drivers(), /*autoadd_cb=*/nullptr, /*create_cb=*/nullptr,
                                 driver_callback, /*data=*/nullptr);
    // A state file of the caller's own; without one the main loop keeps it where PAPPL's
    // servers do (XDG_CONFIG_HOME, ~/.config, or /var/lib for root).
    if (const char* state = option("state"); state && serving) {
        static std::string state_file;
        state_file = state;
        papplSystemLoadState(system, state_file.c_str());
        papplSystemSetSaveCallback(system, save_state, state_file.data());
    }
    return system;
}

}  // namespace sorvane_printer_app
