#include <gtest/gtest.h>

#include "filter.hpp"

using namespace sorvane_filter;

TEST(FilterOptions, Copies) {
    struct Case { const char* text; std::uint32_t copies; };
    const Case cases[] = {{"3", 3}, {"+2", 2}, {"1", 1}, {"0", 1}, {"", 1}, {"x", 1}, {"-2", 1}, {" 2", 1},
                          {"4294967295", 4294967295u}, {"4294967296", 1}, {"2.0", 1}, {"+", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_copies(c.text), c.copies);
    }
}

TEST(FilterOptions, SplitsKeyValuePiecesAtWhiteSpace) {
    const auto options = parse_job_options("  svLabel=4x8\tPageSize=Label4x6\u00a0noequals svThresh=1 svThresh=2 a=b=c =x");
    EXPECT_EQ(options, (std::map<std::string, std::string>{
                           {"svLabel", "4x8"}, {"PageSize", "Label4x6"}, {"svThresh", "2"}, {"a", "b=c"}, {"", "x"}}));
    EXPECT_TRUE(parse_job_options("").empty());
}

TEST(FilterOptions, NumbersKeepDigitsAndPoints) {
    struct Case { const char* value; std::optional<std::uint8_t> number; };
    const Case cases[] = {{"150", 150}, {"999", 255}, {"130.9", 130}, {"abc", std::nullopt}, {"", std::nullopt},
                          {"1.2.3", std::nullopt}, {"-40", 40}, {"40%", 40}, {".5", 0}, {"7.", 7}, {".", std::nullopt},
                          {"1e3", 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(read_option_number(c.value), c.number);
    }
}

TEST(FilterOptions, LabelReadings) {
    struct Case { const char* value; const char* label; };
    const Case cases[] = {
        {"4x8", "4x8"},
        {"Label4x6", "4x6"},
        {"na_index-4x6_4x6in", "4x6"},
        {"Custom.2.25x1.25in", "2.25x1.25"},
        {"custom.4x3", "4x3"},
        {"Custom.288x432", "288x432"},
        {"100x150mm", "100x150"},
        {"4X6 Inches", "4x6"},
        {"  4 x 6 inch ", "4x6"},
        {"Letter", "4x6"},
        {"", "4x6"},
        {"   ", "4x6"},
        {".5x6", ".5x6"},           // the first run must start with a digit; the split still reads it
        {"4x.5", "4x.5"},
        {"0x6", "0x6"},
        {"w4h6", "4x6"},            // no size in it: the default
        {"1.2.3x4", "4x6"},
        {"a4x6b", "4x6"},
        {"2E1x3", "1x3"},
        {"Custom.", "4x6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(read_label(c.value), c.label);
    }
}

TEST(FilterOptions, ConfigurationFromJobOptions) {
    const auto config = [](const char* text) { return config_from_options(parse_job_options(text)); };
    const auto defaults = config("");
    EXPECT_EQ(defaults.label, "4x6");
    EXPECT_EQ(defaults.dpi, 203u);
    EXPECT_EQ(defaults.threshold, 130);
    EXPECT_EQ(defaults.darkness, 15);
    EXPECT_EQ(defaults.speed, 4);
    EXPECT_EQ(defaults.compression, "z64");
    EXPECT_EQ(defaults.dither, "barcode");
    EXPECT_EQ(defaults.media_sense, "gap");
    EXPECT_EQ(defaults.fit, "contain");
    EXPECT_EQ(defaults.rotate, "auto");
    EXPECT_FALSE(defaults.crop_content);

    EXPECT_EQ(config("svLabel=4x8 PageSize=Label4x6").label, "4x8");
    EXPECT_EQ(config("media=Letter PageSize=Label4x6").label, "4x6");
    EXPECT_EQ(config("PageSize=Label4x3 media-col=2x1").label, "4x3");
    EXPECT_EQ(config("media-col=2x1").label, "2x1");

    struct Dpi { const char* text; std::uint32_t dpi; };
    for (const auto& c : {Dpi{"svPrinterDpi=300", 300}, Dpi{"svPrinterDpi=300dpi", 300}, Dpi{"svPrinterDpi=600", 600},
                          Dpi{"Resolution=300dpi", 203}, Dpi{"svPrinterDpi=250", 203}, Dpi{"svPrinterDpi=x Resolution=600dpi", 203},
                          Dpi{"svPrinterDpi=99999999999", 203}}) {
        EXPECT_EQ(config(c.text).dpi, c.dpi) << c.text;
    }

    EXPECT_EQ(config("svThresh=150").threshold, 150);
    EXPECT_EQ(config("svThresh=999").threshold, 255);
    EXPECT_EQ(config("svThresh=abc").threshold, 130);
    EXPECT_EQ(config("svTemp=40").darkness, 30);
    EXPECT_EQ(config("svTemp=abc").darkness, 15);
    EXPECT_EQ(config("svSpeed=0").speed, 1);
    EXPECT_EQ(config("svSpeed=20").speed, 14);
    EXPECT_EQ(config("svCompression=RLE").compression, "rle");
    EXPECT_EQ(config("svDither=Photo").dither, "photo");
    EXPECT_EQ(config("svMedia=Mark").media_sense, "mark");
    EXPECT_EQ(config("svFit=Actual").fit, "actual");
    EXPECT_EQ(config("svFit=cover svFit=stretch").fit, "stretch");
    EXPECT_EQ(config("svfit=actual").fit, "contain");
    EXPECT_EQ(config("svlabel=4x8 SVTHRESH=1").label, "4x6");  // keys are case-sensitive
}
