#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "documents.hpp"
#include "label_media.hpp"
#include "printer_app.hpp"
#include "printer_status.hpp"
#include "sorvane/zpl.hpp"

namespace sorvane_printer_app {

namespace {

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

    // The printer's state is asked in the background (printer_status.hpp), never inside a
    // request: PAPPL's call finds it there.
    data->status_cb = [](pappl_printer_t*) { return true; };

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

}  // namespace sorvane_printer_app
