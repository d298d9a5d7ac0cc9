// What a page turn and a drop cost in the desktop window, with Google Benchmark:
//   BM_RenderPdfPage   the "render_pdf_page" command whole: open the PDF, render the page within
//                      1200 x 1600, encode PNG, base64 data URL (4x6 label and US-letter page)
//   BM_Pdftoppm        the floor: Poppler's own `pdftoppm -png -scale-to-x 1200 -scale-to-y 1600`
//                      on the same page, a whole process from start to PNG file
//   BM_PreviewLabel    the "preview_label" command whole, as the window redraws the label after
//                      a change: the page rendered at the label's size in dots (4x6 at 203 dpi,
//                      812 x 1218), turned, fitted, made 1-bit, PNG and data URL, for a 4x6
//                      label page and a US-letter page; the goal is 150 ms a redraw, shown
//                      as the counter "goal_ms" beside the time
//   BM_ImportPdfData   the "import_pdf_data" command for a dropped 1 MB PNG (2000 x 1500 RGB):
//                      base64 decode, checking decode, the cache write, the preview scaled to
//                      1200 x 900 with Lanczos-3, PNG and data URL
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_BENCH=ON
//   cmake --build build-bench --target sorvane_desk_bench && build-bench/bench/sorvane_desk_bench
//
// Runs with a private HOME (removed at the end), so the preview cache it fills is its own.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "sorvane/base64.hpp"
#include "sorvane/desk.hpp"
#include "sorvane/image_codecs.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path fixtures = SORVANE_FIXTURES_DIR;

// A private HOME for the whole run: the import benchmark writes into its preview cache.
struct PrivateHome {
    PrivateHome() {
        std::string pattern = (fs::temp_directory_path() / "sorvane-desk-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            dir = pattern;
            ::setenv("HOME", dir.c_str(), 1);
            // The cache's default folder, under this HOME.
            ::unsetenv("XDG_CACHE_HOME");
        }
    }
    ~PrivateHome() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    fs::path dir;
};
PrivateHome home;

void BM_RenderPdfPage(benchmark::State& state, const char* file) {
    const std::string path = (fixtures / file).string();
    std::size_t url_bytes = 0;
    for (auto _ : state) {
        auto preview = sorvane_desk_lib::render_pdf_page(path, 0);
        if (!preview) {
            state.SkipWithError(preview.error().c_str());
            return;
        }
        url_bytes = preview->preview_data_url.size();
        benchmark::DoNotOptimize(preview);
    }
    state.counters["data_url_bytes"] = double(url_bytes);
}
BENCHMARK_CAPTURE(BM_RenderPdfPage, label_4x6, "label_4x6.pdf")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RenderPdfPage, letter, "letter_top_label.pdf")->Unit(benchmark::kMillisecond)->UseRealTime();

// What a redraw of the label preview may take for the window to follow a change at once.
constexpr double preview_goal_ms = 150;

void BM_PreviewLabel(benchmark::State& state, const char* file) {
    sorvane_desk_lib::PrintRequest request;
    request.path = (fixtures / file).string();
    request.label = "4x6";
    request.dpi = 203;
    std::size_t url_bytes = 0;
    for (auto _ : state) {
        auto preview = sorvane_desk_lib::preview_label(request, 0);
        if (!preview) {
            state.SkipWithError(preview.error().c_str());
            return;
        }
        url_bytes = preview->preview_data_url.size();
        benchmark::DoNotOptimize(url_bytes);
    }
    state.counters["goal_ms"] = preview_goal_ms;
    state.counters["url_bytes"] = static_cast<double>(url_bytes);
}
BENCHMARK_CAPTURE(BM_PreviewLabel, label_4x6, "label_4x6.pdf")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PreviewLabel, letter, "letter_top_label.pdf")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pdftoppm(benchmark::State& state, const char* file) {
    const std::string path = (fixtures / file).string();
    const std::string out = (home.dir / "pdftoppm-page").string();
    std::vector<std::string> args = {"pdftoppm", "-png", "-scale-to-x", "1200", "-scale-to-y", "1600",
                                     "-f", "1", "-l", "1", "-singlefile", path, out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = -1;
        if (::posix_spawnp(&pid, "pdftoppm", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("pdftoppm could not be started (Debian package poppler-utils)");
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("pdftoppm failed");
            return;
        }
    }
}
BENCHMARK_CAPTURE(BM_Pdftoppm, label_4x6, "label_4x6.pdf")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Pdftoppm, letter, "letter_top_label.pdf")->Unit(benchmark::kMillisecond)->UseRealTime();

// 2000 x 1500 RGB: a white sheet with a block of noise sized so the PNG comes to about 1 MB.
std::vector<std::uint8_t> one_megabyte_png() {
    sorvane_core::Image image(2000, 1500, sorvane_core::PixelFormat::Rgb8, 255);
    std::mt19937 rng(42);
    for (std::uint32_t y = 100; y < 700; ++y) {
        std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 100; x < 680; ++x)
            for (int c = 0; c < 3; ++c) row[x * 3 + c] = static_cast<std::uint8_t>(rng());
    }
    return sorvane_zpl::encode_png_image(image).value_or(std::vector<std::uint8_t>{});
}

void BM_ImportPdfData(benchmark::State& state) {
    const auto png = one_megabyte_png();
    const std::string data = sorvane_core::base64_encode(png);
    const fs::path cache = home.dir / ".cache" / "sorvane";
    for (auto _ : state) {
        auto preview = sorvane_desk_lib::import_pdf_data("dropped.png", data);
        if (!preview) {
            state.SkipWithError(preview.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(preview);
        state.PauseTiming();
        std::error_code ec;
        fs::remove(preview->path, ec);
        state.ResumeTiming();
    }
    state.counters["png_bytes"] = double(png.size());
}
BENCHMARK(BM_ImportPdfData)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
