#include <algorithm>

#include "sorvane/job.hpp"
#include "sorvane/text.hpp"

namespace sorvane_job {

namespace {

using sorvane_zpl::ConvertOptions;

PreparedPrintJob single_document(std::string zpl, std::string backend) {
    return PreparedPrintJob{std::move(zpl), std::move(backend), 1, 1};
}

bool is_pdf_path(const std::filesystem::path& path) {
    return sorvane_core::ascii_lower(path.extension().string()) == ".pdf";
}

}  // namespace

JobResult<ConvertOptions> convert_options(const PrintConfig& config) {
    const std::uint32_t dpi = (config.dpi == 300 || config.dpi == 600) ? config.dpi : 203;
    const std::uint8_t darkness = std::min<std::uint8_t>(config.darkness, 30);
    const std::uint8_t speed = std::clamp<std::uint8_t>(config.speed, 2, 6);
    auto options = ConvertOptions::from_strings(config.label, dpi, config.threshold, config.fit, config.rotate,
                                                config.crop_content, darkness, speed, config.compression,
                                                config.dither, config.media_sense);
    if (!options) return std::unexpected(PrintJobError(PrintJobError::Zpl{options.error()}));
    return *options;
}

JobResult<std::vector<std::uint64_t>> resolve_pages(const PageSelection& selection, std::uint64_t page_count) {
    if (std::holds_alternative<PageSelection::All>(selection.value)) {
        std::vector<std::uint64_t> all(page_count);
        for (std::uint64_t i = 0; i < page_count; ++i) all[i] = i;
        return all;
    }
    // A single page goes through the same grammar, so it fails with the same messages.
    const std::string text = std::holds_alternative<PageSelection::Current>(selection.value)
                                 ? std::to_string(std::get<PageSelection::Current>(selection.value).page)
                                 : std::get<PageSelection::Range>(selection.value).text;
    auto pages = sorvane_core::parse_page_ranges(text, page_count);
    if (!pages) return std::unexpected(PrintJobError(PrintJobError::Core{pages.error()}));
    return std::move(*pages);
}

JobResult<PreparedPrintJob> prepare_pdf_print_job(const std::filesystem::path& path, const PageSelection& selection,
                                                  const PrintConfig& config, const PageProgress& progress) {
    // Opened once for the whole job: reopening per page costs more the longer the file.
    const auto pdf = sorvane_pdf_macos::PdfDocument::open(path);
    if (!pdf) return std::unexpected(PrintJobError(PrintJobError::Pdf{pdf.error()}));
    const auto& info = pdf->info();
    const auto pages = resolve_pages(selection, info.page_count);
    if (!pages) return std::unexpected(pages.error());
    if (pages->empty()) return std::unexpected(PrintJobError(PrintJobError::EmptyPageSelection{}));
    const auto options = convert_options(config);
    if (!options) return std::unexpected(options.error());
    const auto [width, height] = options->render_request_size();

    PreparedPrintJob job{{}, sorvane_pdf_macos::backend_name, pages->size(), info.page_count};
    for (std::size_t i = 0; i < pages->size(); ++i) {
        // One page at a time: its raster and bitmap are gone before the next is rendered.
        std::string document;
        {
            const auto page = pdf->render_page((*pages)[i], width, height);
            if (!page) return std::unexpected(PrintJobError(PrintJobError::Pdf{page.error()}));
            const sorvane_core::Image label = sorvane_zpl::prepare_label_image(*page, *options);
            auto zpl = sorvane_zpl::image_to_zpl(label, *options);
            if (!zpl) return std::unexpected(PrintJobError(PrintJobError::Zpl{zpl.error()}));
            document = std::move(*zpl);
        }
        if (i > 0) job.zpl += '\n';
        job.zpl += document;
        if (progress) progress(i + 1, pages->size());
    }
    return job;
}

JobResult<PreparedPrintJob> prepare_image_print_job(const std::filesystem::path& path, const PrintConfig& config) {
    const auto image = sorvane_zpl::open_image(path);
    if (!image) return std::unexpected(PrintJobError(PrintJobError::Image{image.error()}));
    return prepare_dynamic_image_print_job(*image, config);
}

JobResult<PreparedPrintJob> prepare_dynamic_image_print_job(const sorvane_core::Image& image, const PrintConfig& config) {
    const auto options = convert_options(config);
    if (!options) return std::unexpected(options.error());
    auto zpl = sorvane_zpl::image_to_zpl(sorvane_zpl::prepare_label_image(image, *options), *options);
    if (!zpl) return std::unexpected(PrintJobError(PrintJobError::Zpl{zpl.error()}));
    return single_document(std::move(*zpl), "image");
}

JobResult<LabelPreview> prepare_label_preview(const std::filesystem::path& path, std::uint64_t page_index,
                                              const PrintConfig& config) {
    const auto options = convert_options(config);
    if (!options) return std::unexpected(options.error());
    const auto [width, height] = options->render_request_size();

    LabelPreview preview;
    sorvane_core::Image source;
    if (is_pdf_path(path)) {
        const auto document = sorvane_pdf_macos::PdfDocument::open(path);
        if (!document) return std::unexpected(PrintJobError(PrintJobError::Pdf{document.error()}));
        const std::uint64_t count = document->info().page_count;
        if (count == 0) return std::unexpected(PrintJobError(PrintJobError::EmptyPageSelection{}));
        preview.page_index = std::min(page_index, count - 1);
        auto page = document->render_page(preview.page_index, width, height);
        if (!page) return std::unexpected(PrintJobError(PrintJobError::Pdf{page.error()}));
        source = std::move(*page);
        preview.backend = sorvane_pdf_macos::backend_name;
        preview.page_count = count;
    } else {
        auto image = sorvane_zpl::open_image(path);
        if (!image) return std::unexpected(PrintJobError(PrintJobError::Image{image.error()}));
        source = std::move(*image);
        preview.backend = "image";
        preview.page_count = 1;
    }
    const sorvane_core::Image label = sorvane_zpl::prepare_label_image(source, *options);
    auto png = sorvane_zpl::encode_png_gray(label);
    if (!png) return std::unexpected(PrintJobError(PrintJobError::Image{png.error()}));
    preview.png = std::move(*png);
    preview.width = label.width;
    preview.height = label.height;
    return preview;
}

}  // namespace sorvane_job
