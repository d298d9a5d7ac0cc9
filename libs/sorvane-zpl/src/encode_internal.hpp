#pragma once
// Pieces of the ZPL encoder that tests and benchmarks reach directly.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/image_codecs.hpp"
#include "sorvane/zpl.hpp"  // crc16_xmodem

namespace sorvane_zpl {

// One bit per dot, black = 1, leftmost dot in the most significant bit, rows padded to bytes.
struct PackedBitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t row_bytes = 0;
    std::vector<std::uint8_t> bytes;
};

PackedBitmap pack_bitmap(const sorvane_core::Image& label);

}  // namespace sorvane_zpl
