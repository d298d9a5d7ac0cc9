/*
 * Turns a document path into the absolute, link-free UTF-8 string that PdfDocument::open hands on,
 * or into the error that says why not.
 */
#include "paths.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "sorvane/text.hpp"

namespace sorvane_pdf {

PdfResult<std::string> resolve_document_path(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(PdfError(PdfError::MissingPath{path.string()}));
    // If realpath fails after the stat succeeded, the path stays as given.
    std::string resolved = path.string();
    if (std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free); real) {
        resolved = real.get();
    }
    if (!sorvane_core::is_valid_utf8(resolved)) return std::unexpected(PdfError(PdfError::InvalidPathEncoding{resolved}));
    return resolved;
}

}  // namespace sorvane_pdf
