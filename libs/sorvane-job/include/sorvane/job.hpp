#pragma once
// Job preparation: the one door from the front ends to the converter. A document, a page
// selection and a textual print configuration become a ZPL payload or a label preview.
// Nothing here talks to a printer, logs, or keeps state between calls.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvane/core.hpp"
#include "sorvane/image.hpp"
#include "sorvane/pdf.hpp"
#include "sorvane/zpl.hpp"

namespace sorvane_job {

struct PrintConfig {
    std::string label = "4x6";
    std::uint32_t dpi = 203;        // 203, 300 or 600; anything else is used as 203
    std::uint8_t threshold = 130;
    std::uint8_t darkness = 15;     // used as at most 30
    std::uint8_t speed = 4;         // brought into 2-6
    std::string fit = "contain";
    std::string rotate = "auto";
    bool crop_content = false;
    std::string compression = "z64";
    std::string dither = "barcode";
    std::string media_sense = "gap";
    friend bool operator==(const PrintConfig&, const PrintConfig&) = default;
};

struct PageSelection {
    struct All {
        friend bool operator==(const All&, const All&) = default;
    };
    struct Current {
        std::uint64_t page = 1;  // 1-based
        friend bool operator==(const Current&, const Current&) = default;
    };
    struct Range {
        std::string text;  // "1,3-5"
        friend bool operator==(const Range&, const Range&) = default;
    };
    std::variant<All, Current, Range> value;
    friend bool operator==(const PageSelection&, const PageSelection&) = default;
};

struct PreparedPrintJob {
    std::string zpl;  // one document per printed page, a blank line between documents
    std::string backend;
    std::uint64_t printed_pages = 0;
    std::uint64_t page_count = 0;
    friend bool operator==(const PreparedPrintJob&, const PreparedPrintJob&) = default;
};

struct LabelPreview {
    std::vector<std::uint8_t> png;  // 8-bit greyscale
    std::string backend;
    std::uint64_t page_index = 0;  // 0-based, the page actually shown
    std::uint64_t page_count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t dpi = 0;  // the printer's, as the conversion took it
    friend bool operator==(const LabelPreview&, const LabelPreview&) = default;
};

class PrintJobError {
public:
    // The first four wrap another module's error, keep it as their cause and show its message.
    struct Core {
        sorvane_core::CoreError inner;
        friend bool operator==(const Core&, const Core&) = default;
    };
    struct Pdf {
        sorvane_pdf::PdfError inner;
        friend bool operator==(const Pdf&, const Pdf&) = default;
    };
    struct Image {
        sorvane_zpl::ImageError inner;
        friend bool operator==(const Image&, const Image&) = default;
    };
    struct Zpl {
        sorvane_zpl::ZplError inner;
        friend bool operator==(const Zpl&, const Zpl&) = default;
    };
    struct EmptyPageSelection {
        friend bool operator==(const EmptyPageSelection&, const EmptyPageSelection&) = default;
    };
    using Kind = std::variant<Core, Pdf, Image, Zpl, EmptyPageSelection>;

    PrintJobError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }
    std::string message() const;
    // The same error naming `shown` where a PDF error names the file read: for a job made
    // from a copy of the user's document (see sorvane_pdf::PdfError::for_file).
    [[nodiscard]] PrintJobError for_file(std::string shown) const;
    friend bool operator==(const PrintJobError&, const PrintJobError&) = default;

private:
    Kind kind_;
};

template <class T>
using JobResult = std::expected<T, PrintJobError>;

// Called after each page is converted with (pages done, pages selected), for progress.
using PageProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The converter's options for a configuration, with its limits applied.
[[nodiscard]] JobResult<sorvane_zpl::ConvertOptions> convert_options(const PrintConfig& config);
// 0-based indices to print; fails only with Core.
[[nodiscard]] JobResult<std::vector<std::uint64_t>> resolve_pages(const PageSelection& selection,
                                                                  std::uint64_t page_count);
[[nodiscard]] JobResult<PreparedPrintJob> prepare_pdf_print_job(const std::filesystem::path& path,
                                                                const PageSelection& selection,
                                                                const PrintConfig& config,
                                                                const PageProgress& progress = {});
// The label documents of a PDF job, made one page at a time for callers that pass each one
// on as soon as it exists (the CUPS filter streams them to the printer): the first label can
// leave before the last page is converted, and no whole payload is held. Opening makes the
// checks of prepare_pdf_print_job in the same order with the same errors; the documents are
// byte for byte the ones its payload joins. Page-sized buffers are kept from one page to the
// next. Move-only.
class PdfLabelStream {
public:
    [[nodiscard]] static JobResult<PdfLabelStream> open(const std::filesystem::path& path,
                                                        const PageSelection& selection, const PrintConfig& config);
    PdfLabelStream(PdfLabelStream&&) noexcept;
    PdfLabelStream& operator=(PdfLabelStream&&) noexcept;
    ~PdfLabelStream();

    std::uint64_t page_count() const;     // pages in the document
    std::uint64_t printed_pages() const;  // documents the stream makes in all
    bool done() const;                    // every document has been made
    // Leaves out the selected pages (0-based indices) for which `keep` says no, for a choice
    // that needs the page count first (CUPS page ranges). Only before the first next().
    void keep_pages(const std::function<bool(std::uint64_t index)>& keep);
    // With `overlap`, from the second label on, the page after the one being converted is
    // rendered on the calling thread while a second thread compresses the label. Documents,
    // their order and failures stay the same; a page that fails to render fails in its turn,
    // after the label before it. Whether it pays (a second core) and fits (the second page
    // buffer and the thread's stack under the program's memory cap) is the program's call.
    // Off unless asked. Only before the first next().
    void overlap_pages(bool overlap);
    // With `pair`, from the second label on, two pages are made at once, each rendered and
    // converted whole on its own thread with its own reader of the file: the page after this
    // one is ready when it is asked for. The same promises as overlap_pages, which it replaces
    // when both are asked, for twice the page buffers and converters. Only before the first
    // next(); a second reader that cannot be opened leaves the stream as it was.
    void pair_pages(bool pair);
    // The next selected page's label document (eleven lines, twelve on continuous or mark
    // media, ending in a line feed), valid until the next call. Fails with Pdf or Zpl;
    // calling it when done() is a fault.
    [[nodiscard]] JobResult<std::string_view> next();

private:
    struct Impl;
    explicit PdfLabelStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The image format comes from the file name's extension.
[[nodiscard]] JobResult<PreparedPrintJob> prepare_image_print_job(const std::filesystem::path& path,
                                                                  const PrintConfig& config);
[[nodiscard]] JobResult<PreparedPrintJob> prepare_dynamic_image_print_job(const sorvane_core::Image& image,
                                                                          const PrintConfig& config);
// A picture already decoded, with the resolution its file states, given up: freed as soon as
// the conversion has moved past it.
[[nodiscard]] JobResult<PreparedPrintJob> prepare_decoded_image_print_job(sorvane_zpl::DecodedImage&& decoded,
                                                                          const PrintConfig& config);
// A path ending in ".pdf" (any case) is previewed as a PDF, anything else as an image; an
// index past the last page shows the last page.
[[nodiscard]] JobResult<LabelPreview> prepare_label_preview(const std::filesystem::path& path,
                                                            std::uint64_t page_index, const PrintConfig& config);
// The preview of an image already decoded, as prepare_label_preview gives for its file.
[[nodiscard]] JobResult<LabelPreview> prepare_image_preview(sorvane_zpl::DecodedImage&& decoded,
                                                            const PrintConfig& config);

}  // namespace sorvane_job
