#pragma once
// Reads a label PNG that the virtual printer wrote back into the dots it prints (black pixels),
// with the resolution and pixel format its header gives. Link PNG::PNG.

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sorvane_test/file_text.hpp"
#include "sorvane_test/zpl_decoder.hpp"

namespace sorvane_test {

struct LabelPng {
    DecodedLabel label;      // print_width x label_length, one row of dots per pixel row
    std::uint32_t dpi = 0;   // from pHYs, 0 when it has none
    int bit_depth = 0;       // IHDR
    int color_type = -1;
};

inline std::optional<LabelPng> read_label_png(const std::filesystem::path& path) {
    const std::string raw = sorvane_test::read_file(path);
    if (raw.size() < 26) return std::nullopt;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, raw.data(), raw.size())) return std::nullopt;
    image.format = PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> grey(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) return std::nullopt;
    LabelPng out;
    out.label.print_width = image.width;
    out.label.label_length = image.height;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        std::vector<bool> row(image.width);
        for (std::uint32_t x = 0; x < image.width; ++x) row[x] = grey[std::size_t(y) * image.width + x] == 0;
        out.label.dots.push_back(std::move(row));
    }
    out.bit_depth = static_cast<unsigned char>(raw[24]);
    out.color_type = static_cast<unsigned char>(raw[25]);
    if (const auto at = raw.find("pHYs"); at != std::string::npos && at + 13 <= raw.size()) {
        std::uint32_t per_metre = 0;
        for (int i = 0; i < 4; ++i) per_metre = per_metre << 8 | static_cast<unsigned char>(raw[at + 4 + i]);
        if (raw[at + 12] == 1) out.dpi = static_cast<std::uint32_t>(per_metre * 0.0254 + 0.5);
    }
    return out;
}

}  // namespace sorvane_test
