/*
 * Puts each kind of PdfError into one sentence for the user, and swaps the path inside an error
 * for a name the user knows. Both methods visit the same variant, one lambda per kind; neither
 * changes the error it is called on.
 */
#include <cstdio>

#include "sorvane/overloaded.hpp"
#include "sorvane/pdf.hpp"
#include "sorvane/text.hpp"

namespace sorvane_pdf {

namespace {

// As a person writes a length: 0.0001, 0.5, 288.
std::string points(double value) {
    // The longest %g result, such as -1.79769e+308, fits with room to spare. Six significant
    // digits are kept, and below 0.0001 the text turns to exponent form: 0.00001 gives 1e-05.
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

std::string PdfError::message() const {
    using sorvane_core::lossy_utf8;
    // There is no catch-all lambda here, so a kind added to the variant does not compile until it
    // has a sentence.
    return std::visit(
        sorvane_core::overloaded{
            [](const MissingPath& k) -> std::string { return "This file does not exist: " + lossy_utf8(k.path); },
            [](const InvalidPathEncoding& k) -> std::string {
                // The path held here failed the UTF-8 check, so its bad bytes must be replaced
                // before it goes into a message.
                return "This path cannot be opened cleanly by Poppler: " + lossy_utf8(k.path);
            },
            [](const OpenFailed& k) -> std::string { return "Poppler could not open this PDF: " + lossy_utf8(k.path); },
            [](const PageOutOfRange& k) -> std::string {
                // Page numbers in errors count from 1: index 3 of a three-page file reads as page
                // 4.
                return "Page " + std::to_string(k.page) + " is outside this PDF. This file has " +
                       std::to_string(k.page_count) + " page(s).";
            },
            [](const PreviewUnavailable& k) -> std::string {
                return "Poppler could not create a thumbnail for page " + std::to_string(k.page) + ".";
            },
            [](const PreviewDataUnavailable&) -> std::string {
                return "Poppler returned preview data in an unexpected format.";
            },
            [](const PreviewDecodeFailed& k) -> std::string { return "Could not decode the preview image: " + k.text; },
            [](const PageDamaged& k) -> std::string {
                return "Page " + std::to_string(k.page) + " of this PDF is damaged: " + lossy_utf8(k.detail) + ".";
            },
            [](const PageTooCostly& k) -> std::string {
                return "Page " + std::to_string(k.page) + " of this PDF cannot be printed: " + lossy_utf8(k.detail) + ".";
            },
            [](const PageTooSmall& k) -> std::string {
                return "Page " + std::to_string(k.page) + " of this PDF is too small to print: its visible area is " +
                       points(k.width) + " x " + points(k.height) + " pt (at least " + points(min_page_points) +
                       " x " + points(min_page_points) + " pt is needed).";
            },
            [](const OutOfMemory&) -> std::string { return "Out of memory."; },
        },
        kind_);
}

// Only the three kinds that hold a path take the new name; the generic lambda returns a copy of
// the rest. A new kind with a path needs its own lambda, or it silently keeps the old path. One
// lambda runs per visit, so shown is moved from at most once.
PdfError PdfError::for_file(std::string shown) const {
    return std::visit(
        sorvane_core::overloaded{
            [&](const MissingPath&) -> PdfError { return PdfError(MissingPath{std::move(shown)}); },
            [&](const InvalidPathEncoding&) -> PdfError { return PdfError(InvalidPathEncoding{std::move(shown)}); },
            [&](const OpenFailed&) -> PdfError { return PdfError(OpenFailed{std::move(shown)}); },
            [this](const auto&) -> PdfError { return *this; },
        },
        kind_);
}

}  // namespace sorvane_pdf
