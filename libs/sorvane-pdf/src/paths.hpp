#pragma once

#include <filesystem>

#include "sorvane/pdf.hpp"

namespace sorvane_pdf {

// Checks that the file can be reached, follows links to the canonical path, and insists on
// UTF-8 so the path can be shown and handed to the renderer unchanged.
[[nodiscard]] PdfResult<std::string> resolve_document_path(const std::filesystem::path& path);

}  // namespace sorvane_pdf
