#pragma once
// What the printer application tells IPP clients about labels, and how it reads their answers
// back: media names for the built-in label sizes and the custom roll, label size texts from
// media and raster sizes, and IPP's darkness and speed as the ZPL settings.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvane_printer_app {

struct DriverModel {
    const char* name;         // the name `add -m` takes
    const char* description;  // printer-make-and-model
    std::uint32_t dpi;
};
inline constexpr std::array<DriverModel, 3> driver_models = {{
    {"sorvane_203dpi", "Sorvane ZPL 203dpi", 203},
    {"sorvane_300dpi", "Sorvane ZPL 300dpi", 300},
    {"sorvane_600dpi", "Sorvane ZPL 600dpi", 600},
}};
// The model of a driver name; nothing matches gives the 203 dpi one, as every other road prints
// an unknown resolution at 203.
const DriverModel& driver_model(std::string_view name);

// Margins in hundredths of millimetres. The labels print edge to edge, but a printer that
// says it has no margins gets a page size no one has from CUPS' driverless queue.
inline constexpr int label_margin = 1;
// The smallest custom label the roll takes, in inches: below a quarter inch there is no
// label a ZPL printer feeds.
inline constexpr double min_custom_inches = 0.25;

// The PWG self-describing name of a label size text ("2.25x1.25" gives
// "oe_2.25x1.25-label_2.25x1.25in").
std::string label_media_name(std::string_view label);
// The custom roll's bounds at `dpi`: the smallest label, and the largest one the converter
// takes whatever its shape: the longest side it addresses (max_label_dots_per_axis) long, and
// as wide as its bound on all dots (max_label_dots_total) then leaves.
std::string roll_min_name();
std::string roll_max_name(std::uint32_t dpi);

// A label size text in inches ("4x6", "2.2441x1.2598") for a media size in hundredths of mm.
std::string label_text_from_media(int width_hmm, int length_hmm);
// A label size text in inches for a raster page of `width` x `height` dots at the given
// resolution, read back at that resolution as exactly those dots.
std::string label_text_from_dots(std::uint32_t width, std::uint32_t height, std::uint32_t xdpi, std::uint32_t ydpi);

// IPP's print-darkness (-100 to 100, relative to printer-darkness-configured, 0 to 100) as the
// ZPL darkness 0-30; the defaults (0 and 50) give the other roads' default, 15.
std::uint8_t zpl_darkness(int print_darkness, int darkness_configured);
// IPP's print-speed (hundredths of mm a second) as whole inches a second; 0 (the printer's
// own) gives the other roads' default, 4.
std::uint8_t zpl_speed(int print_speed);

// The conversion settings the other roads offer that IPP has no word for, as vendor
// attributes: NAME in a job, NAME-default and NAME-supported on the printer. A setting
// without choices is a number from 0 to 255.
struct VendorSetting {
    const char* name;
    const char* default_value;
    std::array<std::string_view, 4> choices;
    std::size_t choice_count;
};
inline constexpr VendorSetting threshold_setting = {"sorvane-threshold", "130", {}, 0};
inline constexpr VendorSetting dither_setting = {"sorvane-dither", "barcode", {"barcode", "photo", "none"}, 3};
inline constexpr VendorSetting fit_setting = {"sorvane-fit", "contain", {"contain", "cover", "stretch", "actual"}, 4};
inline constexpr VendorSetting compression_setting = {"sorvane-compression", "z64", {"z64", "rle", "plain"}, 3};
inline constexpr std::array<const VendorSetting*, 4> vendor_settings = {&threshold_setting, &dither_setting,
                                                                         &fit_setting, &compression_setting};
// The printer's own language: raw jobs in it go to the printer untouched.
inline constexpr const char* zpl_mime_type = "application/vnd.zebra-zpl";

// The format of a document by its first bytes, among those this server prints: PDF, PNG,
// JPEG, GIF, TIFF, PWG and Apple raster, and ZPL (a caret or tilde command, after white space);
// null for any other.
const char* sniff_document_format(std::string_view header);

// A threshold value: its number limited to 0-255, or 130 when it is none.
std::uint8_t read_threshold(std::string_view text);

}  // namespace sorvane_printer_app
