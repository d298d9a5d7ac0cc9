// Image decoding and preview encoding on top of the reference codecs: libpng, libjpeg-turbo,
// giflib and libtiff.
//
// Every codec is made to report failures back to us instead of printing or exiting.
// libpng and libjpeg leave an error through longjmp, so setjmp is only ever called in the
// small png_run frame (and the JPEG guard's guarded_run), around steps made of C calls: a
// longjmp never skips a C++ destructor. Callbacks never let a C++ exception travel through the libraries' C frames.
// The pixel count from the header is checked before any pixel buffer is allocated.

#include "sorvane/image_codecs.hpp"
#include "sorvane/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>

#include "sorvane_jpeg_guard.hpp"

#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>

namespace sorvane_zpl {

namespace {

// Files larger than this are not read: even an uncompressed image of max_image_pixels pixels
// hardly needs so many bytes, and reading stops instead of draining an endless device.
constexpr std::uint64_t max_file_bytes = std::uint64_t(1) << 30;

// Room for a codec's message; the codecs' own texts are far shorter.
constexpr std::size_t message_capacity = 256;

const char* const truncated_text = "unexpected end of data";

std::string_view format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::Png: return "PNG";
        case ImageFormat::Jpeg: return "JPEG";
        case ImageFormat::Gif: return "GIF";
        case ImageFormat::Tiff: return "TIFF";
    }
    return "image";
}

ImageError decode_error(ImageFormat format, std::string_view detail) {
    return ImageError{"Could not decode the " + std::string(format_name(format)) + " image: " +
                      std::string(detail)};
}

// Refuses empty and oversized images from their header alone, before pixels are allocated.
std::optional<ImageError> check_dimensions(std::uint64_t width, std::uint64_t height) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    if (width == 0 || height == 0) return ImageError{"The image is empty: " + size + "."};
    if (width * height > max_image_pixels) {
        return ImageError{"The image is too large: " + size + " (at most " +
                          std::to_string(max_image_pixels) + " pixels are supported)."};
    }
    return std::nullopt;
}

// Copies a codec's text into a fixed buffer: callbacks running inside C code must not
// allocate, since a std::bad_alloc could not unwind through the library's frames.
void keep_first_message(char (&buffer)[message_capacity], const char* text) {
    if (buffer[0] == '\0' && text != nullptr) std::snprintf(buffer, sizeof buffer, "%s", text);
}

// Packs an Rgba8 image into the narrowest format that loses nothing: one channel when every
// pixel is grey, no alpha when every pixel is opaque. Works in place, since no pixel moves to
// a later offset, and keeps the memory: giving it back would mean a second copy at the peak.
void narrow_rgba(sorvane_core::Image& image) {
    const std::size_t count = std::size_t(image.width) * image.height;
    std::uint8_t* p = image.pixels.data();
    bool grey = true;
    bool opaque = true;
    for (std::size_t i = 0; i < count && (grey || opaque); ++i) {
        const std::uint8_t* px = p + i * 4;
        grey = grey && px[0] == px[1] && px[1] == px[2];
        opaque = opaque && px[3] == 255;
    }
    PixelFormat format = PixelFormat::Rgba8;
    if (grey) format = opaque ? PixelFormat::Gray8 : PixelFormat::GrayAlpha8;
    else if (opaque) format = PixelFormat::Rgb8;
    if (format == PixelFormat::Rgba8) return;
    const unsigned channels = channels_of(format);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* src = p + i * 4;
        std::uint8_t* dst = p + i * channels;
        if (format == PixelFormat::Gray8) {
            dst[0] = src[0];
        } else if (format == PixelFormat::GrayAlpha8) {
            dst[0] = src[0];
            dst[1] = src[3];
        } else {
            std::memmove(dst, src, 3);
        }
    }
    image.format = format;
    image.pixels.resize(count * channels);
}

// A GrayAlpha8 image whose every pixel is opaque becomes Gray8, in place, keeping the memory
// as narrow_rgba does.
void drop_opaque_alpha(sorvane_core::Image& image) {
    const std::size_t count = std::size_t(image.width) * image.height;
    std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0; i < count; ++i) {
        if (p[i * 2 + 1] != 255) return;
    }
    for (std::size_t i = 0; i < count; ++i) p[i] = p[i * 2];
    image.format = PixelFormat::Gray8;
    image.pixels.resize(count);
}

// An Rgb8 image whose every pixel is grey becomes Gray8, in place, keeping the memory.
void drop_equal_colours(sorvane_core::Image& image) {
    const std::size_t count = std::size_t(image.width) * image.height;
    std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0; i < count; ++i) {
        if (p[i * 3] != p[i * 3 + 1] || p[i * 3 + 1] != p[i * 3 + 2]) return;
    }
    for (std::size_t i = 0; i < count; ++i) p[i] = p[i * 3];
    image.format = PixelFormat::Gray8;
    image.pixels.resize(count);
}

// A resolution only when both axes are positive, finite numbers of pixels per inch.
std::optional<ImageResolution> stated_resolution(double x, double y) {
    if (!(x > 0 && y > 0 && std::isfinite(x) && std::isfinite(y))) return std::nullopt;
    return ImageResolution{x, y};
}

constexpr double cm_per_inch = 2.54;

// ---------------------------------------------------------------------------------------------
// PNG

// Runs a few libpng calls with libpng's error jump aimed at this frame. `step` must consist of
// C calls only: a longjmp out of it skips C++ destructors.
template <class Step>
bool png_run(png_structp png, Step step) {
    if (setjmp(png_jmpbuf(png))) return false;
    step();
    return true;
}

struct PngReader {
    std::span<const std::uint8_t> data;
    std::size_t offset = 0;
    char message[message_capacity] = {};
    png_structp png = nullptr;
    png_infop info = nullptr;

    explicit PngReader(std::span<const std::uint8_t> bytes) : data(bytes) {}
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    ~PngReader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

[[noreturn]] void png_fail(png_structp png, png_const_charp text) {
    auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
    keep_first_message(reader->message, text);
    png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
    if (length > reader->data.size() - reader->offset) png_error(png, truncated_text);
    std::memcpy(out, reader->data.data() + reader->offset, length);
    reader->offset += length;
}

ImageResult<sorvane_core::Image> decode_png(std::span<const std::uint8_t> bytes,
                                            std::optional<ImageResolution>& resolution) {
    PngReader reader(bytes);
    const auto failed = [&] { return std::unexpected(decode_error(ImageFormat::Png, reader.message)); };
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, png_fail, png_ignore_warning);
    if (reader.png == nullptr) return std::unexpected(decode_error(ImageFormat::Png, "out of memory"));
    reader.info = png_create_info_struct(reader.png);
    if (reader.info == nullptr) return std::unexpected(decode_error(ImageFormat::Png, "out of memory"));

    const bool header_read = png_run(reader.png, [&] {
        png_set_read_fn(reader.png, &reader, png_read_from_memory);
        // Our own pixel budget decides which sizes are acceptable, not libpng's default
        // per-dimension limit of one million.
        png_set_user_limits(reader.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        png_read_info(reader.png, reader.info);
    });
    if (!header_read) return failed();
    const png_uint_32 width = png_get_image_width(reader.png, reader.info);
    const png_uint_32 height = png_get_image_height(reader.png, reader.info);
    if (auto refusal = check_dimensions(width, height)) return std::unexpected(*refusal);
    png_uint_32 per_x = 0;
    png_uint_32 per_y = 0;
    int unit = PNG_RESOLUTION_UNKNOWN;
    // A pHYs chunk without a unit states only the pixels' aspect ratio.
    if (png_get_pHYs(reader.png, reader.info, &per_x, &per_y, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
        resolution = stated_resolution(per_x * (cm_per_inch / 100), per_y * (cm_per_inch / 100));
    }

    // Expand to 8-bit channels only. No gamma correction and no background: transparent
    // pixels keep the colour they were stored with.
    const int color_type = png_get_color_type(reader.png, reader.info);
    const int bit_depth = png_get_bit_depth(reader.png, reader.info);
    int passes = 1;
    const bool transforms_set = png_run(reader.png, [&] {
        if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(reader.png);
        if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(reader.png);
        if (png_get_valid(reader.png, reader.info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(reader.png);
        if (bit_depth == 16) png_set_strip_16(reader.png);
        passes = png_set_interlace_handling(reader.png);
        png_read_update_info(reader.png, reader.info);
    });
    if (!transforms_set) return failed();

    const unsigned channels = png_get_channels(reader.png, reader.info);
    const std::size_t row_bytes = png_get_rowbytes(reader.png, reader.info);
    if (channels < 1 || channels > 4 || row_bytes != std::size_t(width) * channels) {
        return std::unexpected(decode_error(ImageFormat::Png, "unsupported sample layout"));
    }
    sorvane_core::Image image(width, height, static_cast<PixelFormat>(channels));  // formats count channels
    // Row by row, each interlace pass filling in the rows already there: a table of row
    // pointers would cost eight bytes a row, 800 MB for a one-pixel strip of 100 million rows.
    // The chunks after the image data are not needed, so a missing end is tolerated.
    const bool rows_read = png_run(reader.png, [&] {
        for (int pass = 0; pass < passes; ++pass) {
            for (std::uint32_t y = 0; y < height; ++y) png_read_row(reader.png, image.row(y), nullptr);
        }
    });
    if (!rows_read) return failed();
    return image;
}

struct PngWriter {
    std::vector<std::uint8_t> out;
    bool out_of_memory = false;
    char message[message_capacity] = {};
    png_structp png = nullptr;
    png_infop info = nullptr;

    PngWriter() = default;
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
    ~PngWriter() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

[[noreturn]] void png_write_fail(png_structp png, png_const_charp text) {
    auto* writer = static_cast<PngWriter*>(png_get_error_ptr(png));
    keep_first_message(writer->message, text);
    png_longjmp(png, 1);
}

void png_write_to_memory(png_structp png, png_bytep data, png_size_t length) {
    auto* writer = static_cast<PngWriter*>(png_get_io_ptr(png));
    try {
        writer->out.insert(writer->out.end(), data, data + length);
    } catch (const std::bad_alloc&) {
        writer->out_of_memory = true;
    }
    // Raised outside the handler: a longjmp must not leave a catch block.
    if (writer->out_of_memory) png_error(png, "out of memory");
}

void png_flush_nothing(png_structp) {}

int png_color_type(PixelFormat format) {
    switch (format) {
        case PixelFormat::Gray8: return PNG_COLOR_TYPE_GRAY;
        case PixelFormat::GrayAlpha8: return PNG_COLOR_TYPE_GRAY_ALPHA;
        case PixelFormat::Rgb8: return PNG_COLOR_TYPE_RGB;
        case PixelFormat::Rgba8: return PNG_COLOR_TYPE_RGB_ALPHA;
    }
    return PNG_COLOR_TYPE_GRAY;
}

ImageResult<std::vector<std::uint8_t>> encode_png(const sorvane_core::Image& image) {
    const auto fail = [](std::string_view detail) {
        return std::unexpected(ImageError{"Could not encode the PNG image: " + std::string(detail)});
    };
    if (image.width == 0 || image.height == 0) return fail("the image is empty");
    if (image.pixels.size() != std::size_t(image.width) * image.height * image.channels()) {
        return fail("the pixel data does not match the image size");
    }
    PngWriter writer;
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, png_write_fail, png_ignore_warning);
    if (writer.png == nullptr) return fail("out of memory");
    writer.info = png_create_info_struct(writer.png);
    if (writer.info == nullptr) return fail("out of memory");
    std::vector<png_bytep> rows(image.height);
    // libpng only reads the rows, but its prototype takes them as mutable.
    for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = const_cast<png_bytep>(image.row(y));
    writer.out.reserve(image.pixels.size() / 8 + 1024);
    const bool gray = image.format == PixelFormat::Gray8;

    const bool written = png_run(writer.png, [&] {
        png_set_write_fn(writer.png, &writer, png_write_to_memory, png_flush_nothing);
        png_set_IHDR(writer.png, writer.info, image.width, image.height, 8, png_color_type(image.format),
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // Previews are made on every change and thrown away: speed matters more than size
        // here, and label art (flat black on white) compresses well without row filters.
        // Colour pictures (photos, scans) would come out several times larger unfiltered.
        png_set_filter(writer.png, PNG_FILTER_TYPE_BASE, gray ? PNG_FILTER_NONE : PNG_FILTER_SUB | PNG_FILTER_UP);
        png_set_compression_level(writer.png, 1);
        png_write_info(writer.png, writer.info);
        png_write_image(writer.png, rows.data());
        png_write_end(writer.png, nullptr);
    });
    if (!written) return fail(writer.message);
    return std::move(writer.out);
}

// ---------------------------------------------------------------------------------------------
// JPEG

// Owns the decompressor; libjpeg's failures arrive through the shared guard.
struct JpegReader {
    sorvane_jpeg_guard::Guard guard;
    jpeg_decompress_struct cinfo{};
    bool created = false;

    JpegReader() = default;
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;
    ~JpegReader() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

std::string_view jpeg_fault_text(const sorvane_jpeg_guard::Guard& guard) {
    switch (guard.fault) {
        case sorvane_jpeg_guard::Fault::CutShort: return truncated_text;
        case sorvane_jpeg_guard::Fault::TooManyScans: return "the image has too many progressive scans";
        case sorvane_jpeg_guard::Fault::Library:
        case sorvane_jpeg_guard::Fault::None: break;
    }
    return guard.message;
}

// CMYK (and YCCK, which libjpeg turns into CMYK) becomes RGB by the usual naive formula.
// Files with an Adobe marker store inverted ink amounts, as Photoshop writes them.
void cmyk_row_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t width, bool inverted) {
    for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned v = inverted ? cmyk[c] : 255u - cmyk[c];
            rgb[c] = static_cast<std::uint8_t>((v * k + 127) / 255);
        }
    }
}

ImageResult<sorvane_core::Image> decode_jpeg(std::span<const std::uint8_t> bytes,
                                             std::optional<ImageResolution>& resolution) {
    JpegReader reader;
    const auto failed = [&] { return std::unexpected(decode_error(ImageFormat::Jpeg, jpeg_fault_text(reader.guard))); };
    j_decompress_ptr cinfo = &reader.cinfo;
    reader.created = sorvane_jpeg_guard::guarded_create(reader.guard, reader.cinfo);
    if (!reader.created) return failed();
    const bool header_read = sorvane_jpeg_guard::guarded_run(reader.guard, [&] {
        jpeg_mem_src(cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
        jpeg_read_header(cinfo, TRUE);
    });
    if (!header_read) return failed();
    if (auto refusal = check_dimensions(cinfo->image_width, cinfo->image_height)) {
        return std::unexpected(*refusal);
    }
    // JFIF density unit 1 is dots per inch, 2 dots per centimetre; 0 states an aspect ratio.
    if (cinfo->saw_JFIF_marker && (cinfo->density_unit == 1 || cinfo->density_unit == 2)) {
        const double per_inch = cinfo->density_unit == 2 ? cm_per_inch : 1.0;
        resolution = stated_resolution(cinfo->X_density * per_inch, cinfo->Y_density * per_inch);
    }

    PixelFormat format = PixelFormat::Rgb8;
    bool cmyk = false;
    switch (cinfo->jpeg_color_space) {
        case JCS_GRAYSCALE:
            cinfo->out_color_space = JCS_GRAYSCALE;
            format = PixelFormat::Gray8;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            cinfo->out_color_space = JCS_CMYK;
            cmyk = true;
            break;
        default:
            cinfo->out_color_space = JCS_RGB;
            break;
    }
    if (!sorvane_jpeg_guard::guarded_run(reader.guard, [&] { jpeg_start_decompress(cinfo); })) return failed();
    if (cinfo->output_components != static_cast<int>(cmyk ? 4 : channels_of(format))) {
        return std::unexpected(decode_error(ImageFormat::Jpeg, "unsupported colour layout"));
    }

    sorvane_core::Image image(cinfo->output_width, cinfo->output_height, format);
    std::vector<std::uint8_t> cmyk_row(cmyk ? std::size_t(cinfo->output_width) * 4 : 0);
    const bool inverted = cinfo->saw_Adobe_marker != 0;
    const bool pixels_read = sorvane_jpeg_guard::guarded_run(reader.guard, [&] {
        while (cinfo->output_scanline < cinfo->output_height) {
            const JDIMENSION y = cinfo->output_scanline;
            JSAMPROW row = cmyk ? cmyk_row.data() : image.row(y);
            // The in-memory source never suspends, so no rows means no data.
            if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
                sorvane_jpeg_guard::fail(reinterpret_cast<j_common_ptr>(cinfo), sorvane_jpeg_guard::Fault::CutShort);
            }
            if (cmyk) cmyk_row_to_rgb(cmyk_row.data(), image.row(y), image.width, inverted);
        }
    });
    if (!pixels_read) return failed();
    // jpeg_finish_decompress is skipped on purpose: it would only look for the end marker,
    // which some cameras leave out of otherwise complete files.
    return image;
}

// ---------------------------------------------------------------------------------------------
// GIF
//
// Only the first frame is decoded, and the picture is that frame's own rectangle. The logical
// screen around it is not kept: its uncovered area would be transparent white, which prints
// as nothing, yet a few header bytes can declare a screen of the whole pixel budget, so memory
// would follow the header rather than the pixels the file really holds. A frame reaching past
// its screen is kept whole, as a browser shows a first frame.

struct GifSource {
    std::span<const std::uint8_t> data;
    std::size_t offset = 0;
    bool truncated = false;
};

int gif_read_from_memory(GifFileType* gif, GifByteType* out, int length) {
    auto* source = static_cast<GifSource*>(gif->UserData);
    if (length < 0) return 0;
    std::size_t count = std::min(std::size_t(length), source->data.size() - source->offset);
    if (count < std::size_t(length)) source->truncated = true;
    std::memcpy(out, source->data.data() + source->offset, count);
    source->offset += count;
    return static_cast<int>(count);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};

std::string gif_error_text(const GifSource& source, int code) {
    if (source.truncated) return truncated_text;
    const char* text = GifErrorString(code);
    return text != nullptr ? text : "unknown error " + std::to_string(code);
}

ImageResult<sorvane_core::Image> decode_gif(std::span<const std::uint8_t> bytes) {
    GifSource source{bytes};
    int open_error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, gif_read_from_memory, &open_error));
    if (!gif) return std::unexpected(decode_error(ImageFormat::Gif, gif_error_text(source, open_error)));
    const auto failed = [&] {
        return std::unexpected(decode_error(ImageFormat::Gif, gif_error_text(source, gif->Error)));
    };

    int transparent_index = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return failed();
        if (record == TERMINATE_RECORD_TYPE) {
            return std::unexpected(decode_error(ImageFormat::Gif, "the data holds no image"));
        }
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return failed();
            // The last graphic control block before the frame says which index is transparent.
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
                GraphicsControlBlock control{};
                if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
                    transparent_index = control.TransparentColor;
                }
            }
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return failed();
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return failed();
        break;
    }

    const GifImageDesc& frame = gif->Image;
    if (auto refusal = check_dimensions(std::uint64_t(std::max(frame.Width, 0)),
                                        std::uint64_t(std::max(frame.Height, 0)))) {
        return std::unexpected(*refusal);
    }
    const auto frame_width = static_cast<std::uint32_t>(frame.Width);
    const auto frame_height = static_cast<std::uint32_t>(frame.Height);

    const ColorMapObject* palette = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (palette == nullptr || palette->Colors == nullptr) {
        return std::unexpected(decode_error(ImageFormat::Gif, "the image has no colour table"));
    }

    // The canvas takes only the channels the palette can need (a grey palette needs one colour
    // channel, a frame with no transparent colour no alpha); the pixels then narrow further as
    // every format does.
    bool grey = true;
    for (int i = 0; i < palette->ColorCount && grey; ++i) {
        const GifColorType& colour = palette->Colors[i];
        grey = colour.Red == colour.Green && colour.Green == colour.Blue;
    }
    const bool alpha = transparent_index >= 0 && transparent_index < 256;
    const PixelFormat format = grey ? (alpha ? PixelFormat::GrayAlpha8 : PixelFormat::Gray8)
                                    : (alpha ? PixelFormat::Rgba8 : PixelFormat::Rgb8);
    const unsigned channels = channels_of(format);
    sorvane_core::Image canvas(frame_width, frame_height, format, 255);

    std::vector<GifPixelType> line(frame_width);
    const auto put_row = [&](std::uint32_t y) {
        std::uint8_t* out = canvas.row(y);
        for (std::uint32_t x = 0; x < frame_width; ++x, out += channels) {
            const int index = line[x];
            // Indices past the table's end are malformed; they are drawn black.
            const GifColorType black{0, 0, 0};
            const GifColorType& colour = index < palette->ColorCount ? palette->Colors[index] : black;
            out[0] = colour.Red;
            if (!grey) {
                out[1] = colour.Green;
                out[2] = colour.Blue;
            }
            if (alpha) out[channels - 1] = index == transparent_index ? 0 : 255;
        }
    };
    if (frame.Interlace) {
        // Rows arrive in four passes: every 8th from 0, every 8th from 4, every 4th from 2,
        // every 2nd from 1.
        constexpr std::uint32_t starts[] = {0, 4, 2, 1};
        constexpr std::uint32_t steps[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
            for (std::uint32_t y = starts[pass]; y < frame_height; y += steps[pass]) {
                if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return failed();
                put_row(y);
            }
        }
    } else {
        for (std::uint32_t y = 0; y < frame_height; ++y) {
            if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return failed();
            put_row(y);
        }
    }
    if (format == PixelFormat::Rgba8) narrow_rgba(canvas);
    if (format == PixelFormat::Rgb8) drop_equal_colours(canvas);
    if (format == PixelFormat::GrayAlpha8) drop_opaque_alpha(canvas);
    return canvas;
}

// ---------------------------------------------------------------------------------------------
// TIFF

struct TiffSource {
    std::span<const std::uint8_t> data;
    std::uint64_t offset = 0;
    bool truncated = false;
    char message[message_capacity] = {};
};

tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t length) {
    auto* source = static_cast<TiffSource*>(handle);
    if (length <= 0) return 0;
    const std::uint64_t size = source->data.size();
    const std::uint64_t available = source->offset < size ? size - source->offset : 0;
    const std::uint64_t count = std::min<std::uint64_t>(std::uint64_t(length), available);
    if (count < std::uint64_t(length)) source->truncated = true;
    if (count > 0) std::memcpy(out, source->data.data() + source->offset, count);
    source->offset += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<TiffSource*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = source->offset;
    else if (whence == SEEK_END) base = source->data.size();
    // libtiff passes negative relative offsets as their two's complement.
    const std::uint64_t target = base + offset;
    if (whence != SEEK_SET && (offset & (std::uint64_t(1) << 63)) != 0 && target > base) return toff_t(-1);
    source->offset = target;
    return target;
}

int tiff_close(thandle_t) { return 0; }

toff_t tiff_size(thandle_t handle) { return static_cast<TiffSource*>(handle)->data.size(); }

int tiff_map(thandle_t, void**, toff_t*) { return 0; }

void tiff_unmap(thandle_t, void*, toff_t) {}

// The name libtiff gives our in-memory file; some of its messages start with it.
constexpr std::string_view tiff_handle_name = "image";

int tiff_keep_error(TIFF*, void* user_data, const char*, const char* format, va_list args) {
    auto* source = static_cast<TiffSource*>(user_data);
    if (source->message[0] != '\0' || format == nullptr) return 1;
    std::vsnprintf(source->message, sizeof source->message, format, args);
    const std::string_view text = source->message;
    const std::size_t prefix = tiff_handle_name.size() + 2;
    if (text.starts_with(tiff_handle_name) && text.substr(tiff_handle_name.size()).starts_with(": ")) {
        std::memmove(source->message, source->message + prefix, text.size() - prefix + 1);
    }
    return 1;  // handled: the global handlers, which print, are not called
}

int tiff_ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff reports a few problems (such as some met before a file is open) through its
// process-wide handlers, whose defaults print to stderr. Silence them once.
void silence_tiff_globals() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

struct TiffOptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

struct TiffClose {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};

std::string tiff_error_text(const TiffSource& source, const char* fallback) {
    if (source.truncated) return truncated_text;
    if (source.message[0] != '\0') return source.message;
    return fallback;
}

ImageResult<sorvane_core::Image> decode_tiff(std::span<const std::uint8_t> bytes,
                                             std::optional<ImageResolution>& resolution) {
    silence_tiff_globals();
    TiffSource source{bytes};
    std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return std::unexpected(decode_error(ImageFormat::Tiff, "out of memory"));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_keep_error, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_ignore_warning, &source);
    // "m": every read goes through tiff_read, which notices data that ends too early.
    std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt(tiff_handle_name.data(), "rm", &source, tiff_read,
                                                           tiff_write, tiff_seek, tiff_close, tiff_size,
                                                           tiff_map, tiff_unmap, options.get()));
    options.reset();
    const auto failed = [&](const char* fallback) {
        return std::unexpected(decode_error(ImageFormat::Tiff, tiff_error_text(source, fallback)));
    };
    if (!tif) return failed("not a TIFF file");

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    if (auto refusal = check_dimensions(width, height)) return std::unexpected(*refusal);
    float per_x = 0;
    float per_y = 0;
    std::uint16_t unit = RESUNIT_INCH;  // the tag's default
    if (TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &per_x) == 1 &&
        TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &per_y) == 1) {
        TIFFGetField(tif.get(), TIFFTAG_RESOLUTIONUNIT, &unit);
        if (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER) {
            const double per_inch = unit == RESUNIT_CENTIMETER ? cm_per_inch : 1.0;
            resolution = stated_resolution(per_x * per_inch, per_y * per_inch);
        }
    }

    char reason[1024] = {};
    if (!TIFFRGBAImageOK(tif.get(), reason)) return std::unexpected(decode_error(ImageFormat::Tiff, reason));

    // libtiff premultiplies unassociated alpha on the way to RGBA, which would turn a
    // transparent pixel's colour black. Calling it associated makes libtiff hand the stored
    // values over untouched (grey with alpha is never premultiplied either).
    std::uint16_t extra_count = 0;
    std::uint16_t* extra = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra_count > 0 &&
        extra[0] == EXTRASAMPLE_UNASSALPHA) {
        std::vector<std::uint16_t> associated(extra, extra + extra_count);
        associated[0] = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, extra_count, associated.data());
    }

    // libtiff fills one 32-bit word per pixel, which occupies exactly the Rgba8 buffer.
    sorvane_core::Image image(width, height, PixelFormat::Rgba8);
    auto* raster = reinterpret_cast<std::uint32_t*>(image.pixels.data());
    if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster, ORIENTATION_TOPLEFT, 1)) {
        return failed("the image data is unreadable");
    }
    // Each word holds A, B, G, R from the high byte down; lay them out as R, G, B, A bytes
    // whatever the machine's byte order.
    std::uint8_t* p = image.pixels.data();
    const std::size_t count = std::size_t(width) * height;
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        p[0] = static_cast<std::uint8_t>(TIFFGetR(word));
        p[1] = static_cast<std::uint8_t>(TIFFGetG(word));
        p[2] = static_cast<std::uint8_t>(TIFFGetB(word));
        p[3] = static_cast<std::uint8_t>(TIFFGetA(word));
    }
    narrow_rgba(image);
    return image;
}

// ---------------------------------------------------------------------------------------------
// Files

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view signature) {
    return bytes.size() >= signature.size() &&
           std::equal(signature.begin(), signature.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

std::optional<ImageFormat> detect_image_format(std::span<const std::uint8_t> bytes) {
    using namespace std::string_view_literals;
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::Png;
    if (starts_with(bytes, "\xff\xd8\xff"sv)) return ImageFormat::Jpeg;
    if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return ImageFormat::Gif;
    if (starts_with(bytes, "II*\0"sv) || starts_with(bytes, "MM\0*"sv)) return ImageFormat::Tiff;
    return std::nullopt;
}

std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    if (extension == ".png") return ImageFormat::Png;
    if (extension == ".jpg" || extension == ".jpeg") return ImageFormat::Jpeg;
    if (extension == ".gif") return ImageFormat::Gif;
    if (extension == ".tif" || extension == ".tiff") return ImageFormat::Tiff;
    return std::nullopt;
}

ImageResult<sorvane_core::Image> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format) {
    auto decoded = decode_image_with_resolution(bytes, format);
    if (!decoded) return std::unexpected(decoded.error());
    return std::move(decoded->image);
}

ImageResult<DecodedImage> decode_image_with_resolution(std::span<const std::uint8_t> bytes, ImageFormat format) {
    if (bytes.empty()) return std::unexpected(decode_error(format, "the data is empty"));
    std::optional<ImageResolution> resolution;
    const auto with_resolution = [&](ImageResult<sorvane_core::Image> image) -> ImageResult<DecodedImage> {
        if (!image) return std::unexpected(image.error());
        return DecodedImage{std::move(*image), resolution};
    };
    try {
        switch (format) {
            case ImageFormat::Png: return with_resolution(decode_png(bytes, resolution));
            case ImageFormat::Jpeg: return with_resolution(decode_jpeg(bytes, resolution));
            case ImageFormat::Gif: return with_resolution(decode_gif(bytes));
            case ImageFormat::Tiff: return with_resolution(decode_tiff(bytes, resolution));
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(decode_error(format, "out of memory"));
    } catch (const std::length_error&) {
        return std::unexpected(decode_error(format, "out of memory"));
    }
    return std::unexpected(decode_error(format, "unknown image format"));
}

ImageResult<sorvane_core::Image> open_image(const std::filesystem::path& path) {
    auto decoded = open_image_with_resolution(path);
    if (!decoded) return std::unexpected(decoded.error());
    return std::move(decoded->image);
}

ImageResult<DecodedImage> open_image_with_resolution(const std::filesystem::path& path) {
    const auto format = image_format_from_extension(path);
    if (!format) {
        return std::unexpected(
            ImageError{"Unsupported image file type: " + path.string() + " (use PNG, JPEG, GIF or TIFF)."});
    }
    const auto bytes = sorvane_core::read_file(path, max_file_bytes);
    if (!bytes) {
        return std::unexpected(ImageError{"Could not read " + path.string() + ": " + sorvane_core::read_error_text(bytes.error())});
    }
    return decode_image_with_resolution(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
                                        *format);
}

ImageResult<std::vector<std::uint8_t>> encode_png_gray(const sorvane_core::Image& gray) {
    if (gray.format != PixelFormat::Gray8) {
        return std::unexpected(ImageError{"Could not encode the PNG image: the image is not 8-bit greyscale"});
    }
    return encode_png_image(gray);
}

ImageResult<std::vector<std::uint8_t>> encode_png_image(const sorvane_core::Image& image) {
    try {
        return encode_png(image);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ImageError{"Could not encode the PNG image: out of memory"});
    }
}

}  // namespace sorvane_zpl
