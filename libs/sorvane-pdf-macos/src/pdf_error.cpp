/*
 * Turns a PDF error value into the fixed English sentence shown to people, choosing the wording by
 * the kind held and filling in its path, page or detail.
 */
#include "sorvane/overloaded.hpp"
#include "sorvane/pdf.hpp"
#include "sorvane/text.hpp"

namespace sorvane_pdf_macos {

// std::visit needs a handler for each alternative of Kind, so a kind added there needs its own
// lambda here. Paths may hold bytes that are not UTF-8, hence lossy_utf8 before they join the
// text.
std::string PdfMacOsError::message() const {
    using sorvane_core::lossy_utf8;
    return std::visit(
        sorvane_core::overloaded{
            [](const MissingPath& k) -> std::string { return "This file does not exist: " + lossy_utf8(k.path); },
            [](const InvalidPathEncoding& k) -> std::string {
                return "This path cannot be opened cleanly in PDFKit: " + lossy_utf8(k.path);
            },
            [](const OpenFailed& k) -> std::string { return "PDFKit could not open this PDF: " + lossy_utf8(k.path); },
            [](const PageOutOfRange& k) -> std::string {
                // The page is already 1-based: index 3 in a three-page file arrives as 4 and reads
                // "Page 4 is outside this PDF. This file has 3 page(s)."
                return "Page " + std::to_string(k.page) + " is outside this PDF. This file has " +
                       std::to_string(k.page_count) + " page(s).";
            },
            [](const PreviewUnavailable& k) -> std::string {
                return "PDFKit could not create a thumbnail for page " + std::to_string(k.page) + ".";
            },
            [](const PreviewDataUnavailable&) -> std::string {
                // The stated return type matters here: a bare literal would give const char*, and
                // std::visit needs one type from all handlers.
                return "PDFKit returned preview data in an unexpected format.";
            },
            [](const PreviewDecodeFailed& k) -> std::string { return "Could not decode the preview image: " + k.text; },
            [](const PageDamaged& k) -> std::string {
                return "Page " + std::to_string(k.page) + " of this PDF is damaged: " + lossy_utf8(k.detail) + ".";
            },
        },
        kind_);
}

}  // namespace sorvane_pdf_macos
