// Poppler stands in for PDFKit on Linux; the messages and the backend name stay the same.

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "paths.hpp"
#include "sorvane/pdf.hpp"

namespace sorvane_pdf_macos {

namespace {

// Poppler reports damaged files on stderr by default; the filter must keep stderr for its
// one "ERROR:" line, and failures reach callers as values anyway.
void ignore_poppler_message(const std::string&, void*) {}

std::uint64_t page_count_of(const poppler::document& doc) { return static_cast<std::uint64_t>(std::max(doc.pages(), 0)); }

}  // namespace

struct PdfDocument::Impl {
    sorvane_core::PdfDocumentInfo info;
    std::unique_ptr<poppler::document> document;
};

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

const sorvane_core::PdfDocumentInfo& PdfDocument::info() const { return impl_->info; }

PdfResult<PdfDocument> PdfDocument::open(const std::filesystem::path& path) {
    static const bool silenced = [] {
        poppler::set_debug_error_function(ignore_poppler_message, nullptr);
        return true;
    }();
    (void)silenced;
    auto resolved = resolve_document_path(path);
    if (!resolved) return std::unexpected(resolved.error());
    std::unique_ptr<poppler::document> doc;
    try {
        doc.reset(poppler::document::load_from_file(*resolved));
    } catch (const std::exception&) {
        doc.reset();
    }
    // A locked (encrypted) document cannot be rendered, so it counts as not opened.
    if (!doc || doc->is_locked()) return std::unexpected(PdfMacOsError(PdfMacOsError::OpenFailed{*resolved}));
    auto impl = std::make_unique<Impl>();
    impl->info = sorvane_core::PdfDocumentInfo{std::move(*resolved), backend_name, page_count_of(*doc)};
    impl->document = std::move(doc);
    return PdfDocument(std::move(impl));
}

PdfResult<sorvane_core::Image> PdfDocument::render_page(std::uint64_t page_index, std::uint32_t width,
                                                       std::uint32_t height) const {
    const std::uint64_t count = impl_->info.page_count;
    if (page_index >= count) return std::unexpected(PdfMacOsError(PdfMacOsError::PageOutOfRange{page_index + 1, count}));

    const std::unique_ptr<poppler::page> page(impl_->document->create_page(static_cast<int>(page_index)));
    if (!page || width == 0 || height == 0) return std::unexpected(PdfMacOsError(PdfMacOsError::PreviewUnavailable{page_index + 1}));

    // Poppler renders the crop box (the media box unless the file says otherwise) turned by
    // the page's own /Rotate, so a quarter-turned page swaps its sides.
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    double page_w = box.width();
    double page_h = box.height();
    const auto orientation = page->orientation();
    if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) std::swap(page_w, page_h);
    if (!(page_w > 0) || !(page_h > 0)) return std::unexpected(PdfMacOsError(PdfMacOsError::PreviewUnavailable{page_index + 1}));

    const double scale = std::min(width / page_w, height / page_h);  // pixels per point
    const auto out_w = static_cast<int>(std::clamp<double>(std::round(page_w * scale), 1, width));
    const auto out_h = static_cast<int>(std::clamp<double>(std::round(page_h * scale), 1, height));
    const double dpi = scale * 72.0;

    try {
        poppler::page_renderer renderer;
        renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
        renderer.set_image_format(poppler::image::format_gray8);
        renderer.set_paper_color(0xffffffff);
        const poppler::image raster = renderer.render_page(page.get(), dpi, dpi, 0, 0, out_w, out_h);
        if (!raster.is_valid()) return std::unexpected(PdfMacOsError(PdfMacOsError::PreviewUnavailable{page_index + 1}));
        if (raster.format() != poppler::image::format_gray8 || raster.width() < out_w || raster.height() < out_h) {
            return std::unexpected(PdfMacOsError(PdfMacOsError::PreviewDataUnavailable{}));
        }
        sorvane_core::Image out(static_cast<std::uint32_t>(out_w), static_cast<std::uint32_t>(out_h),
                               sorvane_core::PixelFormat::Gray8);
        const char* data = raster.const_data();
        for (int y = 0; y < out_h; ++y) {
            std::memcpy(out.row(static_cast<std::uint32_t>(y)), data + std::size_t(y) * raster.bytes_per_row(),
                        static_cast<std::size_t>(out_w));
        }
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(PdfMacOsError(PdfMacOsError::PreviewUnavailable{page_index + 1}));
    }
}

PdfResult<sorvane_core::PdfDocumentInfo> inspect_pdf(const std::filesystem::path& path) {
    auto doc = PdfDocument::open(path);
    if (!doc) return std::unexpected(doc.error());
    return doc->info();
}

PdfResult<sorvane_core::Image> render_preview(const std::filesystem::path& path, std::uint64_t page_index,
                                             std::uint32_t width, std::uint32_t height) {
    auto doc = PdfDocument::open(path);
    if (!doc) return std::unexpected(doc.error());
    return doc->render_page(page_index, width, height);
}

}  // namespace sorvane_pdf_macos
