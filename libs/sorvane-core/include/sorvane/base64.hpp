#pragma once
// Standard base64 (A-Z, a-z, 0-9, "+", "/") with "=" padding, and a strict decoder.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane_core {

// No line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Canonical input only: whole quads, padding where (and only where) due, no white space,
// no stray bits after the last byte. The error describes the first fault found.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace sorvane_core
