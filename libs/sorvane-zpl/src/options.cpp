/*
 * Turns a caller's text and numbers into a ConvertOptions whose label is known to fit the dot
 * limits, and does the inch, point and pixel arithmetic for later steps. from_strings parses the
 * label, settles the dpi, checks the size in dots, and only then reads the mode names, which
 * cannot fail. label_dots repeats the same rounding on the stored size, so it relies on that check
 * having been made. Pages printed at actual size get their own check in actual_render_size.
 * Failures come back as ZplError values, whose message() builds the text shown to the user.
 */
#include <cmath>
#include "sorvane/overloaded.hpp"
#include "sorvane/text.hpp"
#include "sorvane/zpl.hpp"

namespace sorvane_zpl {

namespace {

// Trims and lower-cases first, so " Cover " and "COVER" both match "cover" in the from_str
// functions below.
std::string choice(std::string_view text) { return sorvane_core::ascii_lower(sorvane_core::trim_unicode(text)); }

// Rounds half away from zero in single precision, as the label geometry is defined.
double dots_for(float inches, std::uint32_t dpi) {
    // The product is taken in float and only then widened: 2.5 inches at 203 dpi is 507.5, which
    // rounds to 508. Multiplying in double could move sizes near a half to another dot.
    return std::round(static_cast<double>(inches * static_cast<float>(dpi)));
}

// Makes a dot count printable in an error message, so even absurd sizes can be reported.
std::uint64_t saturate(double dots) {
    // Written as a negated comparison so that NaN takes this branch too; casting NaN or a value
    // beyond 64 bits to an integer is undefined.
    if (!(dots < 1e18)) return 1'000'000'000'000'000'000ULL;
    return dots < 1 ? 1 : static_cast<std::uint64_t>(dots);
}

}  // namespace

// Unknown text is not an error: it gives Contain, so a misspelt mode passes silently.
FitMode::Value FitMode::from_str(std::string_view text) {
    const auto t = choice(text);
    if (t == "cover") return Cover;
    if (t == "stretch") return Stretch;
    if (t == "actual") return Actual;
    return Contain;
}

// The half turn is spelt "180"; text that matches no case gives Auto, not None.
RotateMode::Value RotateMode::from_str(std::string_view text) {
    const auto t = choice(text);
    if (t == "none") return None;
    if (t == "left") return Left;
    if (t == "right") return Right;
    if (t == "180") return Rotate180;
    return Auto;
}

CompressionMode::Value CompressionMode::from_str(std::string_view text) {
    const auto t = choice(text);
    if (t == "rle") return Rle;
    if (t == "plain") return Plain;
    return Z64;
}

// Digits are accepted beside the names, and their meaning belongs to this setting alone: "1" is
// Photo here but Continuous in MediaSense.
DitherMode::Value DitherMode::from_str(std::string_view text) {
    const auto t = choice(text);
    if (t == "photo" || t == "image" || t == "dither" || t == "1") return Photo;
    if (t == "none" || t == "plain" || t == "2") return None;
    return Barcode;
}

// "gap" has no case of its own; it reaches Gap through the fallback, as unknown text does.
MediaSense::Value MediaSense::from_str(std::string_view text) {
    const auto t = choice(text);
    if (t == "continuous" || t == "roll" || t == "1") return Continuous;
    if (t == "mark" || t == "blackmark" || t == "black-mark" || t == "3") return Mark;
    return Gap;
}

std::string ZplError::message() const {
    // Each alternative of kind_ is handled by its own lambda, so a new kind of error needs one
    // here before this compiles.
    return std::visit(
        sorvane_core::overloaded{
            [](const Core& k) -> std::string { return k.inner.message(); },
            [](const Compress& k) -> std::string { return "Could not compress graphic data: " + k.text; },
            [](const LabelTooLarge& k) -> std::string {
                return "Label size " + k.label + " is too large to print: " + std::to_string(k.width_dots) +
                       " x " + std::to_string(k.height_dots) + " dots at " + std::to_string(k.dpi) +
                       " dpi. Labels can be at most " + std::to_string(max_label_dots_per_axis) +
                       " dots along each side and " + std::to_string(max_label_dots_total) + " dots in all.";
            },
            [](const PageTooLarge& k) -> std::string {
                return "Page " + std::to_string(k.page) + " is too large to print at its actual size: " +
                       std::to_string(k.width_dots) + " x " + std::to_string(k.height_dots) + " dots at " +
                       std::to_string(k.dpi) + " dpi. Pages printed at actual size can be at most " +
                       std::to_string(max_label_dots_per_axis) + " dots along each side and " +
                       std::to_string(max_label_dots_total) + " dots in all.";
            },
        },
        kind_);
}

// The pointer refers to storage inside this error, so it must not outlive it. It is null for
// errors that did not start in the core library.
const sorvane_core::CoreError* ZplError::cause() const {
    const auto* core = std::get_if<Core>(&kind_);
    return core ? &core->inner : nullptr;
}

ZplResult<ConvertOptions> ConvertOptions::from_strings(std::string_view label, std::uint32_t dpi,
                                                       std::uint8_t threshold, std::string_view fit,
                                                       std::string_view rotate, bool crop_content,
                                                       std::uint8_t darkness, std::uint8_t speed,
                                                       std::string_view compression, std::string_view dither,
                                                       std::string_view media_sense) {
    const auto size = sorvane_core::parse_label_size(label);
    if (!size) return std::unexpected(ZplError(ZplError::Core{size.error()}));

    ConvertOptions options;
    options.label = *size;
    // Set before the size check, because both the check and later conversions must use the value
    // printer_dpi returns, not the raw argument.
    options.dpi = printer_dpi(dpi);

    // Checked here, before any raster exists, so no later step can be asked for a bitmap
    // that no printer could address or that would exhaust memory.
    const double w = dots_for(size->width, options.dpi);
    const double h = dots_for(size->height, options.dpi);
    // The negated comparisons also reject NaN. Raising each side to 1.0 matches the one-dot
    // minimum of label_dots, and the area is multiplied in double, so it cannot wrap as an integer
    // product could.
    if (!(w <= max_label_dots_per_axis) || !(h <= max_label_dots_per_axis) ||
        std::max(w, 1.0) * std::max(h, 1.0) > static_cast<double>(max_label_dots_total)) {
        const std::string label = sorvane_core::trim_float(size->width) + "x" + sorvane_core::trim_float(size->height);
        return std::unexpected(ZplError(ZplError::LabelTooLarge{label, options.dpi, saturate(w), saturate(h)}));
    }

    options.fit = FitMode::from_str(fit);
    options.rotate = RotateMode::from_str(rotate);
    options.compression = CompressionMode::from_str(compression);
    options.dither = DitherMode::from_str(dither);
    options.media_sense = MediaSense::from_str(media_sense);
    // The numeric settings are stored as given; out-of-range speed and darkness are not refused
    // here.
    options.threshold = threshold;
    options.crop_content = crop_content;
    options.darkness = darkness;
    options.speed = speed;
    return options;
}

// A side that rounds to nothing still gets one dot: 0.001 inch at 203 dpi is 0.203, rounds to 0
// and becomes 1. The cast to 32 bits needs the upper bound that from_strings checks.
std::pair<std::uint32_t, std::uint32_t> ConvertOptions::label_dots() const {
    const auto axis = [&](float inches) {
        return static_cast<std::uint32_t>(std::max(dots_for(inches, dpi), 1.0));
    };
    return {axis(label.width), axis(label.height)};
}

// Asks for at least 64 dots each way, so the result can exceed label_dots: a 0.25 x 6 inch label
// at 203 dpi is 51 x 1218 dots but asks for 64 x 1218.
std::pair<std::uint32_t, std::uint32_t> ConvertOptions::render_request_size() const {
    const auto [w, h] = label_dots();
    return {std::max<std::uint32_t>(w, 64), std::max<std::uint32_t>(h, 64)};
}

// A point is 1/72 inch, so a 612 x 792 point page at 203 dpi gives 1725.5 and 2233, rounded to
// 1726 x 2233. The page number serves only the error message.
ZplResult<std::pair<std::uint32_t, std::uint32_t>> ConvertOptions::actual_render_size(double width_points,
                                                                                    double height_points,
                                                                                    std::uint64_t page) const {
    // The same bounds as a label's: the page's raster is held about as often as a label's.
    const double w = std::max(std::round(width_points * dpi / 72.0), 1.0);
    const double h = std::max(std::round(height_points * dpi / 72.0), 1.0);
    // Both sides are already at least 1 here, so the area needs no further minimum; a NaN passes
    // through std::max unchanged and is refused here.
    if (!(w <= max_label_dots_per_axis) || !(h <= max_label_dots_per_axis) ||
        w * h > static_cast<double>(max_label_dots_total)) {
        return std::unexpected(ZplError(ZplError::PageTooLarge{page, dpi, saturate(w), saturate(h)}));
    }
    return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// Gives printer dots per source pixel, separately for each axis so that non-square pixels keep
// their shape: 100 pixels an inch at 200 dpi gives 2. Without a resolution the result is a default
// SourceScale.
SourceScale source_scale(const std::optional<ImageResolution>& resolution, std::uint32_t dpi) {
    if (!resolution) return {};
    return {static_cast<float>(dpi / resolution->x), static_cast<float>(dpi / resolution->y)};
}

}  // namespace sorvane_zpl
