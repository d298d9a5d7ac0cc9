// Printing a part of a document, counting its labels, and the label preview: "print_pdf" with
// its page selection, "count_labels", "check_label_size", "preview_label" and "save_conversion"
// through the real dispatcher, with fake lpstat and lp.

#include "desk_fixture.hpp"
#include "sorvane/base64.hpp"
#include "sorvane/image_codecs.hpp"
#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/zpl_decoder.hpp"

namespace sorvane_desk_lib::testing {
namespace {

// Runs page selection, label counts, size parsing, previews and saved choices through the
// dispatcher and compares the answers with exact JSON, messages or dots. The fixture writes two
// PDFs whose black blocks show, by width or position, which page was used and how it was turned. A
// print is read back from the ZPL that the fake lp kept, a preview from the PNG inside its data
// URL, so both end as dots that can be compared. Loops that look at lp's files clear them before
// each case, or an earlier label could answer for a later one.
struct Picture {
    sorvane_core::Image image;
    bool one_bit = true;  // every pixel black or white
};

// Decodes the PNG behind the data URL and notes whether it is pure black and white. The loop
// advances by channels(), so it reads the first channel of each pixel; a single value such as 127
// clears one_bit.
Picture picture_of(const std::string& data_url) {
    constexpr std::string_view prefix = "data:image/png;base64,";
    EXPECT_TRUE(data_url.starts_with(prefix));
    const auto bytes = sorvane_core::base64_decode(std::string_view(data_url).substr(prefix.size())).value();
    Picture out{sorvane_zpl::decode_image(bytes, sorvane_zpl::ImageFormat::Png).value(), true};
    const auto& image = out.image;
    for (std::size_t i = 0; i < image.pixels.size(); i += image.channels()) {
        if (image.pixels[i] != 0 && image.pixels[i] != 255) out.one_bit = false;
    }
    return out;
}

class LabelCommands : public DeskCommands {
protected:
    void SetUp() override {
        DeskCommands::SetUp();
        fake_idle_zebra();
        fake_lp();
        // Three 4 x 6 pages told apart by the width of their one block: 1, 2 and 3 inches.
        three_ = work_ / "three.pdf";
        // Sizes are in points, 72 to the inch: 288 x 432 is 4 x 6 inches, and blocks 72, 144 and
        // 216 points wide become about 203, 406 and 609 dots at 203 dpi. The blocks run the full
        // height of the page, so any row of a printed label crosses them.
        sorvane_test::write_file(three_, sorvane_test::make_pdf({{288, 432, 0, {{0, 0, 72, 432}}},
                                                                 {288, 432, 0, {{0, 0, 144, 432}}},
                                                                 {288, 432, 0, {{0, 0, 216, 432}}}}));
        // A 6 x 4 landscape page, black in its top-left quarter (3 x 2 inches), with a speck in
        // its bottom-right corner so that its content spans the page and is not moved to the
        // label's middle.
        landscape_ = work_ / "landscape.pdf";
        sorvane_test::write_file(landscape_,
                                 sorvane_test::make_pdf({{432, 288, 0, {{0, 144, 216, 144}, {422, 0, 10, 10}}}}));
    }

    json request(const fs::path& path, json extra = json::object()) {
        json r = {{"path", path.string()}};
        r.update(extra);
        return r;
    }

    // The widths of the labels lp received, in dots of black on their first row.
    std::vector<std::size_t> printed_block_widths() {
        std::vector<std::size_t> widths;
        for (const auto& doc : sorvane_test::split_documents(lp_payload())) {
            std::string why;
            const auto label = sorvane_test::decode_zpl_label(doc, &why);
            EXPECT_TRUE(label) << why;
            // A label that fails to decode adds no width, so the list comes out short and the
            // caller's length check stops the test before widths are matched to the wrong pages.
            if (!label || label->dots.empty()) continue;
            // Counts on the middle row, for instance row 609 of 1218. With blocks as tall as the
            // page, the count equals the block's width.
            const auto& row = label->dots[label->dots.size() / 2];
            widths.push_back(static_cast<std::size_t>(std::count(row.begin(), row.end(), true)));
        }
        return widths;
    }

    // Removing a file that is not there is no error, so this can run before the first print too.
    // Afterwards the presence of either file proves that lp ran since the call.
    void forget_lp() {
        fs::remove(lp_args_path());
        fs::remove(lp_payload_path());
    }

    fs::path three_, landscape_;
};

TEST_F(LabelCommands, PrintSendsThePagesItsSelectionNames) {
    struct Case {
        const char* name;
        json selection;
        std::vector<std::size_t> widths;  // 203, 406, 609: pages 1, 2, 3
    };
    // Page order shows in the widths: "3, 1" must give 609 before 203, so pages print in the order
    // typed and are not sorted.
    const Case cases[] = {
        {"no mode prints every page", json::object(), {203, 406, 609}},
        {"all", {{"pageMode", "all"}}, {203, 406, 609}},
        {"this page", {{"pageMode", "current"}, {"page", 2}}, {406}},
        {"this page, written loosely", {{"pageMode", " Current "}, {"page", 3}}, {609}},
        {"a range in its order", {{"pageMode", "range"}, {"pageRange", "3, 1"}}, {609, 203}},
        {"a span and a page", {{"pageMode", "range"}, {"pageRange", "1-2,3"}}, {203, 406, 609}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget_lp();
        const auto outcome = ok("print_pdf", {{"request", request(three_, c.selection)}});
        EXPECT_EQ(outcome["printedPages"], c.widths.size());
        EXPECT_EQ(outcome["pageCount"], 3);
        const auto widths = printed_block_widths();
        ASSERT_EQ(widths.size(), c.widths.size());
        // Two dots of slack absorb rounding at the block's edges, while neighbouring pages differ
        // by 203 dots and cannot be confused.
        for (std::size_t i = 0; i < widths.size(); ++i) EXPECT_NEAR(widths[i], c.widths[i], 2) << "label " << i;
    }
}

TEST_F(LabelCommands, ASelectionOutsideTheDocumentIsRefusedBeforeAnythingPrints) {
    struct Case {
        const char* name;
        fs::path document;
        json selection;
        const char* message;
    };
    // The message names the first page that does not exist: "2-5" on three pages passes 2 and 3
    // and stops at 4. A partly valid range prints nothing, not even its good pages.
    const Case cases[] = {
        {"a range past the end", three_, {{"pageMode", "range"}, {"pageRange", "2-5"}}, "Page 4 is outside this PDF."},
        {"this page past the end", three_, {{"pageMode", "current"}, {"page", 7}}, "Page 7 is outside this PDF."},
        {"a reversed range", three_, {{"pageMode", "range"}, {"pageRange", "3-1"}},
         "Page range start must be before the end."},
        {"an empty range", three_, {{"pageMode", "range"}, {"pageRange", " "}}, "Enter page numbers, for example 1,3-5."},
        {"words", three_, {{"pageMode", "range"}, {"pageRange", "one"}}, "Page ranges must look like 2-4."},
        {"a mode of its own", three_, {{"pageMode", "odd"}},
         "Choose the pages to print: this page, all pages or a range such as 1-3,5 (not \"odd\")."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget_lp();
        EXPECT_EQ(error("print_pdf", {{"request", request(c.document, c.selection)}}), c.message);
        EXPECT_FALSE(fs::exists(lp_args_path()));
    }
}

TEST_F(LabelCommands, CountsAreThePagesTimesTheCopiesOrTheReasonThereAreNone) {
    struct Case {
        const char* name;
        json request;
        std::uint64_t page_count;
        const char* answer;  // the JSON, or the message
    };
    // Labels are distinct pages times copies, with 0 copies counted as 1. "1,3-5" names 1, 3, 4
    // and 5, giving 4 x 1 = 4, and "2,2,1-2" names just 1 and 2, giving 2.
    const Case cases[] = {
        {"all pages, one copy", json::object(), 3, R"({"pages":3,"copies":1,"labels":3})"},
        {"all pages, 7 copies", {{"copies", 7}}, 3, R"({"pages":3,"copies":7,"labels":21})"},
        {"this page, 4 copies", {{"pageMode", "current"}, {"page", 2}, {"copies", 4}}, 3,
         R"({"pages":1,"copies":4,"labels":4})"},
        {"a range, 0 copies print one", {{"pageMode", "range"}, {"pageRange", "1,3-5"}, {"copies", 0}}, 5,
         R"({"pages":4,"copies":1,"labels":4})"},
        {"a page named twice counts once", {{"pageMode", "range"}, {"pageRange", "2,2,1-2"}}, 5,
         R"({"pages":2,"copies":1,"labels":2})"},
        {"a range past the end", {{"pageMode", "range"}, {"pageRange", "1-3,5"}}, 4, "Page 5 is outside this PDF."},
        {"half typed", {{"pageMode", "range"}, {"pageRange", "1-"}}, 4, "Page ranges must look like 2-4."},
        {"a trailing comma", {{"pageMode", "range"}, {"pageRange", "1,"}}, 4, "Page range has an empty section."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The test creates no file of this name: the page count travels in the pageCount argument,
        // so counting works without opening a document.
        json r = request("unused.pdf", c.request);
        auto answer = call("count_labels", {{"request", r}, {"pageCount", c.page_count}});
        EXPECT_EQ(answer ? answer->dump() : answer.error(), c.answer);
    }
}

TEST_F(LabelCommands, TypedSizesReadInInchesMillimetresAndCentimetres) {
    struct Case {
        const char* typed;
        const char* answer;
    };
    // Millimetres are divided by 25.4 and centimetres by 2.54: 101.6 / 25.4 = 4 and 15.24 / 2.54 =
    // 6, so these collapse to the plain name 4x6. Other sizes keep their decimals, as 100 / 25.4 =
    // 3.937008.
    const Case cases[] = {
        {"4x6", R"({"label":"4x6","widthInches":4.0,"heightInches":6.0})"},
        {" 4 X 6 in ", R"({"label":"4x6","widthInches":4.0,"heightInches":6.0})"},
        {"101.6x152.4mm", R"({"label":"4x6","widthInches":4.0,"heightInches":6.0})"},
        {"10.16 x 15.24 CM", R"({"label":"4x6","widthInches":4.0,"heightInches":6.0})"},
        {"100x150mm", R"({"label":"3.937008x5.905512","widthInches":3.937008,"heightInches":5.905512})"},
        {"57x32 mm", R"({"label":"2.2440944x1.2598425","widthInches":2.2440944,"heightInches":1.2598425})"},
        {"100mm", "Label size must look like 4x6."},
        {"axbmm", "Label size must use numbers, for example 4x6."},
        {"0x50mm", "Label size must be positive."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto answer = call("check_label_size", {{"label", c.typed}});
        EXPECT_EQ(answer ? answer->dump() : answer.error(), c.answer);
    }
}

TEST_F(LabelCommands, AMillimetreSizePrintsAtItsSizeAndIsRememberedInInches) {
    // 50.8 x 25.4 mm is 2 x 1 inches, which at 203 dpi gives the 406 x 203 dots checked below.
    // With no page number, "current" still prints a single page.
    const auto outcome = ok("print_pdf", {{"request", request(three_, {{"label", "50.8x25.4mm"}, {"pageMode", "current"}})}});
    EXPECT_EQ(outcome["printedPages"], 1);
    const auto docs = sorvane_test::split_documents(lp_payload());
    ASSERT_EQ(docs.size(), 1u);
    const auto label = sorvane_test::decode_zpl_label(docs[0]);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->print_width, 406u);
    EXPECT_EQ(label->label_length, 203u);
    EXPECT_EQ(sorvane_core::load_settings().last_label_size, "2x1");
    EXPECT_EQ(ok("save_preferences", {{"label", "100x150mm"}})["lastLabelSize"], "3.937008x5.905512");
    EXPECT_EQ(ok("save_custom_label", {{"label", "5x2.5cm"}})["customLabelSizes"], json({"1.968504x0.984252"}));
}

TEST_F(LabelCommands, ThePreviewIsTheLabelAsItPrintsForEveryFitAndTurn) {
    struct Dot {
        std::uint32_t x, y;
    };
    // Worked for the upright fit: the page covers rows 338 to 879, its black quarter columns 0 to
    // 406 and rows 338 to 608, with the middle at (203, 473). Turned left, the page's top-left
    // corner goes to the label's bottom left, so the middle moves to (203, 913). Turned, the page
    // measures exactly 4 x 6 inches, which is why both fits expect the same dots for a right turn.
    struct Case {
        const char* name;
        json choices;
        Dot black;  // the middle of where the page's black quarter lands on the 812 x 1218 label
        Dot white;  // the middle of the quarter across from it
    };
    // Fitted, the 6 x 4 page becomes 4 x 2.67 inches (812 x 541 dots from row 338), or turned,
    // the whole label; at true size it hangs over the label's sides, centred.
    const Case cases[] = {
        {"contain, upright", {{"fit", "contain"}, {"rotate", "none"}}, {203, 473}, {609, 744}},
        {"contain, turned left", {{"rotate", "left"}}, {203, 913}, {609, 304}},
        {"contain, turned right", {{"rotate", "right"}}, {609, 304}, {203, 913}},
        {"contain, upside down", {{"rotate", "180"}}, {609, 744}, {203, 473}},
        {"actual size, upright", {{"fit", "actual"}, {"rotate", "none"}}, {200, 406}, {609, 812}},
        {"actual size, turned right", {{"fit", "actual"}, {"rotate", "right"}}, {609, 304}, {203, 913}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = ok("preview_label", {{"request", request(landscape_, c.choices)}, {"pageIndex", 0}});
        EXPECT_EQ(answer["widthDots"], 812);
        EXPECT_EQ(answer["heightDots"], 1218);
        EXPECT_EQ(answer["dpi"], 203);
        EXPECT_NEAR(answer["widthInches"].get<double>(), 4.0, 0.01);
        EXPECT_NEAR(answer["heightInches"].get<double>(), 6.0, 0.01);
        const Picture picture = picture_of(answer["previewDataUrl"].get<std::string>());
        EXPECT_TRUE(picture.one_bit);
        // Stops here on a wrong size, since the lookups below index by these dimensions and would
        // otherwise run past the pixels.
        ASSERT_EQ(picture.image.width, 812u);
        ASSERT_EQ(picture.image.height, 1218u);
        // Pixels are stored row after row, so dot (203, 473) starts at (473 x 812 + 203) times the
        // channel count. The first channel is enough to tell 0 from 255.
        const auto value = [&](Dot d) {
            return picture.image.pixels[(std::size_t(d.y) * picture.image.width + d.x) * picture.image.channels()];
        };
        EXPECT_EQ(value(c.black), 0);
        EXPECT_EQ(value(c.white), 255);
    }
    // Auto turns a landscape page onto a portrait label: the same label as one turn by name.
    const auto preview = [&](json choices) {
        return ok("preview_label", {{"request", request(landscape_, choices)}, {"pageIndex", 0}})["previewDataUrl"];
    };
    const auto automatic = preview({{"rotate", "auto"}});
    EXPECT_TRUE(automatic == preview({{"rotate", "left"}}) || automatic == preview({{"rotate", "right"}}));
}

TEST_F(LabelCommands, ThePreviewFollowsSizeResolutionAndThePageAndPrintsTheSameDots) {
    // Index 9 in a three-page document is brought back to the last page, and pageIndex counts from
    // zero, so the answer is 2. At 300 dpi a 2 x 1 inch label is 600 x 300 dots.
    const auto answer = ok("preview_label", {{"request", request(three_, {{"label", "2x1"}, {"dpi", 300}})},
                                             {"pageIndex", 9}});
    EXPECT_EQ(answer["pageIndex"], 2);
    EXPECT_EQ(answer["pageCount"], 3);
    EXPECT_EQ(answer["widthDots"], 600);
    EXPECT_EQ(answer["heightDots"], 300);
    EXPECT_EQ(answer["dpi"], 300);
    EXPECT_DOUBLE_EQ(answer["widthInches"].get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(answer["heightInches"].get<double>(), 1.0);

    // What the preview shows is what the printer receives, dot for dot.
    const json choices = {{"label", "4x6"}, {"threshold", 200}, {"dither", "photo"}, {"pageMode", "current"}, {"page", 2}};
    // The preview's pageIndex 1 and the print's page 2 mean the same page, as one counts from zero
    // and the other from one.
    const Picture shown = picture_of(
        ok("preview_label", {{"request", request(three_, choices)}, {"pageIndex", 1}})["previewDataUrl"].get<std::string>());
    ok("print_pdf", {{"request", request(three_, choices)}});
    const auto docs = sorvane_test::split_documents(lp_payload());
    ASSERT_EQ(docs.size(), 1u);
    const auto printed = sorvane_test::decode_zpl_label(docs[0]);
    ASSERT_TRUE(printed);
    ASSERT_EQ(printed->dots.size(), shown.image.height);
    std::size_t differing = 0;
    for (std::uint32_t y = 0; y < shown.image.height; ++y) {
        for (std::uint32_t x = 0; x < shown.image.width; ++x) {
            // Black is 0 in the picture but true in the decoded label, so the pixel becomes a flag
            // before the two are compared.
            const bool black = shown.image.pixels[(std::size_t(y) * shown.image.width + x) * shown.image.channels()] < 128;
            if (black != bool(printed->dots[y][x])) ++differing;
        }
    }
    EXPECT_EQ(differing, 0u);

    EXPECT_EQ(error("preview_label", {{"request", request(work_ / "gone.pdf")}, {"pageIndex", 0}}),
              "No such file: " + (work_ / "gone.pdf").string());
    EXPECT_EQ(error("preview_label", {{"request", request(three_, {{"label", "4"}})}, {"pageIndex", 0}}),
              "Label size must look like 4x6.");
}

TEST_F(LabelCommands, ConversionChoicesAreRememberedBesideLabelAndPrinter) {
    ok("save_preferences", {{"printer", "Office"}, {"label", "4x8"}});
    EXPECT_EQ(ok("save_conversion", {{"fit", "Actual"}, {"rotate", "left"}}).dump(),
              R"({"customLabelSizes":[],"lastLabelSize":"4x8","lastPrinter":"Office","fit":"actual","rotate":"left"})");
    // A null rotate, like the fit that is not sent, leaves the stored choice alone; null does not
    // reset it.
    EXPECT_EQ(ok("save_conversion", {{"threshold", 90}, {"dither", "photo"}, {"rotate", nullptr}}).dump(),
              R"({"customLabelSizes":[],"lastLabelSize":"4x8","lastPrinter":"Office","fit":"actual","rotate":"left",)"
              R"("threshold":90,"dither":"photo"})");
    EXPECT_EQ(sorvane_test::read_file(home_ / ".config" / "sorvane" / "settings.json"),
              "{\n  \"customLabelSizes\": [],\n  \"lastLabelSize\": \"4x8\",\n  \"lastPrinter\": \"Office\",\n"
              "  \"fit\": \"actual\",\n  \"rotate\": \"left\",\n  \"threshold\": 90,\n  \"dither\": \"photo\"\n}\n");
    // A later print or choice of printer keeps them.
    ok("save_preferences", {{"printer", "Shipping"}});
    EXPECT_EQ(ok("bootstrap_state")["settings"].dump(),
              R"({"customLabelSizes":[],"lastLabelSize":"4x8","lastPrinter":"Shipping","fit":"actual","rotate":"left",)"
              R"("threshold":90,"dither":"photo"})");
    // A print remembers the choices it carried, and only those; one back at its default is
    // forgotten.
    ok("print_pdf", {{"request", request(three_, {{"threshold", 150}, {"fit", " Contain"}})}});
    // The print named neither label nor printer, so 4x6 and Auto replace 4x8 and Shipping. "
    // Contain" is read as the default fit and drops out, threshold becomes 150, and rotate and
    // dither stay because the request did not carry them.
    EXPECT_EQ(ok("bootstrap_state")["settings"].dump(),
              R"({"customLabelSizes":[],"lastLabelSize":"4x6","lastPrinter":"Auto","rotate":"left",)"
              R"("threshold":150,"dither":"photo"})");
    // 130, auto and barcode are the defaults, so sending them clears the last stored choices and
    // the file shrinks to its three basic members.
    ok("print_pdf", {{"request", request(three_, {{"threshold", 130}, {"rotate", "auto"}, {"dither", "barcode"}})}});
    EXPECT_EQ(sorvane_test::read_file(home_ / ".config" / "sorvane" / "settings.json"),
              "{\n  \"customLabelSizes\": [],\n  \"lastLabelSize\": \"4x6\",\n  \"lastPrinter\": \"Auto\"\n}\n");
    EXPECT_EQ(error("save_conversion", {{"threshold", 256}}),
              "Invalid argument \"threshold\" for command \"save_conversion\": expected a whole number from 0 to 255, "
              "or null, found a number.");
}

}  // namespace
}  // namespace sorvane_desk_lib::testing
