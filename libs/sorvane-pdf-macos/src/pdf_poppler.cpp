// Poppler stands in for PDFKit on Linux; the messages and the backend name stay the same.
//
// Poppler's core (PDFDoc, SplashOutputDev) rather than its C++ wrapper: the wrapper builds a
// new renderer for every page, with a new font engine whose glyphs are rasterised again, a
// fresh page bitmap, and a copy of that bitmap, and copies the document's cross-reference
// table for every page. A job renders page after page of one document at one size, so one
// renderer per document keeps its fonts, glyph cache and bitmap, as pdftoppm does. The
// rendering settings are the wrapper's (grey, white paper, anti-aliased shapes and text, no
// hinting), so the pixels are the same.

#include <sys/stat.h>

#include <poppler/Error.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/SplashOutputDev.h>
#include <poppler/goo/GooString.h>
#include <poppler/splash/SplashBitmap.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "paths.hpp"
#include "sorvane/files.hpp"
#include "sorvane/pdf.hpp"

namespace sorvane_pdf_macos {

namespace {

// Poppler reports damaged files on stderr by default; the filter must keep stderr for its
// one "ERROR:" line, and failures reach callers as values anyway.
void ignore_poppler_message(ErrorCategory, Goffset, const char*) {}

void start_poppler() {
    static const bool started = [] {
        if (!globalParams) globalParams = std::make_unique<GlobalParams>();
        setErrorCallback(ignore_poppler_message);
        return true;
    }();
    (void)started;
}

std::uint64_t page_count_of(PDFDoc& doc) { return static_cast<std::uint64_t>(std::max(doc.getNumPages(), 0)); }

}  // namespace

struct PdfDocument::Impl {
    sorvane_core::PdfDocumentInfo info;
    std::unique_ptr<PDFDoc> document;
    // Made on the first render and kept for the document's life.
    std::unique_ptr<SplashOutputDev> renderer;
};

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

const sorvane_core::PdfDocumentInfo& PdfDocument::info() const { return impl_->info; }

PdfResult<PdfDocument> PdfDocument::open(const std::filesystem::path& path) {
    start_poppler();
    auto resolved = resolve_document_path(path);
    if (!resolved) return std::unexpected(resolved.error());
    // Poppler would wait forever on a FIFO and read a device without end: only a regular
    // file is a document.
    if (struct stat st {}; ::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(PdfMacOsError(PdfMacOsError::OpenFailed{*resolved}));
    }
    std::unique_ptr<PDFDoc> doc;
    try {
        doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(*resolved), GooString(""), GooString(""));
    } catch (const std::exception&) {
        doc.reset();
    }
    // A locked (encrypted) document cannot be rendered, so it counts as not opened.
    if (!doc || !doc->isOk()) return std::unexpected(PdfMacOsError(PdfMacOsError::OpenFailed{*resolved}));
    auto impl = std::make_unique<Impl>();
    impl->info = sorvane_core::PdfDocumentInfo{std::move(*resolved), backend_name, page_count_of(*doc)};
    impl->document = std::move(doc);
    return PdfDocument(std::move(impl));
}

PdfResult<sorvane_core::Image> PdfDocument::render_page(std::uint64_t page_index, std::uint32_t width,
                                                       std::uint32_t height) const {
    sorvane_core::Image out;
    if (auto done = render_page_into(page_index, width, height, out); !done) return std::unexpected(done.error());
    return out;
}

PdfResult<void> PdfDocument::render_page_into(std::uint64_t page_index, std::uint32_t width, std::uint32_t height,
                                              sorvane_core::Image& out) const {
    // The program's bound on one page's time (limit_page_time) runs while Poppler draws.
    const sorvane_core::PageWatch watch(page_index + 1);
    const std::uint64_t count = impl_->info.page_count;
    if (page_index >= count) return std::unexpected(PdfMacOsError(PdfMacOsError::PageOutOfRange{page_index + 1, count}));
    const int number = static_cast<int>(page_index) + 1;  // 1-based in Poppler

    // A page the page tree names but the file does not hold is absent here.
    Page* page = impl_->document->getPage(number);
    if (!page || width == 0 || height == 0) return std::unexpected(PdfMacOsError(PdfMacOsError::PreviewUnavailable{page_index + 1}));

    // Poppler renders the crop box (the media box unless the file says otherwise) turned by
    // the page's own /Rotate, so a quarter-turned page swaps its sides.
    const PDFRectangle* box = page->getCropBox();
    double page_w = box->x2 - box->x1;
    double page_h = box->y2 - box->y1;
    if (page->getRotate() == 90 || page->getRotate() == 270) std::swap(page_w, page_h);
    if (!(page_w > 0) || !(page_h > 0)) return std::unexpected(PdfMacOsError(PdfMacOsError::PreviewUnavailable{page_index + 1}));

    const double scale = std::min(width / page_w, height / page_h);  // pixels per point
    const auto out_w = static_cast<int>(std::clamp<double>(std::round(page_w * scale), 1, width));
    const auto out_h = static_cast<int>(std::clamp<double>(std::round(page_h * scale), 1, height));
    const double dpi = scale * 72.0;

    try {
        auto& renderer = impl_->renderer;
        if (!renderer) {
            SplashColor white = {0xff, 0xff, 0xff};
            renderer = std::make_unique<SplashOutputDev>(splashModeMono8, 4, false, white, true);
            renderer->setFontAntialias(true);
            renderer->setVectorAntialias(true);
            renderer->setFreeTypeHinting(false, false);
            renderer->startDoc(impl_->document.get());
        }
        impl_->document->displayPageSlice(renderer.get(), number, dpi, dpi, 0, false, true, false, 0, 0, out_w, out_h);
        const SplashBitmap* raster = renderer->getBitmap();
        if (!raster || !raster->getDataPtr()) return std::unexpected(PdfMacOsError(PdfMacOsError::PreviewUnavailable{page_index + 1}));
        if (raster->getMode() != splashModeMono8 || raster->getWidth() < out_w || raster->getHeight() < out_h) {
            return std::unexpected(PdfMacOsError(PdfMacOsError::PreviewDataUnavailable{}));
        }
        // The one copy between renderer and caller, into memory the caller keeps from page
        // to page: the renderer's rows are padded, the image's are not.
        out.width = static_cast<std::uint32_t>(out_w);
        out.height = static_cast<std::uint32_t>(out_h);
        out.format = sorvane_core::PixelFormat::Gray8;
        out.pixels.resize(std::size_t(out.width) * out.height);
        const auto* data = raster->getDataPtr();
        const std::size_t row_size = static_cast<std::size_t>(raster->getRowSize());
        for (std::uint32_t y = 0; y < out.height; ++y) {
            std::memcpy(out.row(y), data + std::size_t(y) * row_size, out.width);
        }
        return {};
    } catch (const std::bad_alloc&) {
        return std::unexpected(PdfMacOsError(PdfMacOsError::PreviewUnavailable{page_index + 1}));
    }
}

PdfResult<std::pair<double, double>> PdfDocument::page_size_points(std::uint64_t page_index) const {
    const std::uint64_t count = impl_->info.page_count;
    if (page_index >= count) return std::unexpected(PdfMacOsError(PdfMacOsError::PageOutOfRange{page_index + 1, count}));
    Page* page = impl_->document->getPage(static_cast<int>(page_index) + 1);
    if (!page) return std::unexpected(PdfMacOsError(PdfMacOsError::PreviewUnavailable{page_index + 1}));
    // The box render_page_into draws, with the same turn.
    const PDFRectangle* box = page->getCropBox();
    std::pair<double, double> size{box->x2 - box->x1, box->y2 - box->y1};
    if (page->getRotate() == 90 || page->getRotate() == 270) std::swap(size.first, size.second);
    if (!(size.first > 0) || !(size.second > 0)) return std::unexpected(PdfMacOsError(PdfMacOsError::PreviewUnavailable{page_index + 1}));
    return size;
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
