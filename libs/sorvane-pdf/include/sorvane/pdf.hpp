#pragma once
// PDF page access: the page count of a file and one page rendered to a raster.
// Stateless: every call opens the document afresh and releases it before returning.
// Poppler renders (src/pdf_poppler.cpp); the messages name it. It needs only the core.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "sorvane/core.hpp"
#include "sorvane/image.hpp"

namespace sorvane_pdf {

// The identifier peers compare (the browser extension, the window): a value, kept as they
// know it whatever renders underneath. The window shows "Poppler" for it.
inline constexpr const char* backend_name = "macOS PDFKit";

// The narrowest side a page may show, in points: 1/72 inch, under 3 dots at 203 dpi.
inline constexpr double min_page_points = 1.0;

class PdfError {
public:
    struct MissingPath {
        std::string path;
        friend bool operator==(const MissingPath&, const MissingPath&) = default;
    };
    struct InvalidPathEncoding {
        std::string path;
        friend bool operator==(const InvalidPathEncoding&, const InvalidPathEncoding&) = default;
    };
    struct OpenFailed {
        std::string path;
        friend bool operator==(const OpenFailed&, const OpenFailed&) = default;
    };
    struct PageOutOfRange {
        std::uint64_t page = 0;  // 1-based
        std::uint64_t page_count = 0;
        friend bool operator==(const PageOutOfRange&, const PageOutOfRange&) = default;
    };
    struct PreviewUnavailable {
        std::uint64_t page = 0;  // 1-based
        friend bool operator==(const PreviewUnavailable&, const PreviewUnavailable&) = default;
    };
    struct PreviewDataUnavailable {
        friend bool operator==(const PreviewDataUnavailable&, const PreviewDataUnavailable&) = default;
    };
    struct PreviewDecodeFailed {
        std::string text;
        friend bool operator==(const PreviewDecodeFailed&, const PreviewDecodeFailed&) = default;
    };
    // Part of the page's content could not be decoded (cut or corrupt image or stream data):
    // drawn anyway, it would print a half or grey label.
    struct PageDamaged {
        std::uint64_t page = 0;  // 1-based
        std::string detail;
        friend bool operator==(const PageDamaged&, const PageDamaged&) = default;
    };
    // Drawing the page would cost far more than any label is worth: an image declaring more
    // pixels than max_image_pixels, a JPEG image with thousands of progressive scans, drawing
    // states nested without end. Refused before the cost is paid.
    struct PageTooCostly {
        std::uint64_t page = 0;  // 1-based
        std::string detail;
        friend bool operator==(const PageTooCostly&, const PageTooCostly&) = default;
    };
    // The page's visible area (its crop box) is narrower than min_page_points on a side: blown
    // up to the label it shows a sliver of the content, or nothing, and would print blank.
    struct PageTooSmall {
        std::uint64_t page = 0;  // 1-based
        double width = 0, height = 0;  // points, turned by the page's rotation
        friend bool operator==(const PageTooSmall&, const PageTooSmall&) = default;
    };
    // The renderer could not get the memory for the page.
    struct OutOfMemory {
        friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
    };
    using Kind = std::variant<MissingPath, InvalidPathEncoding, OpenFailed, PageOutOfRange, PreviewUnavailable,
                              PreviewDataUnavailable, PreviewDecodeFailed, PageDamaged, PageTooCostly, PageTooSmall,
                              OutOfMemory>;

    PdfError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }
    // The fixed English text of the kind; paths are shown with invalid UTF-8 replaced.
    std::string message() const;
    // The same error naming `shown` where it names the file it read: for a copy (a spool or
    // cache file, a temporary payload) whose path means nothing to the person who chose the
    // document. Other kinds are returned unchanged.
    [[nodiscard]] PdfError for_file(std::string shown) const;
    friend bool operator==(const PdfError&, const PdfError&) = default;

private:
    Kind kind_;
};

template <class T>
using PdfResult = std::expected<T, PdfError>;

// An open document, for callers that render a run of pages: opening (parsing the file's
// cross-reference data and fonts) would otherwise be repeated for every page, which grows
// with the file. Move-only; closed when dropped.
class PdfDocument {
public:
    // Fails with MissingPath, InvalidPathEncoding or OpenFailed.
    [[nodiscard]] static PdfResult<PdfDocument> open(const std::filesystem::path& path);
    PdfDocument(PdfDocument&&) noexcept;
    PdfDocument& operator=(PdfDocument&&) noexcept;
    ~PdfDocument();
    const sorvane_core::PdfDocumentInfo& info() const;
    // As render_preview, on this document. Also fails with PageDamaged, PageTooCostly,
    // PageTooSmall and OutOfMemory.
    [[nodiscard]] PdfResult<sorvane_core::Image> render_page(std::uint64_t page_index, std::uint32_t width,
                                                            std::uint32_t height) const;
    // As render_page, into `page`, whose memory is reused: a caller rendering page after
    // page keeps one buffer instead of taking a fresh one (zeroed by the system) each time.
    [[nodiscard]] PdfResult<void> render_page_into(std::uint64_t page_index, std::uint32_t width,
                                                   std::uint32_t height, sorvane_core::Image& page) const;
    // The page's size in points (1/72 inch) as the renderers draw it: its box turned by its
    // own rotation, so a quarter-turned page swaps its sides. Rendering at that size times
    // dpi / 72 gives the page at its physical size. Fails with PageOutOfRange,
    // PreviewUnavailable or PageTooSmall, as render_page does for the page.
    [[nodiscard]] PdfResult<std::pair<double, double>> page_size_points(std::uint64_t page_index) const;

private:
    struct Impl;
    explicit PdfDocument(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Fails with MissingPath, InvalidPathEncoding or OpenFailed.
[[nodiscard]] PdfResult<sorvane_core::PdfDocumentInfo> inspect_pdf(const std::filesystem::path& path);

// The page (0-based index) with its own rotation applied, scaled uniformly to fit inside
// width x height pixels, on white, anti-aliased. Gray8.
[[nodiscard]] PdfResult<sorvane_core::Image> render_preview(const std::filesystem::path& path, std::uint64_t page_index,
                                                           std::uint32_t width, std::uint32_t height);

}  // namespace sorvane_pdf
