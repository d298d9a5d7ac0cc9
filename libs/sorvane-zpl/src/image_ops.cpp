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

sorvane_core::Image to_working(const sorvane_core::Image& source) {
    const unsigned in_ch = source.channels();
    const bool grey = source.format == PixelFormat::Gray8 || source.format == PixelFormat::GrayAlpha8;
    if (source.format == PixelFormat::Gray8 || source.format == PixelFormat::Rgb8) return source;
    sorvane_core::Image out(source.width, source.height, grey ? PixelFormat::Gray8 : PixelFormat::Rgb8);
    const unsigned out_ch = out.channels();
    const std::size_t count = std::size_t(source.width) * source.height;
    const std::uint8_t* in = source.pixels.data();
    std::uint8_t* o = out.pixels.data();
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(o + i * out_ch, in + i * in_ch, out_ch);
    }
    return out;
}

void drop_alpha_in_place(sorvane_core::Image& image) {
    if (image.format == PixelFormat::Gray8 || image.format == PixelFormat::Rgb8) return;
    const unsigned in_ch = image.channels();
    const PixelFormat format = image.format == PixelFormat::GrayAlpha8 ? PixelFormat::Gray8 : PixelFormat::Rgb8;
    const unsigned out_ch = format == PixelFormat::Gray8 ? 1 : 3;
    const std::size_t count = std::size_t(image.width) * image.height;
    std::uint8_t* p = image.pixels.data();
    // Each pixel moves to an earlier offset, so the pixels not yet read stay intact.
    for (std::size_t i = 0; i < count; ++i) std::memmove(p + i * out_ch, p + i * in_ch, out_ch);
    image.format = format;
    image.pixels.resize(count * out_ch);
}

std::optional<Box> content_box(const sorvane_core::Image& img) {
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

sorvane_core::Image crop(const sorvane_core::Image& img, const Box& box) {
    sorvane_core::Image out(box.width(), box.height(), img.format);
    const unsigned ch = img.channels();
    for (std::uint32_t y = 0; y < out.height; ++y) {
        std::memcpy(out.row(y), img.row(box.top + y) + std::size_t(box.left) * ch, out.stride());
    }
    return out;
}

sorvane_core::Image rotate_left(const sorvane_core::Image& img) {
    sorvane_core::Image out(img.height, img.width, img.format);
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

sorvane_core::Image rotate_right(const sorvane_core::Image& img) {
    sorvane_core::Image out(img.height, img.width, img.format);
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

sorvane_core::Image rotate_half(const sorvane_core::Image& img) {
    sorvane_core::Image out(img.width, img.height, img.format);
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

sorvane_core::Image resize_nearest(const sorvane_core::Image& img, std::uint32_t width, std::uint32_t height) {
    sorvane_core::Image out(width, height, img.format);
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

// The source range and normalised weights that feed one output index. Worked out per output
// index when needed: a table for every index would hold each source row's weights about six
// times over, gigabytes for a tall strip shrunk onto a label.
class LanczosTaps {
public:
    LanczosTaps(std::uint32_t in_size, std::uint32_t out_size)
        : in_size_(in_size),
          ratio_(double(in_size) / out_size),
          scale_(std::max(ratio_, 1.0)),  // widen the kernel when shrinking
          support_(3.0 * scale_),
          capacity_(static_cast<std::size_t>(std::ceil(support_ * 2)) + 2) {}

    // The most source indices one output index reads.
    std::size_t capacity() const { return capacity_; }

    // Fills first, count and weights for output index `o`.
    void at(std::uint32_t o, std::uint32_t& first, std::uint32_t& count, std::vector<float>& weights) const {
        const double centre = (o + 0.5) * ratio_;
        const auto lo = static_cast<std::int64_t>(std::floor(centre - support_));
        const auto hi = static_cast<std::int64_t>(std::ceil(centre + support_));
        const std::int64_t begin = std::clamp<std::int64_t>(lo, 0, in_size_ - 1);
        const std::int64_t end = std::clamp<std::int64_t>(hi, begin + 1, in_size_);
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - begin), capacity_);
        double sum = 0;
        raw_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            raw_[i] = lanczos3((double(begin + std::int64_t(i)) + 0.5 - centre) / scale_);
            sum += raw_[i];
        }
        first = static_cast<std::uint32_t>(begin);
        count = static_cast<std::uint32_t>(n);
        weights.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            weights[i] = static_cast<float>(sum != 0 ? raw_[i] / sum : (i == 0 ? 1.0 : 0.0));
        }
    }

private:
    std::int64_t in_size_;
    double ratio_, scale_, support_;
    std::size_t capacity_;
    mutable std::vector<double> raw_;
};

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

sorvane_core::Image resize_lanczos(const sorvane_core::Image& img, std::uint32_t width, std::uint32_t height) {
    const unsigned ch = img.channels();
    const std::size_t row_len = std::size_t(width) * ch;
    // Horizontal pass into floats, then vertical pass into bytes: one rounding in all. The
    // horizontal pass is kept only for the window of source rows the current output row
    // reads (the windows only move down), not for the whole picture.
    const LanczosTaps horizontal(img.width, width);
    std::vector<std::uint32_t> tx_first(width), tx_count(width);
    std::vector<float> tx_weights(std::size_t(width) * horizontal.capacity());
    std::vector<float> taps;
    for (std::uint32_t x = 0; x < width; ++x) {
        horizontal.at(x, tx_first[x], tx_count[x], taps);
        std::copy(taps.begin(), taps.end(), tx_weights.begin() + std::ptrdiff_t(x * horizontal.capacity()));
    }
    const LanczosTaps vertical(img.height, height);
    const std::size_t window = std::min<std::size_t>(vertical.capacity(), img.height);
    std::vector<float> mid(window * row_len);
    std::uint32_t next_row = 0;  // the first source row not yet through the horizontal pass
    const auto horizontal_pass = [&](std::uint32_t y) {
        const std::uint8_t* in = img.row(y);
        float* m = mid.data() + (y % window) * row_len;
        for (std::uint32_t x = 0; x < width; ++x) {
            const float* w = tx_weights.data() + std::size_t(x) * horizontal.capacity();
            for (unsigned c = 0; c < ch; ++c) {
                float acc = 0;
                for (std::uint32_t i = 0; i < tx_count[x]; ++i) acc += w[i] * in[(tx_first[x] + i) * ch + c];
                m[std::size_t(x) * ch + c] = acc;
            }
        }
    };

    sorvane_core::Image out(width, height, img.format);
    std::vector<float> acc(row_len);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint32_t first = 0, count = 0;
        vertical.at(y, first, count, taps);
        for (next_row = std::max(next_row, first); next_row < first + count; ++next_row) horizontal_pass(next_row);
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::uint32_t i = 0; i < count; ++i) {
            const float* m = mid.data() + ((first + i) % window) * row_len;
            const float w = taps[i];
            for (std::size_t k = 0; k < row_len; ++k) acc[k] += w * m[k];
        }
        std::uint8_t* o = out.row(y);
        for (std::size_t k = 0; k < row_len; ++k) o[k] = to_byte(acc[k]);
    }
    return out;
}

}  // namespace

sorvane_core::Image resize(const sorvane_core::Image& img, std::uint32_t width, std::uint32_t height,
                           ResizeFilter filter) {
    if (width == img.width && height == img.height) return img;
    return filter == ResizeFilter::Nearest ? resize_nearest(img, width, height) : resize_lanczos(img, width, height);
}

sorvane_core::Image resize_lanczos3(const sorvane_core::Image& image, std::uint32_t width, std::uint32_t height) {
    return resize(image, width, height, ResizeFilter::Lanczos3);
}

sorvane_core::Image white_canvas(std::uint32_t width, std::uint32_t height, PixelFormat format) {
    return sorvane_core::Image(width, height, format, 255);
}

void paste(sorvane_core::Image& canvas, const sorvane_core::Image& img, std::uint32_t x, std::uint32_t y) {
    if (x >= canvas.width || y >= canvas.height) return;
    const unsigned ch = canvas.channels();
    const std::uint32_t w = std::min(img.width, canvas.width - x);
    const std::uint32_t h = std::min(img.height, canvas.height - y);
    for (std::uint32_t r = 0; r < h; ++r) {
        std::memcpy(canvas.row(y + r) + std::size_t(x) * ch, img.row(r), std::size_t(w) * ch);
    }
}

}  // namespace sorvane_zpl
