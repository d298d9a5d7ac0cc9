// A drawn label as a 1-bit PNG with the printer's resolution in it, so a viewer can show it at
// its printed size.

#include <png.h>

#include <cmath>
#include <csetjmp>

#include "sorvane/vprinter.hpp"

namespace sorvane_vprinter {

namespace {

// Encodes a dot bitmap as a PNG in memory through libpng, whose C callbacks receive the writer as
// their context pointer. Output goes into the caller's vector one chunk at a time, and an error
// stores its message and jumps back to the setjmp in the encoder, which turns it into a returned
// error. On every way out the writer's destructor frees the libpng structures.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<std::uint8_t>* out = nullptr;
    std::string error;
    ~PngWriter() {
        if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

void on_error(png_structp png, png_const_charp message) {
    auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
    writer->error = message ? message : "libpng failed";
    // libpng's error handler must not return, so control leaves by the jump.
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* writer = static_cast<PngWriter*>(png_get_io_ptr(png));
    writer->out->insert(writer->out->end(), data, data + length);
}

void on_flush(png_structp) {}

}  // namespace

VprinterResult<std::vector<std::uint8_t>> encode_label_png(const DotBitmap& dots, std::uint32_t dpi) {
    std::vector<std::uint8_t> out;
    // PNG's grey 0 is black; the label's 1 bits are black dots.
    std::vector<std::uint8_t> row(dots.row_bytes);
    PngWriter writer;
    writer.out = &out;
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, on_error, on_warning);
    if (!writer.png) return std::unexpected(VprinterError(VprinterError::Png{"libpng could not start"}));
    writer.info = png_create_info_struct(writer.png);
    if (!writer.info) return std::unexpected(VprinterError(VprinterError::Png{"libpng could not start"}));
    // Must run before any later libpng call that can fail. The objects with destructors are built
    // above it, since jumping past live ones is undefined.
    if (setjmp(png_jmpbuf(writer.png))) return std::unexpected(VprinterError(VprinterError::Png{writer.error}));
    png_set_write_fn(writer.png, &writer, on_write, on_flush);
    png_set_IHDR(writer.png, writer.info, dots.width, dots.height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // PNG stores dots per metre: 203 dpi / 0.0254 rounds to 7992.
    const auto per_metre = static_cast<png_uint_32>(std::lround(dpi / 0.0254));
    png_set_pHYs(writer.png, writer.info, per_metre, per_metre, PNG_RESOLUTION_METER);
    png_write_info(writer.png, writer.info);
    for (std::uint32_t y = 0; y < dots.height; ++y) {
        const std::uint8_t* src = dots.bits.data() + y * dots.row_bytes;
        // Inverted into a separate row because `dots` is const; 0xF0 becomes 0x0F.
        for (std::size_t k = 0; k < dots.row_bytes; ++k) row[k] = static_cast<std::uint8_t>(~src[k]);
        png_write_row(writer.png, row.data());
    }
    png_write_end(writer.png, nullptr);
    return out;
}

}  // namespace sorvane_vprinter
