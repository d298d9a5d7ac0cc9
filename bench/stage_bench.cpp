// Per-page cost of each stage from a 4x6 label PDF to its ZPL at 203 dpi (812 x 1218 dots),
// and of whole print jobs. Every stage is timed on the real output of the stage before it,
// so render + prepare + encode is about what a page of a job costs; BM_PreparePdfPrintJob
// times that whole, document opening included, BM_PdfLabelStream the filter's way through a
// job, with and without its second thread, and the printer application's, and BM_ImageJob a
// picture job.
//
//   sorvane_stage_bench                                  all stages
//   sorvane_stage_bench --benchmark_filter=Graphic       the graphic encoding's pieces only
//
// Counters: payload_bytes is the ^GFA data field of one page (for Z64 ":Z64:<base64>:<crc>"),
// per_page the wall time of a job divided by its pages.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encode_internal.hpp"
#include "sorvane/base64.hpp"
#include "sorvane/job.hpp"
#include "sorvane/pdf.hpp"
#include "sorvane/zpl.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using sorvane_zpl::CompressionMode;
using sorvane_zpl::ConvertOptions;
using sorvane_core::Image;

const fs::path fixture = fs::path(SORVANE_FIXTURES_DIR) / "label_4x6.pdf";
constexpr int long_job_pages = 50;

// The filter's defaults for a 4x6 label (as sorvane_job::PrintConfig{} gives them): the
// options every stage below runs with.
std::expected<ConvertOptions, std::string> default_options() {
    auto options =
        ConvertOptions::from_strings("4x6", 203, 130, "contain", "auto", false, 15, 4, "z64", "barcode", "gap");
    if (!options) return std::unexpected(options.error().message());
    return *options;
}

// Each stage's input, made once from the fixture before any timing starts.
struct StageInputs {
    ConvertOptions options;
    Image page;                          // as rendered
    Image label;                         // as prepared: 0 or 255 per dot
    sorvane_zpl::PackedBitmap packed;
    std::vector<std::uint8_t> deflated;  // zlib stream of packed.bytes, level 6
    std::string base64;                  // of deflated
};

const StageInputs* inputs = nullptr;

std::expected<std::vector<std::uint8_t>, std::string> deflate_level6(const std::vector<std::uint8_t>& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<std::uint8_t> out(size);
    const int rc = compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 6);
    if (rc != Z_OK) return std::unexpected("compress2 failed with " + std::to_string(rc));
    out.resize(size);
    return out;
}

std::expected<StageInputs, std::string> make_inputs() {
    auto options = default_options();
    if (!options) return std::unexpected(options.error());
    const auto [width, height] = options->render_request_size();
    auto page = sorvane_pdf::render_preview(fixture, 0, width, height);
    if (!page) return std::unexpected(page.error().message());
    Image label = sorvane_zpl::prepare_label_image(*page, *options);
    auto packed = sorvane_zpl::pack_bitmap(label);
    auto deflated = deflate_level6(packed.bytes);
    if (!deflated) return std::unexpected(deflated.error());
    std::string base64 = sorvane_core::base64_encode(*deflated);
    return StageInputs{*options, std::move(*page), std::move(label), std::move(packed), std::move(*deflated),
                       std::move(base64)};
}

// Bytes of the ^GFA data fields in a ZPL text of one or more label documents: what the
// encoding choice changes, without the fixed header lines around it.
std::size_t graphic_payload_bytes(std::string_view zpl) {
    std::size_t total = 0;
    for (std::size_t at = zpl.find("^GFA,"); at != std::string_view::npos; at = zpl.find("^GFA,", at)) {
        // Skip "^GFA" and its three numbers: the data starts after the fourth comma.
        std::size_t start = at;
        for (int commas = 0; commas < 4 && start != std::string_view::npos; ++commas) start = zpl.find(',', start + 1);
        if (start == std::string_view::npos) break;
        ++start;
        const std::size_t end = std::min(zpl.find('\n', start), zpl.size());
        total += end - start;
        at = end;
    }
    return total;
}

// The 50-page job's document: 50 distinct shipping labels written by bench/make_labels.py
// into a folder of its own, made on first use and removed by main() when all benchmarks
// have run. Distinct, as real batches are: copies of one page would let the renderer's
// caches flatter every page after the first.
std::optional<fs::path> long_job_dir;

std::expected<fs::path, std::string> long_job_pdf() {
    if (long_job_dir) return *long_job_dir / "labels_50.pdf";
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvane-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::unexpected("mkdtemp: " + std::string(std::strerror(errno)));
    long_job_dir = pattern;
    const fs::path out = *long_job_dir / "labels_50.pdf";

    std::vector<std::string> args{"python3", SORVANE_BENCH_DIR "/make_labels.py", std::to_string(long_job_pages),
                                  out.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int rc = ::posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ); rc != 0) {
        return std::unexpected("Could not run python3: " + std::string(std::strerror(rc)));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("make_labels.py failed"));
    return out;
}

void BM_Render(benchmark::State& state) {
    const auto [width, height] = inputs->options.render_request_size();
    for (auto _ : state) {
        auto page = sorvane_pdf::render_preview(fixture, 0, width, height);
        if (!page) {
            state.SkipWithError(page.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(page->pixels.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond);

// Rendering as a job does it: the document and its renderer opened once, each page drawn
// into the buffer the page before used.
void BM_RenderKept(benchmark::State& state) {
    const auto [width, height] = inputs->options.render_request_size();
    auto document = sorvane_pdf::PdfDocument::open(fixture);
    if (!document) {
        state.SkipWithError(document.error().message().c_str());
        return;
    }
    Image page;
    for (auto _ : state) {
        if (auto done = document->render_page_into(0, width, height, page); !done) {
            state.SkipWithError(done.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(page.pixels.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderKept)->Unit(benchmark::kMillisecond);

void BM_Prepare(benchmark::State& state) {
    for (auto _ : state) {
        Image label = sorvane_zpl::prepare_label_image(inputs->page, inputs->options);
        benchmark::DoNotOptimize(label.pixels.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Prepare)->Unit(benchmark::kMillisecond);

// Preparation and Z64 encoding as a job does them, with the converter's buffers kept from
// label to label (compare with BM_Prepare + BM_Encode/Z64, which start afresh each time).
void BM_ConvertKept(benchmark::State& state) {
    sorvane_zpl::LabelConverter converter;
    for (auto _ : state) {
        auto document = converter.convert(inputs->page, inputs->options);
        if (!document) {
            state.SkipWithError(document.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(document->data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertKept)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state, CompressionMode::Value mode) {
    ConvertOptions options = inputs->options;
    options.compression = mode;
    std::size_t payload = 0;
    for (auto _ : state) {
        auto zpl = sorvane_zpl::image_to_zpl(inputs->label, options);
        if (!zpl) {
            state.SkipWithError(zpl.error().message().c_str());
            break;
        }
        payload = graphic_payload_bytes(*zpl);
        benchmark::DoNotOptimize(zpl->data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["payload_bytes"] = static_cast<double>(payload);
}
BENCHMARK_CAPTURE(BM_Encode, Z64, CompressionMode::Z64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, RLE, CompressionMode::Rle)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, Plain, CompressionMode::Plain)->Unit(benchmark::kMicrosecond);

// The Z64 graphic's pieces, in the order the encoder runs them.
void BM_GraphicPack(benchmark::State& state) {
    for (auto _ : state) {
        auto packed = sorvane_zpl::pack_bitmap(inputs->label);
        benchmark::DoNotOptimize(packed.bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(inputs->label.pixels.size()));
}
BENCHMARK(BM_GraphicPack)->Unit(benchmark::kMicrosecond);

void BM_GraphicZlib6(benchmark::State& state) {
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        auto deflated = deflate_level6(inputs->packed.bytes);
        if (!deflated) {
            state.SkipWithError(deflated.error().c_str());
            break;
        }
        out_bytes = deflated->size();
        benchmark::DoNotOptimize(deflated->data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(inputs->packed.bytes.size()));
    state.counters["in_bytes"] = static_cast<double>(inputs->packed.bytes.size());
    state.counters["out_bytes"] = static_cast<double>(out_bytes);
}
BENCHMARK(BM_GraphicZlib6)->Unit(benchmark::kMicrosecond);

void BM_GraphicBase64(benchmark::State& state) {
    for (auto _ : state) {
        auto text = sorvane_core::base64_encode(inputs->deflated);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(inputs->deflated.size()));
    state.counters["out_bytes"] = static_cast<double>(inputs->base64.size());
}
BENCHMARK(BM_GraphicBase64)->Unit(benchmark::kMicrosecond);

void BM_GraphicCrc(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(sorvane_zpl::crc16_xmodem(inputs->base64));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(inputs->base64.size()));
}
BENCHMARK(BM_GraphicCrc)->Unit(benchmark::kMicrosecond);

// What the filter does between reading its input and writing ZPL, for the 1-page fixture
// and for the 50-page document; per_page shows whether a page costs more in a longer job.
void BM_PreparePdfPrintJob(benchmark::State& state) {
    const auto pages = state.range(0);
    fs::path path = fixture;
    if (pages == long_job_pages) {
        auto made = long_job_pdf();
        if (!made) {
            state.SkipWithError(made.error().c_str());
            return;
        }
        path = *made;
    }
    const sorvane_job::PrintConfig config;  // 4x6, 203 dpi, Z64: the filter's defaults
    std::size_t payload = 0;
    for (auto _ : state) {
        auto job = sorvane_job::prepare_pdf_print_job(path, {sorvane_job::PageSelection::All{}}, config);
        if (!job || job->printed_pages != static_cast<std::uint64_t>(pages)) {
            state.SkipWithError(job ? "unexpected page count" : job.error().message().c_str());
            break;
        }
        payload = graphic_payload_bytes(job->zpl);
        benchmark::DoNotOptimize(job->zpl.data());
    }
    state.SetItemsProcessed(state.iterations() * pages);
    state.counters["per_page"] =
        benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
    state.counters["payload_bytes"] = static_cast<double>(payload) / static_cast<double>(pages);
}
BENCHMARK(BM_PreparePdfPrintJob)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// One run of the long job takes over a second; a few runs, not one, make its figure.
BENCHMARK(BM_PreparePdfPrintJob)->Arg(long_job_pages)->MinTime(4.0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The filter's road through the same 50 labels: a stream of documents, converting on one
// thread (0), as the filter does on a second while the next page renders (1), or as the
// printer application does, two pages at once (2).
void BM_PdfLabelStream(benchmark::State& state) {
    const bool second_thread = state.range(0) == 1;
    const bool paired = state.range(0) == 2;
    auto path = long_job_pdf();
    if (!path) {
        state.SkipWithError(path.error().c_str());
        return;
    }
    const sorvane_job::PrintConfig config;
    for (auto _ : state) {
        auto stream = sorvane_job::PdfLabelStream::open(*path, {sorvane_job::PageSelection::All{}}, config);
        if (!stream) {
            state.SkipWithError(stream.error().message().c_str());
            break;
        }
        stream->overlap_pages(second_thread);
        stream->pair_pages(paired);
        std::size_t bytes = 0;
        while (!stream->done()) {
            const auto document = stream->next();
            if (!document) {
                state.SkipWithError(document.error().message().c_str());
                return;
            }
            bytes += document->size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * long_job_pages);
    state.counters["per_page"] = benchmark::Counter(static_cast<double>(long_job_pages),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_PdfLabelStream)->Arg(0)->Arg(1)->Arg(2)->MinTime(4.0)->Unit(benchmark::kMillisecond)->UseRealTime();

// A picture job as the printer application gets one from a client that rendered the label
// itself: the fixture's page as a colour PNG at the label's size, decoded (Arg 0) and decoded
// and made into its label document (Arg 1).
void BM_ImageJob(benchmark::State& state) {
    const Image& grey = inputs->page;
    Image colour(grey.width, grey.height, sorvane_core::PixelFormat::Rgb8);
    for (std::size_t i = 0; i < grey.pixels.size(); ++i)
        std::fill_n(colour.pixels.begin() + std::ptrdiff_t(3 * i), 3, grey.pixels[i]);
    const auto png = sorvane_zpl::encode_png_image(colour);
    if (!png) {
        state.SkipWithError(png.error().message().c_str());
        return;
    }
    const std::span<const std::uint8_t> data(*png);
    for (auto _ : state) {
        auto decoded = sorvane_zpl::decode_image_with_resolution(data, sorvane_zpl::ImageFormat::Png);
        if (state.range(0) == 0) {
            benchmark::DoNotOptimize(decoded);
            continue;
        }
        auto job = sorvane_job::prepare_decoded_image_print_job(std::move(*decoded), {});
        benchmark::DoNotOptimize(job);
    }
}
BENCHMARK(BM_ImageJob)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Each stage allocates page-sized buffers (about 1 MB) and frees them. In sorvane-filter
    // glibc keeps that memory from page to page (about 60 page faults a page over a whole
    // job); in this loop it would hand it back to the kernel after every iteration and fault
    // it in again, about 450 faults a call, which made prepare look ten times slower than it
    // is in the filter. Fixed thresholds keep the freed buffers, as the filter does.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc accepts on 64-bit
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const auto ready = make_inputs();
    if (!ready) {
        std::fprintf(stderr, "sorvane_stage_bench: %s\n", ready.error().c_str());
        return 1;
    }
    inputs = &*ready;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (long_job_dir) {
        std::error_code ec;
        fs::remove_all(*long_job_dir, ec);
    }
    return 0;
}

