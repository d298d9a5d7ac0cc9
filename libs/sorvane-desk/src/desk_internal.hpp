#pragma once
// The module's inner steps, reachable by its tests: the clock and the cache naming are
// parameters here so that a test can force two imports into one millisecond.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sorvane/desk.hpp"

namespace sorvane_desk_lib::detail {

// Removes the preview-cache entries (not folders) last modified more than
// preview_cache_max_age_seconds whole seconds before `now`; every failure is ignored.
void prune_preview_cache(std::chrono::system_clock::time_point now);

// Milliseconds since 1970-01-01 00:00 UTC; 0 for a clock set earlier.
std::uint64_t current_millis();

// The cache file's stem taken from a caller's name: every character other than an ASCII
// letter, digit, "-" or "." becomes one "_", then the last extension goes; "label" when
// nothing is left; cut to its first 200 bytes.
std::string imported_stem(std::string_view name);
// "{millis}-{stem}.{ext}", leading dots of `extension` dropped.
std::string imported_file_name(std::string_view name, std::string_view extension, std::uint64_t millis);
// "{millis}-{stem}-{n}.{ext}": the name the n-th clash of the same name takes.
std::string imported_file_name(std::string_view name, std::string_view extension, std::uint64_t millis,
                               std::uint64_t clash);

DeskResult<std::filesystem::path> imported_document_path(std::string_view name, std::string_view extension,
                                                         std::uint64_t millis);
DeskResult<std::filesystem::path> materialize_imported_document(std::string_view name,
                                                              std::span<const std::uint8_t> bytes,
                                                              std::uint64_t millis);

// "TEXT: PATH", TEXT the system's words for `err` ("Not a regular file" for ENODEV).
DeskError system_error_of(int err, const std::filesystem::path& path);

// Why a document at `path` cannot be read, when a reader would misname it or hang on it: a
// link loop, a FIFO or device ("Not a regular file"), a forbidden folder. Nothing for a
// regular file, a folder, or a missing file, which the readers report themselves.
std::optional<DeskError> unreadable_document(const std::filesystem::path& path);

// The largest size inside the preview bounds with the image's aspect ratio, each side rounded
// to the nearest pixel and at least 1; the size itself when it already fits.
std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height);

// The last component of a path as written, ignoring trailing "/" and "/."; empty for "..",
// "/" and the empty path.
std::string last_component(const std::string& path);

}  // namespace sorvane_desk_lib::detail
