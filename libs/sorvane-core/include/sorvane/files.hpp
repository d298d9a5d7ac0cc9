#pragma once
// Whole-file replacement that readers never see half done.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace sorvane_core {

// 0666 less the process's file-creation mask: what a plain create would give.
mode_t default_file_mode();
// Writes `text` to a temporary file beside `path` with `mode`, then renames it over `path`:
// a reader (another process, or after a crash) sees the old content or the new, never a cut
// one. Returns the system's error text on failure, leaving `path` as it was.
std::optional<std::string> replace_file_atomically(const std::filesystem::path& path, const std::string& text,
                                                   mode_t mode);

}  // namespace sorvane_core
