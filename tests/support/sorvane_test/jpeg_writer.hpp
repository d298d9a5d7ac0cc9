#pragma once
// JPEG files for tests, made with libjpeg (the including target links JPEG::JPEG).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace sorvane_test {

// A grey progressive JPEG of `width` x `height` pixels (libjpeg's standard script: six scans),
// a dark diagonal on white.
inline std::string progressive_jpeg(int width, int height) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width));
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < width; ++x) row[static_cast<std::size_t>(x)] = static_cast<JSAMPLE>(x == y ? 0 : 255);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return out;
}

// `jpeg` (progressive) with its first scan repeated until the file holds `scans` scans in
// all: each repeat is a few bytes, and decoders go through every one (libjpeg only warns about
// a scan that refines nothing).
inline std::string with_scans(const std::string& jpeg, int scans) {
    int present = 0;
    for (std::size_t at = jpeg.find("\xFF\xDA"); at != std::string::npos; at = jpeg.find("\xFF\xDA", at + 2)) ++present;
    const std::size_t first = jpeg.find("\xFF\xDA");
    // The scan runs to the next marker: an 0xFF not followed by a stuffed 0x00 or a restart.
    const std::size_t header_end = first + 2 + ((static_cast<unsigned char>(jpeg[first + 2]) << 8) |
                                                static_cast<unsigned char>(jpeg[first + 3]));
    std::size_t end = header_end;
    while (end + 1 < jpeg.size()) {
        const auto next = static_cast<unsigned char>(jpeg[end + 1]);
        if (static_cast<unsigned char>(jpeg[end]) == 0xFF && next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) break;
        ++end;
    }
    const std::string scan = jpeg.substr(first, end - first);
    std::string out = jpeg.substr(0, end);
    for (int i = present; i < scans; ++i) out += scan;
    return out + jpeg.substr(end);
}

}  // namespace sorvane_test
