#include "image_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace sorvane_zpl {

namespace {

constexpr std::uint8_t content_limit = 242;

// Whether any of eight bytes is content (242 or less), all eight at once: a byte is content
// when 255 minus it exceeds 12. Adding 115 to a byte below 128 sets its high bit exactly when
// it exceeds 12; a byte of 128 or more has the high bit already (its carry may spill into
// the next byte, but the word is content anyway).
bool has_content(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    const std::uint64_t inverted = ~v;
    return (((inverted + 0x7373737373737373ULL) | inverted) & 0x8080808080808080ULL) != 0;
}

// First content byte of a row from the left, or `size` when there is none.
std::size_t first_content(const std::uint8_t* row, std::size_t size) {
    std::size_t i = 0;
    while (i + 8 <= size && !has_content(row + i)) i += 8;
    while (i < size && row[i] > content_limit) ++i;
    return i;
}

// Last content byte of a row that has one.
std::size_t last_content(const std::uint8_t* row, std::size_t size) {
    std::size_t end = size;
    while (end >= 8 && !has_content(row + end - 8)) end -= 8;
    std::size_t i = end - 1;
    while (row[i] > content_limit) --i;
    return i;
}

}  // namespace

Image to_working(const Image& source) {
    const unsigned in_ch = source.channels();
    const bool grey = source.format == PixelFormat::Gray8 || source.format == PixelFormat::GrayAlpha8;
    if (source.format == PixelFormat::Gray8 || source.format == PixelFormat::Rgb8) return source;
    Image out(source.width, source.height, grey ? PixelFormat::Gray8 : PixelFormat::Rgb8);
    const unsigned out_ch = out.channels();
    const std::size_t count = std::size_t(source.width) * source.height;
    const std::uint8_t* in = source.pixels.data();
    std::uint8_t* o = out.pixels.data();
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(o + i * out_ch, in + i * in_ch, out_ch);
    }
    return out;
}

std::optional<Box> content_box(const Image& img) {
    const unsigned ch = img.channels();
    const std::size_t stride = img.stride();
    std::optional<Box> box;
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const std::uint8_t* row = img.row(y);
        const std::size_t first = first_content(row, stride);
        if (first == stride) continue;
        const std::size_t last = last_content(row, stride);
        const auto left = static_cast<std::uint32_t>(first / ch);
        const auto right = static_cast<std::uint32_t>(last / ch);
        if (!box) {
            box = Box{left, y, right, y};
        } else {
            box->left = std::min(box->left, left);
            box->right = std::max(box->right, right);
            box->bottom = y;
        }
    }
    return box;
}

Image crop(const Image& img, const Box& box) {
    Image out(box.width(), box.height(), img.format);
    const unsigned ch = img.channels();
    for (std::uint32_t y = 0; y < out.height; ++y) {
        std::memcpy(out.row(y), img.row(box.top + y) + std::size_t(box.left) * ch, out.stride());
    }
    return out;
}

Image rotate_left(const Image& img) {
    Image out(img.height, img.width, img.format);
    const unsigned ch = img.channels();
    // Source (x, y) lands at (y, width - 1 - x).
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const std::uint8_t* in = img.row(y);
        for (std::uint32_t x = 0; x < img.width; ++x) {
            std::memcpy(out.row(img.width - 1 - x) + std::size_t(y) * ch, in + std::size_t(x) * ch, ch);
        }
    }
    return out;
}

Image rotate_right(const Image& img) {
    Image out(img.height, img.width, img.format);
    const unsigned ch = img.channels();
    // Source (x, y) lands at (height - 1 - y, x).
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const std::uint8_t* in = img.row(y);
        const std::size_t col = std::size_t(img.height - 1 - y) * ch;
        for (std::uint32_t x = 0; x < img.width; ++x) {
            std::memcpy(out.row(x) + col, in + std::size_t(x) * ch, ch);
        }
    }
    return out;
}

Image rotate_half(const Image& img) {
    Image out(img.width, img.height, img.format);
    const unsigned ch = img.channels();
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const std::uint8_t* in = img.row(y);
        std::uint8_t* o = out.row(img.height - 1 - y);
        for (std::uint32_t x = 0; x < img.width; ++x) {
            std::memcpy(o + std::size_t(img.width - 1 - x) * ch, in + std::size_t(x) * ch, ch);
        }
    }
    return out;
}

namespace {

Image resize_nearest(const Image& img, std::uint32_t width, std::uint32_t height) {
    Image out(width, height, img.format);
    const unsigned ch = img.channels();
    std::vector<std::size_t> src_x(width);
    for (std::uint32_t x = 0; x < width; ++x) {
        const double sx = (x + 0.5) * img.width / width;
        src_x[x] = std::min<std::size_t>(static_cast<std::size_t>(sx), img.width - 1) * ch;
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        const double sy = (y + 0.5) * img.height / height;
        const std::uint8_t* in = img.row(std::min<std::uint32_t>(static_cast<std::uint32_t>(sy), img.height - 1));
        std::uint8_t* o = out.row(y);
        if (ch == 1) {
            for (std::uint32_t x = 0; x < width; ++x) o[x] = in[src_x[x]];
        } else {
            for (std::uint32_t x = 0; x < width; ++x) std::memcpy(o + std::size_t(x) * ch, in + src_x[x], ch);
        }
    }
    return out;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double a = x * std::numbers::pi;
    return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Per output index: the first source index and the normalised weights that feed it.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // `stride` per output index
    std::size_t stride = 0;
};

Taps lanczos_taps(std::uint32_t in_size, std::uint32_t out_size) {
    const double ratio = double(in_size) / out_size;
    const double scale = std::max(ratio, 1.0);  // widen the kernel when shrinking
    const double support = 3.0 * scale;
    Taps t;
    t.stride = static_cast<std::size_t>(std::ceil(support * 2)) + 2;
    t.first.resize(out_size);
    t.count.resize(out_size);
    t.weights.assign(t.stride * out_size, 0.0f);
    for (std::uint32_t o = 0; o < out_size; ++o) {
        const double centre = (o + 0.5) * ratio;
        const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
        const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
        const std::int64_t begin = std::clamp<std::int64_t>(lo, 0, in_size - 1);
        const std::int64_t end = std::clamp<std::int64_t>(hi, begin + 1, in_size);
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - begin), t.stride);
        double sum = 0;
        std::vector<double> w(n);
        for (std::size_t i = 0; i < n; ++i) {
            w[i] = lanczos3((double(begin + std::int64_t(i)) + 0.5 - centre) / scale);
            sum += w[i];
        }
        t.first[o] = static_cast<std::uint32_t>(begin);
        t.count[o] = static_cast<std::uint32_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            t.weights[o * t.stride + i] = static_cast<float>(sum != 0 ? w[i] / sum : (i == 0 ? 1.0 : 0.0));
        }
    }
    return t;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

Image resize_lanczos(const Image& img, std::uint32_t width, std::uint32_t height) {
    const unsigned ch = img.channels();
    // Horizontal pass into floats, then vertical pass into bytes: one rounding in all.
    const Taps tx = lanczos_taps(img.width, width);
    std::vector<float> mid(std::size_t(width) * img.height * ch);
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const std::uint8_t* in = img.row(y);
        float* m = mid.data() + std::size_t(y) * width * ch;
        for (std::uint32_t x = 0; x < width; ++x) {
            const float* w = tx.weights.data() + x * tx.stride;
            for (unsigned c = 0; c < ch; ++c) {
                float acc = 0;
                for (std::uint32_t i = 0; i < tx.count[x]; ++i) acc += w[i] * in[(tx.first[x] + i) * ch + c];
                m[std::size_t(x) * ch + c] = acc;
            }
        }
    }
    const Taps ty = lanczos_taps(img.height, height);
    Image out(width, height, img.format);
    const std::size_t row_len = std::size_t(width) * ch;
    std::vector<float> acc(row_len);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = ty.weights.data() + y * ty.stride;
        for (std::uint32_t i = 0; i < ty.count[y]; ++i) {
            const float* m = mid.data() + std::size_t(ty.first[y] + i) * row_len;
            for (std::size_t k = 0; k < row_len; ++k) acc[k] += w[i] * m[k];
        }
        std::uint8_t* o = out.row(y);
        for (std::size_t k = 0; k < row_len; ++k) o[k] = to_byte(acc[k]);
    }
    return out;
}

}  // namespace

Image resize(const Image& img, std::uint32_t width, std::uint32_t height, ResizeFilter filter) {
    if (width == img.width && height == img.height) return img;
    return filter == ResizeFilter::Nearest ? resize_nearest(img, width, height) : resize_lanczos(img, width, height);
}

Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height) {
    return resize(image, width, height, ResizeFilter::Lanczos3);
}

Image white_canvas(std::uint32_t width, std::uint32_t height, PixelFormat format) {
    return Image(width, height, format, 255);
}

void paste(Image& canvas, const Image& img, std::uint32_t x, std::uint32_t y) {
    if (x >= canvas.width || y >= canvas.height) return;
    const unsigned ch = canvas.channels();
    const std::uint32_t w = std::min(img.width, canvas.width - x);
    const std::uint32_t h = std::min(img.height, canvas.height - y);
    for (std::uint32_t r = 0; r < h; ++r) {
        std::memcpy(canvas.row(y + r) + std::size_t(x) * ch, img.row(r), std::size_t(w) * ch);
    }
}

}  // namespace sorvane_zpl
