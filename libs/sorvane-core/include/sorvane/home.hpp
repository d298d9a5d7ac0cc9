#pragma once
// The home folder, by the three rules its readers need, each named for its rule. HOME is read
// afresh on every call, so a test's own HOME is always the one used.

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "sorvane/text.hpp"

namespace sorvane_core {

// HOME when it is set and valid UTF-8, else ".": for paths that travel as JSON text (the
// settings file, the browser host's "~"), which must stay valid UTF-8.
inline std::filesystem::path home_utf8_or_dot() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home)) return ".";
    return home;
}

// HOME byte for byte when it is set, else ".": for files only this system opens (the logs,
// the browser registration), which belong in a home folder whatever its name is made of.
inline std::filesystem::path home_bytes_or_dot() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::filesystem::path(home) : std::filesystem::path(".");
}

// HOME when it is set and not empty, else nothing: for the preview cache, which is made
// nowhere else rather than in the working folder.
inline std::optional<std::filesystem::path> home_if_set() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home);
}

}  // namespace sorvane_core
