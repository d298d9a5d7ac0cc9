// Poppler's core (PDFDoc, SplashOutputDev) rather than its C++ wrapper: the wrapper builds a
// new renderer for every page, with a new font engine whose glyphs are rasterised again, a
// fresh page bitmap, and a copy of that bitmap, and copies the document's cross-reference
// table for every page. A job renders page after page of one document at one size, so one
// renderer per document keeps its fonts, glyph cache and bitmap, as pdftoppm does. The
// rendering settings are the wrapper's (grey, white paper, anti-aliased shapes and text, no
// hinting), so the pixels are the same.

#include <sys/stat.h>

#include <poppler/Error.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/SplashOutputDev.h>
#include <poppler/Stream.h>
#include <poppler/goo/GooString.h>
#include <poppler/splash/SplashBitmap.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <new>
#include <set>
#include <string_view>
#include <utility>

#include "paths.hpp"
#include "sorvane_jpeg_guard.hpp"
#include "sorvane/files.hpp"
#include "sorvane/pdf.hpp"
#include "sorvane/program.hpp"

namespace sorvane_pdf {

namespace {

// What Poppler reported while this thread opened or drew a document. Poppler reports through
// one process-wide callback; the programs keep stderr for their own one line, and a failure
// reaches callers as a value.
struct PopplerReports {
    std::string decode_failure;  // the first report that content could not be decoded
    bool encryption_refused = false;
};
thread_local PopplerReports* listening = nullptr;

class Listen {
public:
    explicit Listen(PopplerReports& reports) : previous_(std::exchange(listening, &reports)) {}
    ~Listen() { listening = previous_; }
    Listen(const Listen&) = delete;
    Listen& operator=(const Listen&) = delete;

private:
    PopplerReports* previous_;
};

bool mentions(std::string_view text, std::string_view word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           }) != text.end();
}

// Poppler carries on past data it cannot decode (a cut or corrupt stream, an image codec's
// failure) and draws what it has: a half label, or a blank one, reported as success. Those
// reports fail the page. A wrong stream length the parser repairs, and warnings, draw the
// same page and stay quiet.
void on_poppler_report(ErrorCategory category, Goffset, const char* message) {
    if (!listening || !message || category == errSyntaxWarning) return;
    const std::string_view text = message;
    if (mentions(text, "encrypt") || mentions(text, "security handler")) listening->encryption_refused = true;
    if (!listening->decode_failure.empty() || mentions(text, "endstream")) return;
    for (const std::string_view word : {"stream", "dct", "jpx", "jbig2", "ccitt", "decrypt"}) {
        if (mentions(text, word)) {
            listening->decode_failure = text;
            return;
        }
    }
}

void start_poppler() {
    static const bool started = [] {
        if (!globalParams) globalParams = std::make_unique<GlobalParams>();
        setErrorCallback(on_poppler_report);
        return true;
    }();
    (void)started;
}

// ---------------------------------------------------------------------------------------------
// JPEG images inside the page: Poppler hands their data to libjpeg, which paints what a cut
// file lacks grey (below the default threshold: a black block) and tells only stderr, or,
// when the data simply stops, nobody. Each such image is read through once before it is drawn.

struct JpegCheck {
    sorvane_jpeg_guard::Guard guard;  // first member: the guard's error manager is libjpeg's err
    jpeg_source_mgr source;
    Stream* data = nullptr;
    JOCTET buffer[1 << 16];
};
static_assert(offsetof(JpegCheck, guard) == 0);

JpegCheck& check_of(j_decompress_ptr cinfo) { return *reinterpret_cast<JpegCheck*>(cinfo->err); }

void jpeg_check_source_start(j_decompress_ptr) {}
void jpeg_check_source_end(j_decompress_ptr) {}

boolean jpeg_check_fill(j_decompress_ptr cinfo) {
    JpegCheck& check = check_of(cinfo);
    const int got = check.data->doGetChars(static_cast<int>(sizeof check.buffer), check.buffer);
    if (got <= 0) sorvane_jpeg_guard::fail(reinterpret_cast<j_common_ptr>(cinfo), sorvane_jpeg_guard::Fault::CutShort);
    check.source.next_input_byte = check.buffer;
    check.source.bytes_in_buffer = static_cast<std::size_t>(got);
    return TRUE;
}

void jpeg_check_skip(j_decompress_ptr cinfo, long count) {
    auto& source = check_of(cinfo).source;
    while (count > 0) {
        if (source.bytes_in_buffer == 0) jpeg_check_fill(cinfo);
        const auto step = std::min<std::size_t>(source.bytes_in_buffer, static_cast<std::size_t>(count));
        source.next_input_byte += step;
        source.bytes_in_buffer -= step;
        count -= static_cast<long>(step);
    }
}

// Why a page is not printed: its content is damaged, or drawing it would cost far more than a
// label is worth.
struct Refusal {
    bool too_costly = false;
    std::string detail;
};

// Nothing when the JPEG data under `image` decodes in full. Decoded at an eighth of the size,
// which still reads every bit of the scan data (and counts every scan: a progressive image
// with thousands of them is refused here, before Poppler's own decode would crawl through them).
std::optional<Refusal> check_jpeg(Stream* image) {
    Stream* data = image->getNextStream();
    if (!data) return std::nullopt;
    auto check = std::make_unique<JpegCheck>();
    check->data = data;
    check->source.init_source = jpeg_check_source_start;
    check->source.fill_input_buffer = jpeg_check_fill;
    check->source.skip_input_data = jpeg_check_skip;
    check->source.resync_to_restart = jpeg_resync_to_restart;
    check->source.term_source = jpeg_check_source_end;
    data->reset();
    // The widest row at an eighth of the size: libjpeg refuses anything wider than 65,500.
    std::vector<JSAMPLE> row(65500 / 8 * 4 + 64);
    jpeg_decompress_struct cinfo{};
    const bool created = sorvane_jpeg_guard::guarded_create(check->guard, cinfo);
    const bool sound = created && sorvane_jpeg_guard::guarded_run(check->guard, [&] {
        cinfo.src = &check->source;
        jpeg_read_header(&cinfo, TRUE);
        cinfo.scale_num = 1;
        cinfo.scale_denom = 8;
        cinfo.dct_method = JDCT_IFAST;
        cinfo.do_fancy_upsampling = FALSE;
        cinfo.out_color_space = JCS_GRAYSCALE;
        if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) cinfo.out_color_space = JCS_CMYK;
        jpeg_start_decompress(&cinfo);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW rows[1] = {row.data()};
            jpeg_read_scanlines(&cinfo, rows, 1);
        }
    });
    if (created) jpeg_destroy_decompress(&cinfo);
    data->close();
    if (sound) return std::nullopt;
    switch (check->guard.fault) {
        case sorvane_jpeg_guard::Fault::CutShort: return Refusal{false, "its JPEG image data is cut short"};
        case sorvane_jpeg_guard::Fault::TooManyScans:
            return Refusal{true, "a JPEG image in it has more than " + std::to_string(sorvane_jpeg_guard::max_scans) +
                                       " progressive scans"};
        case sorvane_jpeg_guard::Fault::Library:
        case sorvane_jpeg_guard::Fault::None: break;
    }
    return Refusal{false, check->guard.message[0] ? check->guard.message : "its JPEG image data is damaged"};
}

// Drawing states nested deeper than this stop the page. Each level costs Poppler and its
// renderer a few KB, so 200,000 nested "q" in a few hundred bytes of content take a gigabyte;
// generators that forget a "Q" for each element still stay far below the bound.
constexpr int max_nesting = 10'000;

// The page renderer, which refuses what would cost far more than a label is worth before it is
// drawn (an image declaring more pixels than any image file may have, a JPEG image with
// thousands of progressive scans, drawing states nested without end), and reads each JPEG
// image through before drawing it, drawing none that is damaged. An image object used again
// (a logo on every label) is checked once.
class CheckingOutputDev final : public SplashOutputDev {
public:
    using SplashOutputDev::SplashOutputDev;

    // Set for the length of one page: the first reason the page cannot be printed.
    std::optional<Refusal>* refusal = nullptr;

    // For Poppler's abort check, asked every few operators: a refused page is not drawn on.
    static bool page_refused(void* device) {
        const auto* self = static_cast<const CheckingOutputDev*>(device);
        return self->refusal && self->refusal->has_value();
    }

    void startPage(int page_number, GfxState* state, XRef* xref) override {
        depth_ = 0;
        SplashOutputDev::startPage(page_number, state, xref);
    }
    void saveState(GfxState* state) override {
        if (++depth_ > max_nesting) {
            refuse({true, "its drawing states are nested more than " + std::to_string(max_nesting) + " deep"});
        }
        SplashOutputDev::saveState(state);
    }
    void restoreState(GfxState* state) override {
        if (depth_ > 0) --depth_;
        SplashOutputDev::restoreState(state);
    }

    void drawImageMask(GfxState* state, Object* ref, Stream* str, int width, int height, bool invert,
                       bool interpolate, bool inlineImg) override {
        if (affordable(width, height)) {
            SplashOutputDev::drawImageMask(state, ref, str, width, height, invert, interpolate, inlineImg);
        }
    }
    void setSoftMaskFromImageMask(GfxState* state, Object* ref, Stream* str, int width, int height, bool invert,
                                  bool inlineImg, double* baseMatrix) override {
        // Refused, the mask is still set (empty) so that the unset that follows finds one.
        if (!affordable(width, height)) width = height = 1;
        SplashOutputDev::setSoftMaskFromImageMask(state, ref, str, width, height, invert, inlineImg, baseMatrix);
    }
    void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height, GfxImageColorMap* colorMap,
                   bool interpolate, const int* maskColors, bool inlineImg) override {
        if (affordable(width, height) && sound(ref, str)) {
            SplashOutputDev::drawImage(state, ref, str, width, height, colorMap, interpolate, maskColors, inlineImg);
        }
    }
    void drawMaskedImage(GfxState* state, Object* ref, Stream* str, int width, int height, GfxImageColorMap* colorMap,
                         bool interpolate, Stream* maskStr, int maskWidth, int maskHeight, bool maskInvert,
                         bool maskInterpolate) override {
        if (affordable(width, height) && affordable(maskWidth, maskHeight) && sound(ref, str)) {
            SplashOutputDev::drawMaskedImage(state, ref, str, width, height, colorMap, interpolate, maskStr, maskWidth,
                                             maskHeight, maskInvert, maskInterpolate);
        }
    }
    void drawSoftMaskedImage(GfxState* state, Object* ref, Stream* str, int width, int height,
                             GfxImageColorMap* colorMap, bool interpolate, Stream* maskStr, int maskWidth,
                             int maskHeight, GfxImageColorMap* maskColorMap, bool maskInterpolate) override {
        if (affordable(width, height) && affordable(maskWidth, maskHeight) && sound(ref, str) &&
            sound(nullptr, maskStr)) {
            SplashOutputDev::drawSoftMaskedImage(state, ref, str, width, height, colorMap, interpolate, maskStr,
                                                 maskWidth, maskHeight, maskColorMap, maskInterpolate);
        }
    }

private:
    void refuse(Refusal why) {
        if (refusal && !refusal->has_value()) *refusal = std::move(why);
    }

    // The same bound as for image files, from the declared size alone, before a row is
    // decoded: the renderer reads a whole row at a time and walks every row, so one 1-bit image
    // of 2,000,000,000 x 1 pixels (a few hundred bytes of PDF) takes 4 GB, and its
    // 1 x 2,000,000,000 twin half a minute, to draw a few dots. A bound from the page's own
    // pixels would refuse honest files: a photo of 24 million pixels placed on a small label
    // is common, and costs a second.
    bool affordable(int width, int height) {
        const auto pixels = std::uint64_t(std::max(width, 0)) * std::uint64_t(std::max(height, 0));
        if (pixels <= sorvane_core::max_image_pixels) return true;
        refuse({true, "an image in it is " + std::to_string(width) + " x " + std::to_string(height) +
                          " pixels (at most " + std::to_string(sorvane_core::max_image_pixels) +
                          " pixels are supported)"});
        return false;
    }

    bool sound(Object* ref, Stream* str) {
        if (!str || str->getKind() != strDCT) return true;
        const bool named = ref && ref->isRef();
        if (named && checked_.contains({ref->getRefNum(), ref->getRefGen()})) return true;
        if (auto fault = check_jpeg(str)) {
            refuse(std::move(*fault));
            return false;
        }
        if (named) checked_.insert({ref->getRefNum(), ref->getRefGen()});
        return true;
    }

    std::set<std::pair<int, int>> checked_;
    int depth_ = 0;
};

std::uint64_t page_count_of(PDFDoc& doc) { return static_cast<std::uint64_t>(std::max(doc.getNumPages(), 0)); }

}  // namespace

struct PdfDocument::Impl {
    sorvane_core::PdfDocumentInfo info;
    std::unique_ptr<PDFDoc> document;
    // Made on the first render and kept for the document's life.
    std::unique_ptr<CheckingOutputDev> renderer;
};

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

const sorvane_core::PdfDocumentInfo& PdfDocument::info() const { return impl_->info; }

PdfResult<PdfDocument> PdfDocument::open(const std::filesystem::path& path) {
    start_poppler();
    auto resolved = resolve_document_path(path);
    if (!resolved) return std::unexpected(resolved.error());
    // Poppler would wait forever on a FIFO and read a device without end: only a regular
    // file is a document.
    if (struct stat st {}; ::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(PdfError(PdfError::OpenFailed{*resolved}));
    }
    std::unique_ptr<PDFDoc> doc;
    PopplerReports reports;
    try {
        const Listen listen(reports);
        doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(*resolved), GooString(""), GooString(""));
    } catch (const std::exception&) {
        doc.reset();
    }
    // A locked (encrypted) document cannot be rendered, so it counts as not opened; so does
    // one whose encryption Poppler could not set up (an unknown version), which it would
    // otherwise read as if unencrypted and draw blank.
    if (!doc || !doc->isOk()) return std::unexpected(PdfError(PdfError::OpenFailed{*resolved}));
    if (reports.encryption_refused && !doc->isEncrypted() && doc->getXRef()->getTrailerDict()->isDict() &&
        doc->getXRef()->getTrailerDict()->dictLookup("Encrypt").isDict()) {
        return std::unexpected(PdfError(PdfError::OpenFailed{*resolved}));
    }
    auto impl = std::make_unique<Impl>();
    impl->info = sorvane_core::PdfDocumentInfo{std::move(*resolved), backend_name, page_count_of(*doc)};
    impl->document = std::move(doc);
    return PdfDocument(std::move(impl));
}

PdfResult<sorvane_core::Image> PdfDocument::render_page(std::uint64_t page_index, std::uint32_t width,
                                                       std::uint32_t height) const {
    sorvane_core::Image out;
    if (auto done = render_page_into(page_index, width, height, out); !done) return std::unexpected(done.error());
    return out;
}

PdfResult<void> PdfDocument::render_page_into(std::uint64_t page_index, std::uint32_t width, std::uint32_t height,
                                              sorvane_core::Image& out) const {
    // Marks the page for the program's page time bound, when it asked for one.
    const sorvane_core::PageBeingDrawn drawing(page_index + 1);
    const std::uint64_t count = impl_->info.page_count;
    if (page_index >= count) return std::unexpected(PdfError(PdfError::PageOutOfRange{page_index + 1, count}));
    const int number = static_cast<int>(page_index) + 1;  // 1-based in Poppler

    // A page the page tree names but the file does not hold is absent here.
    Page* page = impl_->document->getPage(number);
    if (!page || width == 0 || height == 0) return std::unexpected(PdfError(PdfError::PreviewUnavailable{page_index + 1}));

    // Poppler renders the crop box (the media box unless the file says otherwise) turned by
    // the page's own /Rotate, so a quarter-turned page swaps its sides.
    const PDFRectangle* box = page->getCropBox();
    double page_w = box->x2 - box->x1;
    double page_h = box->y2 - box->y1;
    if (page->getRotate() == 90 || page->getRotate() == 270) std::swap(page_w, page_h);
    if (!(page_w > 0) || !(page_h > 0)) return std::unexpected(PdfError(PdfError::PreviewUnavailable{page_index + 1}));
    if (page_w < min_page_points || page_h < min_page_points) {
        return std::unexpected(PdfError(PdfError::PageTooSmall{page_index + 1, page_w, page_h}));
    }

    const double scale = std::min(width / page_w, height / page_h);  // pixels per point
    const auto out_w = static_cast<int>(std::clamp<double>(std::round(page_w * scale), 1, width));
    const auto out_h = static_cast<int>(std::clamp<double>(std::round(page_h * scale), 1, height));
    const double dpi = scale * 72.0;

    try {
        auto& renderer = impl_->renderer;
        if (!renderer) {
            SplashColor white = {0xff, 0xff, 0xff};
            renderer = std::make_unique<CheckingOutputDev>(splashModeMono8, 4, false, white, true);
            renderer->setFontAntialias(true);
            renderer->setVectorAntialias(true);
            renderer->setFreeTypeHinting(false, false);
            renderer->startDoc(impl_->document.get());
        }
        PopplerReports reports;
        std::optional<Refusal> refusal;
        renderer->refusal = &refusal;
        {
            const Listen listen(reports);
            impl_->document->displayPageSlice(renderer.get(), number, dpi, dpi, 0, false, true, false, 0, 0, out_w, out_h,
                                              CheckingOutputDev::page_refused, renderer.get());
        }
        renderer->refusal = nullptr;
        if (refusal && refusal->too_costly) {
            return std::unexpected(PdfError(PdfError::PageTooCostly{page_index + 1, refusal->detail}));
        }
        const std::string damage = refusal ? refusal->detail : reports.decode_failure;
        if (!damage.empty()) return std::unexpected(PdfError(PdfError::PageDamaged{page_index + 1, damage}));
        const SplashBitmap* raster = renderer->getBitmap();
        if (raster && raster->getMode() != splashModeMono8) {
            return std::unexpected(PdfError(PdfError::PreviewDataUnavailable{}));
        }
        // The renderer falls back to a 1 x 1 page (or none) when the page's bitmap could not be
        // allocated, and says nothing else.
        if (!raster || !raster->getDataPtr() || raster->getWidth() < out_w || raster->getHeight() < out_h) {
            return std::unexpected(PdfError(PdfError::OutOfMemory{}));
        }
        // The one copy between renderer and caller, into memory the caller keeps from page
        // to page: the renderer's rows are padded, the image's are not.
        out.width = static_cast<std::uint32_t>(out_w);
        out.height = static_cast<std::uint32_t>(out_h);
        out.format = sorvane_core::PixelFormat::Gray8;
        out.pixels.resize(std::size_t(out.width) * out.height);
        const auto* data = raster->getDataPtr();
        const std::size_t row_size = static_cast<std::size_t>(raster->getRowSize());
        for (std::uint32_t y = 0; y < out.height; ++y) {
            std::memcpy(out.row(y), data + std::size_t(y) * row_size, out.width);
        }
        return {};
    } catch (const std::bad_alloc&) {
        if (impl_->renderer) impl_->renderer->refusal = nullptr;
        return std::unexpected(PdfError(PdfError::OutOfMemory{}));
    }
}

PdfResult<std::pair<double, double>> PdfDocument::page_size_points(std::uint64_t page_index) const {
    const std::uint64_t count = impl_->info.page_count;
    if (page_index >= count) return std::unexpected(PdfError(PdfError::PageOutOfRange{page_index + 1, count}));
    Page* page = impl_->document->getPage(static_cast<int>(page_index) + 1);
    if (!page) return std::unexpected(PdfError(PdfError::PreviewUnavailable{page_index + 1}));
    // The box render_page_into draws, with the same turn.
    const PDFRectangle* box = page->getCropBox();
    std::pair<double, double> size{box->x2 - box->x1, box->y2 - box->y1};
    if (page->getRotate() == 90 || page->getRotate() == 270) std::swap(size.first, size.second);
    if (!(size.first > 0) || !(size.second > 0)) return std::unexpected(PdfError(PdfError::PreviewUnavailable{page_index + 1}));
    if (size.first < min_page_points || size.second < min_page_points) {
        return std::unexpected(PdfError(PdfError::PageTooSmall{page_index + 1, size.first, size.second}));
    }
    return size;
}

PdfResult<sorvane_core::PdfDocumentInfo> inspect_pdf(const std::filesystem::path& path) {
    auto doc = PdfDocument::open(path);
    if (!doc) return std::unexpected(doc.error());
    return doc->info();
}

PdfResult<sorvane_core::Image> render_preview(const std::filesystem::path& path, std::uint64_t page_index,
                                             std::uint32_t width, std::uint32_t height) {
    auto doc = PdfDocument::open(path);
    if (!doc) return std::unexpected(doc.error());
    return doc->render_page(page_index, width, height);
}

}  // namespace sorvane_pdf
