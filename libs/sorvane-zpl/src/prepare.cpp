#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "convert_internal.hpp"

#include "image_ops.hpp"
#include "sorvane/zpl.hpp"

namespace sorvane_zpl {

namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

std::uint32_t scaled(float s, std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(std::round(s * static_cast<float>(v)), 1.0f));
}

std::uint32_t centre_offset(std::uint32_t outer, std::uint32_t inner) {
    return outer > inner ? (outer - inner) / 2 : 0;
}

sorvane_core::Image centred_on_canvas(const sorvane_core::Image& img, Size label) {
    sorvane_core::Image canvas = white_canvas(label.first, label.second, img.format);
    paste(canvas, img, centre_offset(label.first, img.width), centre_offset(label.second, img.height));
    return canvas;
}

bool is_landscape(std::uint32_t w, std::uint32_t h) { return w > h; }

// A grey image of that size in `out`'s memory, its pixels left as they were: every one is
// written next.
void reshape(sorvane_core::Image& out, std::uint32_t width, std::uint32_t height) {
    out.width = width;
    out.height = height;
    out.format = PixelFormat::Gray8;
    out.pixels.resize(std::size_t(width) * height);
}

bool turns(RotateMode::Value mode, const sorvane_core::Image& img, Size label) {
    if (mode == RotateMode::Auto) return is_landscape(img.width, img.height) != is_landscape(label.first, label.second);
    return mode != RotateMode::None;
}

sorvane_core::Image rotated(const sorvane_core::Image& img, RotateMode::Value mode) {
    switch (mode) {
        case RotateMode::Right: return rotate_right(img);
        case RotateMode::Rotate180: return rotate_half(img);
        case RotateMode::Auto:
        case RotateMode::Left:
        case RotateMode::None: break;
    }
    return rotate_left(img);
}

// Only for an image whose size differs from the label's.
sorvane_core::Image fitted(const sorvane_core::Image& img, FitMode::Value fit, Size label, ResizeFilter filter) {
    const auto [lw, lh] = label;
    const float sx = static_cast<float>(lw) / static_cast<float>(img.width);
    const float sy = static_cast<float>(lh) / static_cast<float>(img.height);
    switch (fit) {
        case FitMode::Stretch: return resize(img, lw, lh, filter);
        case FitMode::Cover: {
            const float s = std::max(sx, sy);
            sorvane_core::Image big = resize(img, scaled(s, img.width), scaled(s, img.height), filter);
            const std::uint32_t left = std::min(centre_offset(big.width, lw), big.width);
            const std::uint32_t top = std::min(centre_offset(big.height, lh), big.height);
            const std::uint32_t w = std::min(big.width - left, lw);
            const std::uint32_t h = std::min(big.height - top, lh);
            if (left == 0 && top == 0 && w == big.width && h == big.height) return big;
            return crop(big, Box{left, top, left + w - 1, top + h - 1});
        }
        case FitMode::Contain:
        case FitMode::Actual:  // only a label-sized source comes here, fitted as Contain fits
            break;
    }
    const float s = std::min(sx, sy);
    return centred_on_canvas(resize(img, scaled(s, img.width), scaled(s, img.height), filter), label);
}

// FitMode::Actual: the content at its physical size (`scale` dots per source pixel), centred
// on the label. It is turned a quarter when it fits only that way round (or, when it fits
// neither way, as Auto turns any image), and shrunk as Contain shrinks only when it does not
// fit; a page with no content gives a white label.
sorvane_core::Image at_actual_size(const sorvane_core::Image& img, RotateMode::Value rotate, Size label,
                                   SourceScale scale, ResizeFilter filter) {
    const auto [lw, lh] = label;
    const auto box = content_box(img);
    if (!box) return white_canvas(lw, lh, img.format);
    sorvane_core::Image cut = crop(img, *box);
    float width = static_cast<float>(cut.width) * scale.x;  // in dots, before rounding
    float height = static_cast<float>(cut.height) * scale.y;
    const auto dots = [](float v) { return std::max(std::round(v), 1.0f); };
    const auto fits = [&](float w, float h) { return dots(w) <= float(lw) && dots(h) <= float(lh); };

    bool turn = rotate != RotateMode::None;
    if (rotate == RotateMode::Auto) {
        turn = !fits(width, height) &&
               (fits(height, width) || (width > height) != is_landscape(lw, lh));
    }
    if (turn) {
        cut = rotated(cut, rotate);
        if (rotate != RotateMode::Rotate180) std::swap(width, height);
    }
    const float s = fits(width, height) ? 1.0f : std::min(float(lw) / width, float(lh) / height);
    const auto w = static_cast<std::uint32_t>(dots(s * width));
    const auto h = static_cast<std::uint32_t>(dots(s * height));
    if (w != cut.width || h != cut.height) cut = resize(cut, w, h, filter);
    return centred_on_canvas(cut, label);
}

// A source whose physical size is the label's is the label itself: under Actual it goes the
// way Contain takes it, so a 4x6 page prints alike under either choice.
bool label_sized(const sorvane_core::Image& img, Size label, SourceScale scale) {
    return std::max(std::round(static_cast<float>(img.width) * scale.x), 1.0f) == static_cast<float>(label.first) &&
           std::max(std::round(static_cast<float>(img.height) * scale.y), 1.0f) == static_cast<float>(label.second);
}

// Nothing when the image stays as it is.
std::optional<sorvane_core::Image> recentred(const sorvane_core::Image& img, Size label, ResizeFilter filter) {
    const auto [lw, lh] = label;
    const auto box = content_box(img);
    if (!box) {
        if (img.width == lw && img.height == lh) return std::nullopt;
        return centred_on_canvas(img, label);
    }
    const std::uint64_t cw = box->width();
    const std::uint64_t ch = box->height();
    const auto margin = [](std::int64_t v) { return v < 0 ? 0 : v; };
    const std::int64_t left = box->left;
    const std::int64_t top = box->top;
    const std::int64_t right = margin(std::int64_t(lw) - (std::int64_t(box->right) + 1));
    const std::int64_t bottom = margin(std::int64_t(lh) - (std::int64_t(box->bottom) + 1));
    const bool keep = img.width == lw && img.height == lh && ch * 100 >= std::uint64_t(lh) * 97 &&
                      cw * 100 >= std::uint64_t(lw) * 97 && std::abs(left - right) <= 4 &&
                      std::abs(top - bottom) <= 4;
    if (keep) return std::nullopt;

    sorvane_core::Image cut = crop(img, *box);
    if (cut.width > lw || cut.height > lh) {
        const float s = std::min(static_cast<float>(lw) / static_cast<float>(cut.width),
                                 static_cast<float>(lh) / static_cast<float>(cut.height));
        cut = resize(cut, scaled(s, cut.width), scaled(s, cut.height), filter);
    }
    return centred_on_canvas(cut, label);
}

// Luminance in single precision, added in this order, as both monochrome methods define it.
float luminance(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return static_cast<float>(r) * 0.299f + static_cast<float>(g) * 0.587f + static_cast<float>(b) * 0.114f;
}

void thresholded(const sorvane_core::Image& img, std::uint8_t threshold, sorvane_core::Image& out) {
    const auto rounded = [](float l) { return std::min(std::round(l), 255.0f); };
    reshape(out, img.width, img.height);
    const std::size_t count = std::size_t(img.width) * img.height;
    const std::uint8_t* in = img.pixels.data();
    std::uint8_t* o = out.pixels.data();
    if (img.format == PixelFormat::Gray8) {
        // The rounded luminance of a grey level grows with the level, so the levels that
        // print white are those from one cut-off up: one comparison a dot, which the
        // compiler does many dots at a time.
        unsigned cut = 256;
        for (unsigned v = 256; v-- > 0;) {
            const auto b = static_cast<std::uint8_t>(v);
            if (rounded(luminance(b, b, b)) < threshold) break;
            cut = v;
        }
        if (cut > 255) {
            std::fill(o, o + count, std::uint8_t{0});
        } else {
            const auto c = static_cast<std::uint8_t>(cut);
            for (std::size_t i = 0; i < count; ++i) o[i] = in[i] >= c ? 255 : 0;
        }
    } else {
        // A rounded luminance reaches the threshold exactly when the luminance reaches it less
        // a half (a threshold is at most 255, so the cap at 255 never decides): the same
        // dots, compared without a rounding call a dot.
        const float reach = static_cast<float>(threshold) - 0.5f;
        for (std::size_t i = 0; i < count; ++i) {
            o[i] = luminance(in[3 * i], in[3 * i + 1], in[3 * i + 2]) >= reach ? 255 : 0;
        }
    }
}

void diffused(const sorvane_core::Image& img, std::uint8_t threshold, sorvane_core::Image& out,
              std::vector<float>& lum) {
    const std::uint32_t w = img.width;
    const std::uint32_t h = img.height;
    const unsigned ch = img.channels();
    lum.resize(std::size_t(w) * h);
    for (std::size_t i = 0; i < lum.size(); ++i) {
        const std::uint8_t* p = img.pixels.data() + i * ch;
        lum[i] = ch == 1 ? luminance(p[0], p[0], p[0]) : luminance(p[0], p[1], p[2]);
    }
    reshape(out, w, h);
    const float t = threshold;
    for (std::uint32_t y = 0; y < h; ++y) {
        float* row = lum.data() + std::size_t(y) * w;
        float* below = y + 1 < h ? row + w : nullptr;
        std::uint8_t* o = out.row(y);
        for (std::uint32_t x = 0; x < w; ++x) {
            const float value = row[x] < t ? 0.0f : 255.0f;
            o[x] = static_cast<std::uint8_t>(value);
            const float e = row[x] - value;
            if (x + 1 < w) row[x + 1] += e * 7.0f * 0.0625f;
            if (below) {
                if (x > 0) below[x - 1] += e * 3.0f * 0.0625f;
                below[x] += e * 5.0f * 0.0625f;
                if (x + 1 < w) below[x + 1] += e * 1.0f * 0.0625f;
            }
        }
    }
}

}  // namespace

namespace {

// The steps of prepare_label_image. `owned`, when given, is the source itself, given up: it is
// turned into the working format in place and freed by the first step that replaces it, so a
// large decoded image is never held twice.
void prepare_steps(const sorvane_core::Image& source, sorvane_core::Image* owned, const ConvertOptions& options,
                   SourceScale scale, sorvane_core::Image& label,
                   std::vector<float>& diffusion) {
    const Size size = options.label_dots();
    const ResizeFilter filter = options.dither == DitherMode::Barcode ? ResizeFilter::Nearest : ResizeFilter::Lanczos3;

    // Each step that changes the picture makes a new one; a page rendered grey at the
    // label's size, already filling it (the usual print job), passes through untouched and
    // is reduced to black and white straight from the renderer's raster.
    const sorvane_core::Image* img = &source;
    sorvane_core::Image working;
    const auto replace = [&](sorvane_core::Image next) {
        working = std::move(next);
        img = &working;
        if (owned) *std::exchange(owned, nullptr) = sorvane_core::Image();
    };
    if (source.format != PixelFormat::Gray8 && source.format != PixelFormat::Rgb8) {
        if (owned) {
            drop_alpha_in_place(*owned);
        } else {
            replace(to_working(source));
        }
    }
    if (options.crop_content) {
        if (const auto box = content_box(*img)) replace(crop(*img, *box));
    }
    if (options.fit == FitMode::Actual && !label_sized(*img, size, scale)) {
        // Placed and centred by its content box already.
        replace(at_actual_size(*img, options.rotate, size, scale, filter));
    } else {
        if (turns(options.rotate, *img, size)) replace(rotated(*img, options.rotate));
        if (img->width != size.first || img->height != size.second) replace(fitted(*img, options.fit, size, filter));
        if (auto centred = recentred(*img, size, filter)) replace(std::move(*centred));
    }
    if (options.dither == DitherMode::Photo) {
        diffused(*img, options.threshold, label, diffusion);
    } else {
        thresholded(*img, options.threshold, label);
    }
}

}  // namespace

void prepare_label_image_into(const sorvane_core::Image& source, const ConvertOptions& options, SourceScale scale,
                              sorvane_core::Image& label,
                              std::vector<float>& diffusion) {
    prepare_steps(source, nullptr, options, scale, label, diffusion);
}

sorvane_core::Image prepare_label_image(const sorvane_core::Image& source, const ConvertOptions& options,
                                        SourceScale scale) {
    sorvane_core::Image label;
    std::vector<float> diffusion;
    prepare_steps(source, nullptr, options, scale, label, diffusion);
    return label;
}

sorvane_core::Image prepare_label_image(sorvane_core::Image&& source, const ConvertOptions& options,
                                        SourceScale scale) {
    sorvane_core::Image label;
    std::vector<float> diffusion;
    prepare_steps(source, &source, options, scale, label, diffusion);
    return label;
}

}  // namespace sorvane_zpl
