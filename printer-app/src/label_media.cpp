/*
 * Translates between IPP's terms and the converter's: sizes become media names or inch texts, and
 * darkness, speed and threshold become numbers in ZPL's ranges. Every size that is calculated
 * passes through one formatter, so names and label texts write numbers alike. The functions keep
 * no state, and out-of-range or unreadable settings are clamped or given a default rather than
 * reported as errors.
 */
#include "label_media.hpp"

#include <algorithm>
#include <charconv>
#include <array>
#include <cctype>
#include <cmath>

#include "sorvane/zpl.hpp"

namespace sorvane_printer_app {

namespace {

// Inches with at most four decimals and no trailing zeros: "4", "2.25", "2.2441".
std::string inches_text(double inches) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, inches, std::chars_format::fixed, 4);
    std::string text = ec == std::errc() ? std::string(buffer, end) : std::string("0");
    // Zeros are trimmed only behind a decimal point: "2.2500" becomes "2.25" and "4.0000" becomes
    // "4", while the fallback "0" would otherwise be emptied.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

}  // namespace

// The fallback looks like a match, so a caller that must refuse unknown names compares the
// returned name itself, as driver_callback does.
const DriverModel& driver_model(std::string_view name) {
    for (const auto& model : driver_models)
        if (name == model.name) return model;
    return driver_models[0];
}

std::string label_media_name(std::string_view label) {
    const std::string size(label);
    return "oe_" + size + "-label_" + size + "in";
}

std::string roll_min_name() {
    const std::string side = inches_text(min_custom_inches);
    return "roll_min_" + side + "x" + side + "in";
}

std::string roll_max_name(std::uint32_t dpi) {
    // Every label within both maxima must fit both of the converter's bounds: the longest
    // side it addresses, and the dots it holds in all, which a roll that long leaves this
    // wide. Rounded down to the hundredth so that the largest label is still inside.
    constexpr std::uint64_t widest_dots = sorvane_zpl::max_label_dots_total / sorvane_zpl::max_label_dots_per_axis;
    // At 203 dpi, 1000 dots are 4.926 inches and give 4.92; inches_text alone would round to the
    // nearest.
    const auto inches = [&](std::uint64_t dots) { return std::floor(double(dots) * 100.0 / double(dpi)) / 100.0; };
    return "roll_max_" + inches_text(inches(widest_dots)) + "x" + inches_text(inches(sorvane_zpl::max_label_dots_per_axis)) +
           "in";
}

std::string label_text_from_media(int width_hmm, int length_hmm) {
    return inches_text(width_hmm / 2540.0) + "x" + inches_text(length_hmm / 2540.0);
}

// Four decimals are off by at most 0.00005 inch, 0.03 of a dot at 600 dpi, so rounding to the
// nearest dot restores the count. A resolution of 0 counts as 1 to avoid dividing by zero.
std::string label_text_from_dots(std::uint32_t width, std::uint32_t height, std::uint32_t xdpi, std::uint32_t ydpi) {
    return inches_text(double(width) / double(std::max<std::uint32_t>(xdpi, 1))) + "x" +
           inches_text(double(height) / double(std::max<std::uint32_t>(ydpi, 1)));
}

std::uint8_t zpl_darkness(int print_darkness, int darkness_configured) {
    const int level = std::clamp(print_darkness + darkness_configured, 0, 100);
    // Adding 50 rounds to the nearest step: level 50 gives 1550 / 100 = 15, and level 52 gives 16.
    return static_cast<std::uint8_t>((30 * level + 50) / 100);
}

std::uint8_t zpl_speed(int print_speed) {
    if (print_speed <= 0) return 4;
    // Half an inch (1270) is added to round to the nearest inch, so 5000 gives 2. The clamp comes
    // before the cast, which would wrap larger values.
    return sorvane_zpl::printer_speed(static_cast<std::uint8_t>(std::clamp((print_speed + 1270) / 2540, 0, 255)));
}

std::uint8_t read_threshold(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // On overflow from_chars leaves the value at 0, so this case is answered first, as the
    // maximum.
    if (ec == std::errc::result_out_of_range) return 255;
    // Text after the digits is ignored ("200x" is 200); a minus sign or leading space counts as no
    // number.
    if (ec != std::errc() || end == text.data()) return 130;
    return static_cast<std::uint8_t>(std::min(value, 255u));
}

const char* sniff_document_format(std::string_view header) {
    struct Magic {
        std::string_view bytes;
        const char* format;
    };
    // The TIFF marks contain a NUL, so their length is given explicitly; a plain literal would end
    // there and "MM" alone would match.
    static constexpr std::array<Magic, 9> magics = {{{"%PDF", "application/pdf"},
                                                    {"\211PNG", "image/png"},
                                                    {"\377\330\377", "image/jpeg"},
                                                    {"GIF87a", "image/gif"},
                                                    {"GIF89a", "image/gif"},
                                                    {std::string_view("II*\0", 4), "image/tiff"},
                                                    {std::string_view("MM\0*", 4), "image/tiff"},
                                                    {"RaS2PwgR", "image/pwg-raster"},
                                                    {"UNIRAST", "image/urf"}}};
    for (const auto& magic : magics)
        if (header.starts_with(magic.bytes)) return magic.format;
    const auto first = header.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && first + 1 < header.size() && (header[first] == '^' || header[first] == '~') &&
        std::isupper(static_cast<unsigned char>(header[first + 1])))
        return zpl_mime_type;
    return nullptr;
}

}  // namespace sorvane_printer_app
