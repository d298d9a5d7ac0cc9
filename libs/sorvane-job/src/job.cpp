#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "sorvane/job.hpp"
#include "sorvane/text.hpp"

namespace sorvane_job {

namespace {

using sorvane_zpl::ConvertOptions;
using sorvane_zpl::ZplResult;

PreparedPrintJob single_document(std::string zpl, std::string backend) {
    return PreparedPrintJob{std::move(zpl), std::move(backend), 1, 1};
}

bool is_pdf_path(const std::filesystem::path& path) {
    return sorvane_core::ascii_lower(path.extension().string()) == ".pdf";
}

// The pixel size to render a page at: the label's for every fit but Actual, which needs the
// page at its physical size.
JobResult<std::pair<std::uint32_t, std::uint32_t>> page_render_size(const sorvane_pdf::PdfDocument& pdf,
                                                                    std::uint64_t page, const ConvertOptions& options) {
    if (options.fit != sorvane_zpl::FitMode::Actual) return options.render_request_size();
    const auto points = pdf.page_size_points(page);
    if (!points) return std::unexpected(PrintJobError(PrintJobError::Pdf{points.error()}));
    auto size = options.actual_render_size(points->first, points->second, page + 1);
    if (!size) return std::unexpected(PrintJobError(PrintJobError::Zpl{size.error()}));
    return *size;
}

// An image's label document, its pixels covering `scale` dots each under FitMode::Actual.
// The picture is given up to the conversion, which frees it as soon as it can.
JobResult<PreparedPrintJob> image_job(sorvane_core::Image&& image, sorvane_zpl::SourceScale scale,
                                      const ConvertOptions& options) {
    auto zpl = sorvane_zpl::image_to_zpl(sorvane_zpl::prepare_label_image(std::move(image), options, scale), options);
    if (!zpl) return std::unexpected(PrintJobError(PrintJobError::Zpl{zpl.error()}));
    return single_document(std::move(*zpl), "image");
}

JobResult<LabelPreview> finish_preview(sorvane_core::Image&& source, sorvane_zpl::SourceScale scale,
                                       const ConvertOptions& options, LabelPreview preview) {
    const sorvane_core::Image label = sorvane_zpl::prepare_label_image(std::move(source), options, scale);
    auto png = sorvane_zpl::encode_png_gray(label);
    if (!png) return std::unexpected(PrintJobError(PrintJobError::Image{png.error()}));
    preview.png = std::move(*png);
    preview.width = label.width;
    preview.height = label.height;
    preview.dpi = options.dpi;
    return preview;
}

}  // namespace

JobResult<ConvertOptions> convert_options(const PrintConfig& config) {
    auto options = ConvertOptions::from_strings(config.label, config.dpi, config.threshold, config.fit, config.rotate,
                                                config.crop_content, sorvane_zpl::printer_darkness(config.darkness),
                                                sorvane_zpl::printer_speed(config.speed), config.compression,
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

// The second worker of a paired stream: its own reader of the file, page buffer and
// converter, and the label it made for the page after the one given last.
struct PagePartner {
    sorvane_pdf::PdfDocument pdf;
    sorvane_core::Image page;
    sorvane_zpl::LabelConverter converter;
    // The outcome for pages[at], once made.
    std::optional<JobResult<std::string_view>> made;
    std::size_t at = 0;
};

struct PdfLabelStream::Impl {
    Impl(std::filesystem::path file, sorvane_pdf::PdfDocument document, std::vector<std::uint64_t> selected,
         ConvertOptions convert)
        : path(std::move(file)), pdf(std::move(document)), pages(std::move(selected)), options(std::move(convert)) {}

    std::filesystem::path path;
    sorvane_pdf::PdfDocument pdf;
    std::vector<std::uint64_t> pages;
    ConvertOptions options;
    std::size_t next = 0;
    // Kept from page to page: the page being converted, the one rendered after it, and the
    // converter's buffers.
    sorvane_core::Image page;
    sorvane_core::Image ahead_page;
    // How rendering pages[next] into ahead_page went, when that was done during the last call.
    std::optional<JobResult<void>> ahead;
    sorvane_zpl::LabelConverter converter;
    // Set by overlap_pages.
    bool overlap = false;
    // Set by pair_pages.
    std::unique_ptr<PagePartner> partner;

    JobResult<void> render(std::size_t at, sorvane_core::Image& into) { return render_with(pdf, at, into); }

    JobResult<void> render_with(const sorvane_pdf::PdfDocument& reader, std::size_t at, sorvane_core::Image& into) {
        const auto size = page_render_size(reader, pages[at], options);
        if (!size) return std::unexpected(size.error());
        if (auto rendered = reader.render_page_into(pages[at], size->first, size->second, into); !rendered) {
            return std::unexpected(PrintJobError(PrintJobError::Pdf{rendered.error()}));
        }
        return {};
    }

    // pages[at]'s label, rendered with `reader` into `into` and converted by `by`: valid until
    // `by` converts again.
    JobResult<std::string_view> label_with(const sorvane_pdf::PdfDocument& reader, std::size_t at,
                                           sorvane_core::Image& into, sorvane_zpl::LabelConverter& by) {
        if (auto rendered = render_with(reader, at, into); !rendered) return std::unexpected(std::move(rendered.error()));
        auto document = by.convert(into, options);
        if (!document) return std::unexpected(PrintJobError(PrintJobError::Zpl{document.error()}));
        return *document;
    }

    // pages[at]'s label, made by the partner.
    void partner_makes(std::size_t at) {
        PagePartner& p = *partner;
        p.at = at;
        p.made.emplace(label_with(p.pdf, at, p.page, p.converter));
    }

    JobResult<std::string_view> next_paired();

    // Renders pages[next + 1] into ahead_page and keeps the outcome for the next call.
    void render_ahead() { ahead = render(next + 1, ahead_page); }
};

PdfLabelStream::PdfLabelStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfLabelStream::PdfLabelStream(PdfLabelStream&&) noexcept = default;
PdfLabelStream& PdfLabelStream::operator=(PdfLabelStream&&) noexcept = default;
PdfLabelStream::~PdfLabelStream() = default;

JobResult<PdfLabelStream> PdfLabelStream::open(const std::filesystem::path& path, const PageSelection& selection,
                                               const PrintConfig& config) {
    // Opened once for the whole job: reopening per page costs more the longer the file.
    auto pdf = sorvane_pdf::PdfDocument::open(path);
    if (!pdf) return std::unexpected(PrintJobError(PrintJobError::Pdf{pdf.error()}));
    auto pages = resolve_pages(selection, pdf->info().page_count);
    if (!pages) return std::unexpected(pages.error());
    if (pages->empty()) return std::unexpected(PrintJobError(PrintJobError::EmptyPageSelection{}));
    auto options = convert_options(config);
    if (!options) return std::unexpected(options.error());
    return PdfLabelStream(std::make_unique<Impl>(path, std::move(*pdf), std::move(*pages), *options));
}

// Rendering one page and compressing another share nothing, so the next page can be drawn
// while this one is converted.
void PdfLabelStream::overlap_pages(bool overlap) { impl_->overlap = overlap; }

void PdfLabelStream::pair_pages(bool pair) {
    if (!pair) {
        impl_->partner.reset();
        return;
    }
    auto reader = sorvane_pdf::PdfDocument::open(impl_->path);
    if (reader) impl_->partner.reset(new PagePartner{std::move(*reader), {}, {}, {}, 0});
}

std::uint64_t PdfLabelStream::page_count() const { return impl_->pdf.info().page_count; }
std::uint64_t PdfLabelStream::printed_pages() const { return impl_->pages.size(); }
bool PdfLabelStream::done() const { return impl_->next >= impl_->pages.size(); }

void PdfLabelStream::keep_pages(const std::function<bool(std::uint64_t index)>& keep) {
    std::erase_if(impl_->pages, [&](std::uint64_t index) { return !keep(index); });
}

// Two pages at once: this page on the calling thread, the one after it on the partner's. The
// partner's label is handed out by the next call, or its failure, in its turn.
JobResult<std::string_view> PdfLabelStream::Impl::next_paired() {
    if (partner->made && partner->at == next) {
        auto made = *std::exchange(partner->made, std::nullopt);
        if (made) ++next;
        return made;
    }
    partner->made.reset();
    std::exception_ptr failure;
    std::jthread partnering;
    if (next > 0 && next + 1 < pages.size()) {
        try {
            partnering = std::jthread([this, &failure, at = next + 1] {
                try {
                    partner_makes(at);
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had: one page after the other.
        }
    }
    std::optional<JobResult<std::string_view>> mine;
    try {
        mine.emplace(label_with(pdf, next, page, converter));
    } catch (...) {
        if (partnering.joinable()) partnering.join();
        partner->made.reset();
        throw;
    }
    if (partnering.joinable()) partnering.join();
    if (failure) {
        partner->made.reset();
        std::rethrow_exception(failure);
    }
    if (!*mine) {
        partner->made.reset();  // a later call starts again from this page
        return std::move(*mine);
    }
    ++next;
    return std::move(*mine);
}

JobResult<std::string_view> PdfLabelStream::next() {
    Impl& s = *impl_;
    if (s.partner) return s.next_paired();
    if (auto earlier = std::exchange(s.ahead, std::nullopt)) {
        if (!*earlier) return std::unexpected(std::move(earlier->error()));
        std::swap(s.page, s.ahead_page);
    } else if (auto rendered = s.render(s.next, s.page); !rendered) {
        return std::unexpected(rendered.error());
    }

    // The first label goes out as soon as it exists (the printer starts on it); from the
    // second on, the page after this one is rendered while this one is converted. A render
    // that fails waits for its turn: this page's label comes first, as it would have.
    std::optional<ZplResult<std::string_view>> document;
    if (s.overlap && s.next > 0 && s.next + 1 < s.pages.size()) {
        std::exception_ptr failure;
        std::jthread converting;
        try {
            converting = std::jthread([&] {
                try {
                    document.emplace(s.converter.convert(s.page, s.options));
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had (a tight process limit): one page after the other.
        }
        if (converting.joinable()) {
            s.render_ahead();
            converting.join();
            if (failure) {
                s.ahead.reset();
                std::rethrow_exception(failure);
            }
        }
    }
    if (!document) document.emplace(s.converter.convert(s.page, s.options));
    if (!*document) {
        s.ahead.reset();  // a later call starts again from this page
        return std::unexpected(PrintJobError(PrintJobError::Zpl{document->error()}));
    }
    ++s.next;
    return **document;
}

JobResult<PreparedPrintJob> prepare_pdf_print_job(const std::filesystem::path& path, const PageSelection& selection,
                                                  const PrintConfig& config, const PageProgress& progress) {
    auto stream = PdfLabelStream::open(path, selection, config);
    if (!stream) return std::unexpected(stream.error());
    PreparedPrintJob job{{}, sorvane_pdf::backend_name, stream->printed_pages(), stream->page_count()};
    for (std::uint64_t done = 0; !stream->done();) {
        const auto document = stream->next();
        if (!document) return std::unexpected(document.error());
        if (done > 0) job.zpl += '\n';
        job.zpl += *document;
        ++done;
        if (progress) progress(done, job.printed_pages);
    }
    return job;
}

JobResult<PreparedPrintJob> prepare_image_print_job(const std::filesystem::path& path, const PrintConfig& config) {
    auto decoded = sorvane_zpl::open_image_with_resolution(path);
    if (!decoded) return std::unexpected(PrintJobError(PrintJobError::Image{decoded.error()}));
    return prepare_decoded_image_print_job(std::move(*decoded), config);
}

JobResult<PreparedPrintJob> prepare_decoded_image_print_job(sorvane_zpl::DecodedImage&& decoded,
                                                            const PrintConfig& config) {
    const auto options = convert_options(config);
    if (!options) return std::unexpected(options.error());
    const auto scale = sorvane_zpl::source_scale(decoded.resolution, options->dpi);
    return image_job(std::move(decoded.image), scale, *options);
}

JobResult<PreparedPrintJob> prepare_dynamic_image_print_job(const sorvane_core::Image& image, const PrintConfig& config) {
    const auto options = convert_options(config);
    if (!options) return std::unexpected(options.error());
    // A decoded image carries no resolution: under Actual its pixels are the printer's dots.
    auto zpl = sorvane_zpl::image_to_zpl(sorvane_zpl::prepare_label_image(image, *options), *options);
    if (!zpl) return std::unexpected(PrintJobError(PrintJobError::Zpl{zpl.error()}));
    return single_document(std::move(*zpl), "image");
}

JobResult<LabelPreview> prepare_label_preview(const std::filesystem::path& path, std::uint64_t page_index,
                                              const PrintConfig& config) {
    const auto options = convert_options(config);
    if (!options) return std::unexpected(options.error());
    LabelPreview preview;
    sorvane_core::Image source;
    sorvane_zpl::SourceScale scale;
    if (is_pdf_path(path)) {
        const auto document = sorvane_pdf::PdfDocument::open(path);
        if (!document) return std::unexpected(PrintJobError(PrintJobError::Pdf{document.error()}));
        const std::uint64_t count = document->info().page_count;
        if (count == 0) return std::unexpected(PrintJobError(PrintJobError::EmptyPageSelection{}));
        preview.page_index = std::min(page_index, count - 1);
        const auto size = page_render_size(*document, preview.page_index, *options);
        if (!size) return std::unexpected(size.error());
        auto page = document->render_page(preview.page_index, size->first, size->second);
        if (!page) return std::unexpected(PrintJobError(PrintJobError::Pdf{page.error()}));
        source = std::move(*page);
        preview.backend = sorvane_pdf::backend_name;
        preview.page_count = count;
    } else {
        auto image = sorvane_zpl::open_image_with_resolution(path);
        if (!image) return std::unexpected(PrintJobError(PrintJobError::Image{image.error()}));
        source = std::move(image->image);
        scale = sorvane_zpl::source_scale(image->resolution, options->dpi);
        preview.backend = "image";
        preview.page_count = 1;
    }
    return finish_preview(std::move(source), scale, *options, std::move(preview));
}

JobResult<LabelPreview> prepare_image_preview(sorvane_zpl::DecodedImage&& decoded, const PrintConfig& config) {
    const auto options = convert_options(config);
    if (!options) return std::unexpected(options.error());
    LabelPreview preview;
    preview.backend = "image";
    preview.page_count = 1;
    const auto scale = sorvane_zpl::source_scale(decoded.resolution, options->dpi);
    return finish_preview(std::move(decoded.image), scale, *options, std::move(preview));
}

}  // namespace sorvane_job
