#pragma once
// PDF page access: the page count of a file and one page rendered to a raster.
// Stateless: every call opens the document afresh and releases it before returning.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "sorvane/core.hpp"
#include "sorvane/image.hpp"

namespace sorvane_pdf_macos {

// Peers show and compare this name, whatever renders underneath.
inline constexpr const char* backend_name = "macOS PDFKit";

struct MissingPath { std::string path; };
struct InvalidPathEncoding { std::string path; };
struct OpenFailed { std::string path; };
struct PageOutOfRange {
    std::uint64_t page = 0;  // 1-based
    std::uint64_t page_count = 0;
};
struct PreviewUnavailable { std::uint64_t page = 0; };  // 1-based
struct PreviewDataUnavailable {};
struct PreviewDecodeFailed { std::string text; };

class PdfMacOsError {
public:
    using Kind = std::variant<MissingPath, InvalidPathEncoding, OpenFailed, PageOutOfRange, PreviewUnavailable,
                              PreviewDataUnavailable, PreviewDecodeFailed>;
    PdfMacOsError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }
    std::string message() const;

private:
    Kind kind_;
};

template <class T>
using PdfResult = std::expected<T, PdfMacOsError>;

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
    // As render_preview, on this document.
    [[nodiscard]] PdfResult<sorvane_zpl::Image> render_page(std::uint64_t page_index, std::uint32_t width,
                                                            std::uint32_t height) const;
    // As render_page, into `page`, whose memory is reused: a caller rendering page after
    // page keeps one buffer instead of taking a fresh one (zeroed by the system) each time.
    [[nodiscard]] PdfResult<void> render_page_into(std::uint64_t page_index, std::uint32_t width,
                                                   std::uint32_t height, sorvane_zpl::Image& page) const;

private:
    struct Impl;
    explicit PdfDocument(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Fails with MissingPath, InvalidPathEncoding or OpenFailed.
[[nodiscard]] PdfResult<sorvane_core::PdfDocumentInfo> inspect_pdf(const std::filesystem::path& path);

// The page (0-based index) with its own rotation applied, scaled uniformly to fit inside
// width x height pixels, on white, anti-aliased. Gray8.
[[nodiscard]] PdfResult<sorvane_zpl::Image> render_preview(const std::filesystem::path& path, std::uint64_t page_index,
                                                           std::uint32_t width, std::uint32_t height);

}  // namespace sorvane_pdf_macos
