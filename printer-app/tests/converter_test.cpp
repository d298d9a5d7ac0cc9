/*
 * Turns a print config into the converter's option string, reads that string back with the
 * filter's parser and compares the two. Nothing is converted or printed. read_back is the second
 * half of that trip, so a name or format changed on one side alone shows up as a difference.
 */
#include <gtest/gtest.h>

#include "converter.hpp"
#include "filter.hpp"

namespace {

using sorvane_printer_app::converter_options;

sorvane_job::PrintConfig read_back(const std::string& options) {
    return sorvane_filter::config_from_options(sorvane_filter::parse_job_options(options));
}

// What the server decides for a job is what the converter reads back from its options.
TEST(ConverterOptions, CarryEveryChoiceTheConverterReads) {
    struct Case {
        const char* name;
        sorvane_job::PrintConfig config;
    };
    const auto with = [](auto change) {
        sorvane_job::PrintConfig config;
        change(config);
        return config;
    };
    const Case cases[] = {
        {"defaults", {}},
        {"custom label at 300 dpi", with([](auto& c) { c.label = "2.24x1.26"; c.dpi = 300; })},
        {"every setting", with([](auto& c) {
             c.label = "4x2";
             c.dpi = 600;
             // Zero is a real threshold, not "unset": dropped on the way, it would come back as
             // the default 130.
             c.threshold = 0;
             c.darkness = 30;
             c.speed = 6;
             c.fit = "actual";
             c.compression = "rle";
             c.dither = "photo";
             c.media_sense = "mark";
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_back(converter_options(c.config, std::nullopt)), c.config);
    }
}

// A client's word that holds white space or "=" would read as options of its own.
TEST(ConverterOptions, LeaveOutWordsTheConverterWouldReadApart) {
    sorvane_job::PrintConfig config;
    config.dither = "photo svThresh=0";
    config.fit = "svFit=stretch";
    const auto options = converter_options(config, std::nullopt);
    EXPECT_EQ(options.find("svThresh=0"), std::string::npos) << options;
    // The whole word has to go, not just its tail: a dither cut to "photo" would differ from the
    // default config.
    EXPECT_EQ(read_back(options), sorvane_job::PrintConfig{});
}

TEST(ConverterOptions, NameTheJobsPageRangeAsCupsWritesIt) {
    const auto options = converter_options({}, std::pair{2, 3});
    // The leading space shows that the range is an option of its own.
    EXPECT_TRUE(options.ends_with(" page-ranges=2-3")) << options;
    EXPECT_EQ(sorvane_filter::read_page_ranges("2-3"), (std::vector<sorvane_filter::PageRange>{{2, 3}}));
}

}  // namespace
