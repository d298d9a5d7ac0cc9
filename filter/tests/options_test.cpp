/*
 * Checks how a print job's option text becomes the filter's settings, with a table of inputs and
 * expected readings for each rule. The text is split into a key and value map, queue defaults are
 * merged in under the job's own choices, and the merged map is turned into label size, dpi,
 * threshold and the rest. The small readers for copies, numbers, labels and page ranges also have
 * tables of their own, which helps to tell a misread value from a wrong precedence. Unusable text
 * is mostly expected to give a default or an empty result, not an error. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "filter.hpp"

using namespace sorvane_filter;

TEST(FilterOptions, Copies) {
    struct Case { const char* text; std::uint32_t copies; };
    // Text that is not wholly an unsigned decimal number, a leading plus aside, reads as one copy,
    // and so does 0. 4294967295 is the largest 32-bit value; one more must fall back to 1 and not
    // wrap round to 0.
    const Case cases[] = {{"3", 3}, {"+2", 2}, {"1", 1}, {"0", 1}, {"", 1}, {"x", 1}, {"-2", 1}, {" 2", 1},
                          {"4294967295", 4294967295u}, {"4294967296", 1}, {"2.0", 1}, {"+", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_copies(c.text), c.copies);
    }
}

TEST(FilterOptions, SplitsKeyValuePiecesAtWhiteSpace) {
    // The no-break space separates pieces too, though it takes two bytes in UTF-8. A piece without
    // "=" is dropped, a repeated key keeps its last value, and only the first "=" splits, so a=b=c
    // gives a the value b=c. An empty key is kept.
    const auto options = parse_job_options("  svLabel=4x8\tPageSize=Label4x6\u00a0noequals svThresh=1 svThresh=2 a=b=c =x");
    EXPECT_EQ(options, (std::map<std::string, std::string>{
                           {"svLabel", "4x8"}, {"PageSize", "Label4x6"}, {"svThresh", "2"}, {"a", "b=c"}, {"", "x"}}));
    EXPECT_TRUE(parse_job_options("").empty());
}

// CUPS writes media-col as a collection in braces, with white space between its members.
TEST(FilterOptions, BracedValuesKeepTheirWhiteSpace) {
    using Options = std::map<std::string, std::string>;
    struct Case { const char* text; Options options; };
    // Braces nest, so white space splits again only once the outermost one has closed: the "}"
    // after y-dimension=3175 leaves one level open and media-type stays in the value. Text stuck
    // to the last brace, as in "}x", still belongs to it. A brace that never closes takes the rest
    // of the text, and a brace in the key protects nothing.
    const Case cases[] = {
        {"media-col={media-size={x-dimension=5715 y-dimension=3175}} svDither=photo",
         {{"media-col", "{media-size={x-dimension=5715 y-dimension=3175}}"}, {"svDither", "photo"}}},
        {"a=1 media-col={media-size={x-dimension=5715\ty-dimension=3175} media-type=labels}x b=2",
         {{"a", "1"}, {"media-col", "{media-size={x-dimension=5715\ty-dimension=3175} media-type=labels}x"}, {"b", "2"}}},
        {"media-col={media-size={x-dimension=5715 y-dimension=3175", {{"media-col", "{media-size={x-dimension=5715 y-dimension=3175"}}},
        {"k={} j=1", {{"k", "{}"}, {"j", "1"}}},
        {"k=a{b c=d", {{"k", "a{b"}, {"c", "d"}}},  // only a value that starts with a brace
        {"{k=v w=x}", {{"{k", "v"}, {"w", "x}"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_job_options(c.text), c.options);
    }
}

TEST(FilterOptions, NumbersKeepDigitsAndPoints) {
    // An empty number means the value held nothing readable, which lets the caller tell that apart
    // from a real 0.
    struct Case { const char* value; std::optional<std::uint8_t> number; };
    // Other characters are dropped before the number is read, so "-40" gives 40 and "1e3" becomes
    // "13". The fraction is then cut off, not rounded (130.9 gives 130), and results above 255
    // stop at 255. Two points, or no digit at all, give no number.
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
    // Expected labels are in inches with the shortest digits that a float needs. Points are
    // divided by 72 (162 / 72 = 2.25), millimetres by 25.4 (57 / 25.4 = 2.2440944) and media-col's
    // dimensions by 2540 (5715 / 2540 = 2.25). A media-size with just one dimension counts as no
    // size and gives the default 4x6.
    const Case cases[] = {
        // Inches, as written.
        {"4x8", "4x8"},
        {"Label4x6", "4x6"},
        {"Custom.2.25x1.25in", "2.25x1.25"},
        {"Custom.2x1inches", "2x1"},
        {"4X6 Inches", "4x6"},
        {"  4 x 6 inch ", "4x6"},
        {".5x6", ".5x6"},           // the first run must start with a digit; the split still reads it
        {"4x.5", "4x.5"},
        {"0x6", "0x6"},
        // The label model's numbers, exponents included: never the digits after one.
        {"2E1x3", "2e1x3"},
        {"1e1x6", "1e1x6"},
        {"1e+1x6in", "1e+1x6"},
        {"Custom.1e2x2e2", "1.3888888x2.7777777"},
        {"-4x6", "-4x6"},
        // CUPS' custom sizes and size names, in points unless they say otherwise.
        {"Custom.288x432", "4x6"},
        {"custom.288x216", "4x3"},
        {"Custom.162x90", "2.25x1.25"},
        {"Custom.144x72pt", "2x1"},
        {"w162h90", "2.25x1.25"},
        {"w288h432", "4x6"},
        {"W144H72", "2x1"},
        {"w4h6", "0.055555556x0.083333336"},
        {"Custom.0x6", "0x0.083333336"},
        // Metric endings.
        {"Custom.57x32mm", "2.2440944x1.2598425"},
        {"Custom.50.8x25.4mm", "2x1"},
        {"Custom.5.08x2.54cm", "2x1"},
        {"50.8x101.6 mm", "2x4"},
        {"100x150MM", "3.937008x5.905512"},
        // PWG self-describing names: the size after the second "_", in its unit.
        {"na_index-4x6_4x6in", "4x6"},
        {"oe_2.25x1.25-label_2.25x1.25in", "2.25x1.25"},
        {"om_57x32mm_57x32mm", "2.2440944x1.2598425"},
        {"oe_label_2x1in", "2x1"},
        {"iso_a6_105x148mm", "4.133858x5.8267717"},
        // media-col's media-size, in hundredths of a millimetre.
        {"{media-size={x-dimension=5715 y-dimension=3175}}", "2.25x1.25"},
        {"{media-size={x-dimension=10160 y-dimension=15240} media-type=labels}", "4x6"},
        {"{media-size={x-dimension=5715}}", "4x6"},
        // No size in it: the default.
        {"Letter", "4x6"},
        {"", "4x6"},
        {"   ", "4x6"},
        // Shaped like a size, read by no rule: left as written for the label model to refuse.
        {"1.2.3x4", "1.2.3x4"},
        {"Label1e1x6", "Label1e1x6"},
        {"Label4x6e2", "Label4x6e2"},
        {"Label1e+1x6", "Label1e+1x6"},
        {"Custom.1.5.5x2", "Custom.1.5.5x2"},
        {"{media-size={x-dimension=5e3 y-dimension=3175}}", "{media-size={x-dimension=5e3 y-dimension=3175}}"},
        {"a4x6b", "4x6"},
        {"Custom.", "4x6"},
        {"wide", "4x6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The comparison is on text, so a change in number formatting fails here even when the
        // size itself stays the same.
        EXPECT_EQ(read_label(c.value), c.label);
    }
}

// A size the window's user types and the same text as a print job's page size come out as one
// label: the window's reader and the filter's agree on millimetres and centimetres.
TEST(ReadLabel, TypedSizesInMillimetresAndCentimetresReadAsTheWindowReadsThem) {
    for (const char* text : {"101.6x152.4mm", "100x150mm", "57 x 32 mm", "10.16x15.24cm", "5x2.5CM", "4x6", "2.25x1.25in"}) {
        SCOPED_TRACE(text);
        const auto typed = sorvane_core::typed_label_size(text);
        // The typed size is dereferenced below, so a refusal has to end the test here; the
        // remaining texts are then not tried.
        ASSERT_TRUE(typed) << typed.error().message();
        // The filter's reading is put in canonical form first, since the two readers may spell one
        // size differently. A label that cannot be read becomes "unread", which shows up as a
        // plain mismatch.
        EXPECT_EQ(sorvane_core::canonical_label_size(read_label(text)).value_or("unread"), *typed);
    }
}

// The sizes a 203 dpi printer is then given, counted the way the label model counts them.
TEST(FilterOptions, SizesWithUnitsGiveTheirDots) {
    struct Case { const char* value; std::uint32_t width, height; };
    // Dots are inches times 203, rounded to the nearest whole dot: 57 mm is 2.2440944 in, or
    // 455.55 dots, giving 456. The same label named in inches as 2.25 gives 456.75, so 457. That
    // is why the millimetre and inch names for nearly equal labels differ by a dot or two.
    const Case cases[] = {
        {"Custom.57x32mm", 456, 256},
        {"om_57x32mm_57x32mm", 456, 256},
        {"oe_2.25x1.25-label_2.25x1.25in", 457, 254},
        {"w162h90", 457, 254},
        {"{media-size={x-dimension=5715 y-dimension=3175}}", 457, 254},
        {"Custom.288x432", 812, 1218},
        {"Custom.101.6x152.4mm", 812, 1218},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Only the label text varies between cases. The numbers 203, 130, 15 and 4 also appear as
        // the defaults checked in ConfigurationFromJobOptions.
        const auto options =
            sorvane_zpl::ConvertOptions::from_strings(read_label(c.value), 203, 130, "", "", false, 15, 4, "", "", "");
        ASSERT_TRUE(options) << options.error().message();
        EXPECT_EQ(options->label_dots(), std::make_pair(c.width, c.height));
    }
}

TEST(FilterOptions, PageRangeReadings) {
    using Ranges = std::vector<PageRange>;
    // A range without an end, such as "3-", is stored with the largest 64-bit value as its last
    // page, so it has the same form as a closed one.
    constexpr auto open_end = std::numeric_limits<std::uint64_t>::max();
    struct Case { const char* text; std::optional<Ranges> ranges; };
    // Ranges keep the order they were written in, without sorting or merging, and a single page
    // becomes a range with equal ends. A missing start means page 1. One bad item refuses the
    // whole text, so "1,,2" gives nothing, not pages 1 and 2. The twenty nines exceed 64 bits and
    // are refused, not clamped.
    const Case cases[] = {
        {"1-2", Ranges{{1, 2}}},
        {"1-2,5", Ranges{{1, 2}, {5, 5}}},
        {"3-", Ranges{{3, open_end}}},
        {"-4", Ranges{{1, 4}}},
        {" 1 - 2 , 7 ", Ranges{{1, 2}, {7, 7}}},
        {"5,1-2", Ranges{{5, 5}, {1, 2}}},
        {"2-2", Ranges{{2, 2}}},
        {"1-2147483647", Ranges{{1, 2147483647}}},
        {"0", Ranges{{0, 0}}},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"-", std::nullopt},
        {"4-2", std::nullopt},
        {"1,,2", std::nullopt},
        {"1,", std::nullopt},
        {"a-b", std::nullopt},
        {"1-2-3", std::nullopt},
        {"+2", std::nullopt},
        {"1;2", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_page_ranges(c.text), c.ranges);
    }

    // Both ends of a range are included, and the gaps before, between and around the ranges must
    // stay out: 0, 1, 4 and 5 are rejected while 8 falls in the open range.
    const Ranges chosen{{2, 3}, {6, open_end}};
    std::vector<std::uint64_t> selected;
    for (std::uint64_t page = 0; page <= 8; ++page)
        if (selects_page(chosen, page)) selected.push_back(page);
    EXPECT_EQ(selected, (std::vector<std::uint64_t>{2, 3, 6, 7, 8}));
}

TEST(FilterOptions, PpdDefaultsOfDeclaredOptions) {
    using Options = std::map<std::string, std::string>;
    struct Case { const char* name; std::string ppd; Options defaults; };
    // A default counts only if its option is declared by an OpenUI or JCLOpenUI line, before or
    // after it; ColorSpace and ImageableArea have no such line and are left out. Names end at "/"
    // or ":", and values lose their surrounding white space. An empty value or a missing colon
    // gives no entry. The first default wins, the opposite of repeated keys in a job's options.
    const Case cases[] = {
        {"the queue as made",
         "*PPD-Adobe: \"4.3\"\n*DefaultColorSpace: Gray\n*OpenUI *PageSize/Media Size: PickOne\n"
         "*DefaultPageSize: Label4x6\n*CloseUI: *PageSize\n*DefaultImageableArea: Label4x6\n"
         "*OpenUI *svDither/Print Dither Mode: PickOne\n*OrderDependency: 20 AnySetup *svDither\n"
         "*DefaultsvDither: barcode\n*svDither photo/Photo: \"\"\n*CloseUI: *svDither\n",
         {{"PageSize", "Label4x6"}, {"svDither", "barcode"}}},
        {"changed defaults, CR LF lines, white space around the value",
         "*OpenUI *svDither: PickOne\r\n*DefaultsvDither:   photo \r\n*OpenUI *svMedia/Media: PickOne\r\n"
         "*DefaultsvMedia:\tmark\r\n",
         {{"svDither", "photo"}, {"svMedia", "mark"}}},
        {"a default before its option, a JCL option",
         "*DefaultsvLabel: 4x8\n*OpenUI *svLabel/Label Size: PickOne\n*JCLOpenUI *JCLDark/Darkness: PickOne\n"
         "*DefaultJCLDark: 3\n",
         {{"svLabel", "4x8"}, {"JCLDark", "3"}}},
        {"undeclared, empty and malformed lines",
         "*DefaultResolution: 203dpi\n*OpenUI *svThresh/T: PickOne\n*DefaultsvThresh:\n*DefaultsvThresh 150\n"
         "*Default: x\n",
         {}},
        {"the first default wins", "*OpenUI *svTemp: PickOne\n*DefaultsvTemp: 20\n*DefaultsvTemp: 25\n",
         {{"svTemp", "20"}}},
        {"no lines", "", {}},
        {"no final line feed", "*OpenUI *svSpeed: PickOne\n*DefaultsvSpeed: 6", {{"svSpeed", "6"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_ppd_defaults(c.ppd), c.defaults);
    }
}

TEST(FilterOptions, JobOptionsWinOverQueueDefaults) {
    using Options = std::map<std::string, std::string>;
    // These are the values of a queue nobody has changed. The cases build on them because an
    // unchanged size is treated differently from a chosen one.
    const Options made{{"svLabel", "4x6"}, {"PageSize", "Label4x6"}, {"svDither", "barcode"}, {"Resolution", "203dpi"}};
    // Overlays the given changes on a fresh copy, so one case cannot affect the next.
    const auto queue = [&](Options changed) {
        Options all = made;
        for (auto& [k, v] : changed) all[k] = v;
        return all;
    };
    struct Case { const char* name; Options job, queue, options; };
    // Unchanged queue sizes are left out of the result: svLabel outranks PageSize later, so
    // passing on svLabel=4x6 would hide a queue's PageSize=w162h90. If the job names a size under
    // any of the keys tried here, the queue's sizes are dropped, even when the job asks for the
    // standard 4x6. Other defaults, such as svDither, pass through unchanged or not. "Custom." is
    // cut from values like svThresh but kept for PageSize, where it is part of the size's
    // notation.
    const Case cases[] = {
        {"no job options", {}, queue({{"svDither", "photo"}}),
         {{"svDither", "photo"}, {"Resolution", "203dpi"}}},
        {"the job's choice wins", {{"svDither", "none"}, {"copies", "2"}}, queue({{"svDither", "photo"}}),
         {{"svDither", "none"}, {"copies", "2"}, {"Resolution", "203dpi"}}},
        {"the queue's label", {}, queue({{"svLabel", "4x8"}}),
         {{"svLabel", "4x8"}, {"svDither", "barcode"}, {"Resolution", "203dpi"}}},
        {"the queue's page size", {}, queue({{"PageSize", "w162h90"}}),
         {{"PageSize", "w162h90"}, {"svDither", "barcode"}, {"Resolution", "203dpi"}}},
        {"both changed: svLabel first", {}, queue({{"svLabel", "4x3"}, {"PageSize", "w162h90"}}),
         {{"svLabel", "4x3"}, {"svDither", "barcode"}, {"Resolution", "203dpi"}}},
        {"a job's media beats the queue's label", {{"media", "Custom.57x32mm"}}, queue({{"svLabel", "4x8"}}),
         {{"media", "Custom.57x32mm"}, {"svDither", "barcode"}, {"Resolution", "203dpi"}}},
        {"a job's 4x6 beats the queue's label", {{"PageSize", "Label4x6"}}, queue({{"svLabel", "4x8"}}),
         {{"PageSize", "Label4x6"}, {"svDither", "barcode"}, {"Resolution", "203dpi"}}},
        {"no queue", {{"svThresh", "99"}}, {}, {{"svThresh", "99"}}},
        {"custom values", {}, {{"svThresh", "Custom.150"}, {"svTemp", "Custom."}, {"PageSize", "Custom.162x90"}},
         {{"svThresh", "150"}, {"svTemp", ""}, {"PageSize", "Custom.162x90"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_queue_defaults(c.job, c.queue), c.options);
    }
}

TEST(FilterOptions, ConfigurationFromJobOptions) {
    // Goes straight from text to configuration without the queue merge, so what is seen below
    // comes from the job text and built-in defaults alone.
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

    // svLabel outranks PageSize, which outranks media-col, wherever they stand in the text.
    EXPECT_EQ(config("svLabel=4x8 PageSize=Label4x6").label, "4x8");
    EXPECT_EQ(config("media=Letter PageSize=Label4x6").label, "4x6");
    EXPECT_EQ(config("PageSize=Label4x3 media-col=2x1").label, "4x3");
    EXPECT_EQ(config("media-col=2x1").label, "2x1");
    EXPECT_EQ(config("PageSize=w162h90").label, "2.25x1.25");
    EXPECT_EQ(config("media=Custom.57x32mm PageSize=Custom.57x32mm").label, "2.2440944x1.2598425");
    EXPECT_EQ(config("media-col={media-size={x-dimension=5715 y-dimension=3175}}").label, "2.25x1.25");

    struct Dpi { const char* text; std::uint32_t dpi; };
    // An unsupported, unreadable or overflowing dpi falls back to 203 and is not moved to the
    // nearest supported one, so 250 does not become 300. Resolution is not consulted, even when
    // svPrinterDpi is unusable.
    for (const auto& c : {Dpi{"svPrinterDpi=300", 300}, Dpi{"svPrinterDpi=300dpi", 300}, Dpi{"svPrinterDpi=600", 600},
                          Dpi{"Resolution=300dpi", 203}, Dpi{"svPrinterDpi=250", 203}, Dpi{"svPrinterDpi=x Resolution=600dpi", 203},
                          Dpi{"svPrinterDpi=99999999999", 203}}) {
        EXPECT_EQ(config(c.text).dpi, c.dpi) << c.text;
    }

    // A number out of range is clamped, while text without a number gives the default: 999 becomes
    // 255 but "abc" becomes 130.
    EXPECT_EQ(config("svThresh=150").threshold, 150);
    EXPECT_EQ(config("svThresh=999").threshold, 255);
    EXPECT_EQ(config("svThresh=abc").threshold, 130);
    // Darkness stops at 30, and speed is held between 1 and 14, so a speed of 0 is raised to 1 and
    // not replaced by the default 4.
    EXPECT_EQ(config("svTemp=40").darkness, 30);
    EXPECT_EQ(config("svTemp=abc").darkness, 15);
    EXPECT_EQ(config("svSpeed=0").speed, 1);
    EXPECT_EQ(config("svSpeed=20").speed, 14);
    // Values are lower-cased, unlike keys.
    EXPECT_EQ(config("svCompression=RLE").compression, "rle");
    EXPECT_EQ(config("svDither=Photo").dither, "photo");
    EXPECT_EQ(config("svMedia=Mark").media_sense, "mark");
    EXPECT_EQ(config("svFit=Actual").fit, "actual");
    EXPECT_EQ(config("svFit=cover svFit=stretch").fit, "stretch");
    EXPECT_EQ(config("svfit=actual").fit, "contain");
    EXPECT_EQ(config("svlabel=4x8 SVTHRESH=1").label, "4x6");  // keys are case-sensitive
}
