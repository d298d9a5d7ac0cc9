#include <type_traits>

#include "sorvane/pdf.hpp"
#include "sorvane/text.hpp"

namespace sorvane_pdf_macos {

std::string PdfMacOsError::message() const {
    using sorvane_core::lossy_utf8;
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, MissingPath>) {
                return "This file does not exist: " + lossy_utf8(k.path);
            } else if constexpr (std::is_same_v<K, InvalidPathEncoding>) {
                return "This path cannot be opened cleanly in PDFKit: " + lossy_utf8(k.path);
            } else if constexpr (std::is_same_v<K, OpenFailed>) {
                return "PDFKit could not open this PDF: " + lossy_utf8(k.path);
            } else if constexpr (std::is_same_v<K, PageOutOfRange>) {
                return "Page " + std::to_string(k.page) + " is outside this PDF. This file has " +
                       std::to_string(k.page_count) + " page(s).";
            } else if constexpr (std::is_same_v<K, PreviewUnavailable>) {
                return "PDFKit could not create a thumbnail for page " + std::to_string(k.page) + ".";
            } else if constexpr (std::is_same_v<K, PreviewDataUnavailable>) {
                return "PDFKit returned preview data in an unexpected format.";
            } else {
                return "Could not decode the preview image: " + k.text;
            }
        },
        kind_);
}

}  // namespace sorvane_pdf_macos
