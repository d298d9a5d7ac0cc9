// The names and numbers the printer application trades with IPP clients: each must come back
// as the label the other roads print, in the same dots.

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <string>
#include <vector>

#include "label_media.hpp"
#include "printer_app.hpp"
#include "sorvane/core.hpp"
#include "sorvane/zpl.hpp"

namespace {

using namespace sorvane_printer_app;

// CUPS' own reading of a PWG name, as the clients and PAPPL do it.
std::pair<int, int> pwg_size(const std::string& name) {
    // Sizes are in hundredths of a millimetre: a 4x6 inch label gives 10160 by 15240. A name CUPS
    // can't parse gives null, turned into 0 by 0 below so that callers can test the width.
    const pwg_media_t* media = pwgMediaForPWG(name.c_str());
    return media ? std::pair{media->width, media->length} : std::pair{0, 0};
}

std::pair<std::uint32_t, std::uint32_t> dots(const std::string& label, std::uint32_t dpi) {
    // Only the label and the resolution vary, so results can be compared; options the converter
    // refuses become 0 by 0.
    auto options = sorvane_zpl::ConvertOptions::from_strings(label, dpi, 130, "contain", "none", false, 15, 4, "z64",
                                                            "barcode", "gap");
    return options ? options->label_dots() : std::pair<std::uint32_t, std::uint32_t>{0, 0};
}

TEST(LabelMedia, EachBuiltInSizeRoundTripsThroughItsPwgNameToTheSameDots) {
    for (const auto label : sorvane_core::builtin_label_sizes) {
        SCOPED_TRACE(std::string(label));
        const std::string name = label_media_name(label);
        const auto [width, length] = pwg_size(name);
        ASSERT_GT(width, 0) << name;
        const std::string back = label_text_from_media(width, length);
        // Compared in dots, not as text: the label may be written differently as long as its size
        // in dots is the same.
        for (const std::uint32_t dpi : {203u, 300u, 600u}) EXPECT_EQ(dots(back, dpi), dots(std::string(label), dpi));
    }
    EXPECT_EQ(label_media_name("2.25x1.25"), "oe_2.25x1.25-label_2.25x1.25in");
}

TEST(LabelMedia, TheCustomRollSpansAQuarterInchToTheLargestLabelTheConverterTakes) {
    struct Row {
        std::uint32_t dpi;
        const char* max;
    };
    // The limit is in dots, so the inches shrink as the resolution grows: 157.63 in at 203 dpi and
    // 53.33 in at 600 dpi both come to just under 32000 dots.
    const Row rows[] = {{203, "roll_max_15.39x157.63in"}, {300, "roll_max_10.41x106.66in"},
                        {600, "roll_max_5.2x53.33in"}};
    EXPECT_EQ(roll_min_name(), "roll_min_0.25x0.25in");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dpi);
        EXPECT_EQ(roll_max_name(row.dpi), row.max);
        const auto [width, length] = pwg_size(row.max);
        // The largest custom label is one the converter takes, and not much smaller.
        const auto [across, along] = dots(label_text_from_media(width, length), row.dpi);
        ASSERT_GT(across, 0u);
        EXPECT_LE(along, sorvane_zpl::max_label_dots_per_axis);
        // The slack is two hundredths of an inch in dots, rounded down (4 at 203 dpi, 12 at 600),
        // because the name holds only two decimals.
        EXPECT_GT(along, sorvane_zpl::max_label_dots_per_axis - row.dpi / 50);
        EXPECT_LE(std::uint64_t(across) * along, sorvane_zpl::max_label_dots_total);
        EXPECT_GT(across, sorvane_zpl::max_label_dots_total / sorvane_zpl::max_label_dots_per_axis - row.dpi / 50);
    }
}

TEST(LabelMedia, ARasterPageReadsBackAsItsOwnDots) {
    struct Row {
        std::uint32_t width, height, dpi;
        const char* label;
    };
    // Two decimals would not do: 456 dots at 203 dpi would become 2.25 in, which is 457 dots. With
    // four, 2.2463 times 203 is 455.999, which rounds back to 456.
    const Row rows[] = {{812, 1218, 203, "4x6"},        {456, 253, 203, "2.2463x1.2463"},
                        {457, 254, 203, "2.2512x1.2512"}, {1200, 1800, 300, "4x6"},
                        {1351, 751, 600, "2.2517x1.2517"}, {1, 1, 203, "0.0049x0.0049"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string label = label_text_from_dots(row.width, row.height, row.dpi, row.dpi);
        EXPECT_EQ(label, row.label);
        EXPECT_EQ(dots(label, row.dpi), std::pair(row.width, row.height));
    }
}

TEST(LabelMedia, DarknessAndSpeedComeBackAsTheOtherRoadsSettings) {
    struct Row {
        int print_darkness, configured;
        std::uint8_t darkness;
    };
    // The two numbers add up to a percentage, held between 0 and 100, then scaled to 0 to 30: 10 +
    // 50 is 60, giving 18; -25 + 50 is 25, giving 7.5, rounded up to 8.
    const Row darkness[] = {{0, 50, 15}, {-100, 50, 0}, {100, 50, 30}, {50, 50, 30}, {-50, 50, 0},
                            {10, 50, 18}, {0, 0, 0},     {0, 100, 30},  {-25, 50, 8}};
    for (const auto& row : darkness) {
        SCOPED_TRACE(testing::Message() << row.print_darkness << " + " << row.configured);
        EXPECT_EQ(zpl_darkness(row.print_darkness, row.configured), row.darkness);
    }
    struct SpeedRow {
        int print_speed;
        std::uint8_t speed;
    };
    // 2540 is one inch in hundredths of a millimetre. Speeds round to the nearest inch and stay
    // within 2 to 6: 9120 / 2540 is 3.59, so 4. Zero and negative values give the default 4.
    const SpeedRow speeds[] = {{0, 4}, {2540, 2}, {2 * 2540, 2}, {5 * 2540, 5}, {6 * 2540, 6}, {12 * 2540, 6},
                               {3 * 2540 + 1000, 3}, {3 * 2540 + 1500, 4}, {-5, 4}};
    for (const auto& row : speeds) {
        SCOPED_TRACE(row.print_speed);
        EXPECT_EQ(zpl_speed(row.print_speed), row.speed);
    }
}

TEST(LabelMedia, AThresholdIsItsNumberUpTo255OrTheDefault) {
    struct Row {
        const char* text;
        std::uint8_t threshold;
    };
    // Leading digits count and what follows is ignored, so "200x" is 200. A number too long for 64
    // bits still ends at 255 instead of wrapping.
    const Row rows[] = {{"0", 0}, {"130", 130}, {"255", 255}, {"256", 255}, {"99999999999999999999", 255},
                        {"", 130}, {"dark", 130}, {"-5", 130}, {"200x", 200}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(read_threshold(row.text), row.threshold);
    }
}

TEST(PrinterAppCommandLine, OnlyTheServerSubCommandServes) {
    struct Row {
        std::vector<std::string> args;
        bool serving;
    };
    // An option's value is not taken for the sub-command: "server" right after -o or -d doesn't
    // count, but after a complete -o pair it does.
    const Row rows[] = {
        {{"server"}, true},
        {{"server", "-o", "server-port=8631"}, true},
        {{"-o", "log-level=info", "server"}, true},
        {{"drivers"}, false},
        {{"-o", "server", "drivers"}, false},
        {{"add", "-d", "server", "-m", "sorvane_203dpi", "-v", "socket://127.0.0.1:9100"}, false},
        {{"submit", "-d", "Zebra", "label.pdf"}, false},
        {{}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        std::vector<char*> argv = {const_cast<char*>("sorvane-printer-app")};
        for (const auto& arg : row.args) argv.push_back(const_cast<char*>(arg.c_str()));
        EXPECT_EQ(runs_server(int(argv.size()), argv.data()), row.serving);
    }
}

TEST(LabelMedia, AnUnknownDriverNamePrintsAt203Dpi) {
    EXPECT_EQ(driver_model("sorvane_600dpi").dpi, 600u);
    EXPECT_EQ(driver_model("sorvane_300dpi").dpi, 300u);
    // An unknown name gets a usable resolution instead of an error.
    EXPECT_EQ(driver_model("zpl_2inch-203dpi-tt").dpi, 203u);
}

}  // namespace
