// A seeded, time-bounded mutation fuzzer for the filter's input. Each iteration builds one PDF
// from the seed and the iteration number alone (a fixture from --fixtures, damaged by a few
// byte flips, cuts, splices and repeated spans) and runs run_filter on it in this process,
// input from a memfd, output into another. Every run must end with ZPL labels or one error
// text, never a crash, and leave no temporary file; under ASan + UBSan a memory error or
// undefined behaviour ends the run.
//
//   sorvane_filter_fuzz --seed S --seconds N --fixtures DIR   the time-bounded run (CTest)
//   sorvane_filter_fuzz --seed S --only I --fixtures DIR      rebuild and run input I alone
//
// A failure prints the seed and iteration and writes filter_fuzz-S-I.pdf to the working folder.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "random_edits.hpp"
#include "filter.hpp"
#include "sorvane/files.hpp"
#include "sorvane_test/file_text.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> load_seeds(const fs::path& folder) {
    std::vector<std::string> seeds;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".pdf") paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());  // the same order on every machine, for replay
    for (const auto& path : paths) seeds.push_back(sorvane_test::read_file(path));
    return seeds;
}

// PDF words a mutation may plant, so damage reaches the parser's and renderer's branches.
const char* const tokens[] = {"obj", "endobj", "stream", "endstream", "/Length 99999999", "xref", "trailer",
                              "/Filter /FlateDecode", "/Filter /DCTDecode", "q ", "Q ", "0 0 1e9 1e9 re f",
                              "/Width 2000000000", "-1", "9999999999", "<<", ">>", "[", "]", "/Type /Page",
                              "/Kids [", "R", "%%EOF", "/Encrypt", "BI /W 9 /H 9 ID", "\xFF\xD8\xFF"};

std::string mutate(const std::vector<std::string>& seeds, std::uint64_t seed, std::uint64_t iteration) {
    std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + iteration);
    std::string data = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 8);
    sorvane_fuzz::apply_random_edits(data, random, edits, tokens);
    if (!data.starts_with("%PDF")) data.insert(0, "%PDF");
    return data;
}

const char* const option_sets[] = {"", "svLabel=2x1", "svLabel=4x6 svPrinterDpi=300 svDither=floyd",
                                   "svCompression=ascii svThresh=200", "media=Custom.62x29mm",
                                   "svFit=actual svPrinterDpi=600"};

int memfd_with(const std::string& bytes) {
    const int fd = ::memfd_create("filter-fuzz", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (!sorvane_core::write_all(fd, bytes) || ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the run ended as it must.
bool run_one(const std::string& pdf, const std::string& options, const fs::path& tmp, std::string& why) {
    sorvane_core::UniqueFd in(memfd_with(pdf));
    sorvane_core::UniqueFd out(::memfd_create("filter-fuzz-out", MFD_CLOEXEC));
    if (!in || !out) {
        why = "memfd_create failed";
        return false;
    }
    const auto done = sorvane_filter::run_filter({"sorvane-filter", "1", "u", "t", "1", options}, in.get(), out.get());
    if (!done && done.error().empty()) why = "an error without a message";
    if (done) {
        ::lseek(out.get(), 0, SEEK_SET);
        const auto zpl = sorvane_core::read_all(out.get(), std::size_t(1) << 30);
        if (!zpl || zpl->find("^XA") == std::string::npos || !zpl->ends_with("^XZ\n")) why = "success without whole labels";
    }
    if (!fs::is_empty(tmp)) {
        why = "temporary files left behind";
        for (const auto& entry : fs::directory_iterator(tmp)) fs::remove_all(entry.path());
    }
    return why.empty();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1;
    double seconds = 10;
    std::optional<std::uint64_t> only;
    fs::path fixtures;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
        else if (flag == "--only") only = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--fixtures") fixtures = argv[i + 1];
    }
    if (fixtures.empty()) {
        std::fputs("usage: sorvane_filter_fuzz --seed S (--seconds N | --only I) --fixtures DIR\n", stderr);
        return 2;
    }
    const auto seeds = load_seeds(fixtures);
    if (seeds.empty()) {
        std::fputs("no PDF in the fixtures folder\n", stderr);
        return 2;
    }
    // The job copies go to a private folder, so leftovers are seen.
    std::string tmp_pattern = (fs::temp_directory_path() / "sorvane-filter-fuzz-XXXXXX").string();
    if (::mkdtemp(tmp_pattern.data()) == nullptr) return 2;
    const fs::path tmp = tmp_pattern;
    ::setenv("TMPDIR", tmp.c_str(), 1);

    const auto start = std::chrono::steady_clock::now();
    std::uint64_t iteration = only.value_or(0);
    std::uint64_t runs = 0;
    int status = 0;
    for (;; ++iteration) {
        if (only ? runs == 1 : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) break;
        const std::string pdf = mutate(seeds, seed, iteration);
        const std::string options = option_sets[iteration % std::size(option_sets)];
        std::string why;
        ++runs;
        if (!run_one(pdf, options, tmp, why)) {
            const std::string name = "filter_fuzz-" + std::to_string(seed) + "-" + std::to_string(iteration) + ".pdf";
            std::ofstream(name, std::ios::binary) << pdf;
            std::fprintf(stderr, "seed %llu iteration %llu (options \"%s\"): %s; input saved as %s\n",
                         static_cast<unsigned long long>(seed), static_cast<unsigned long long>(iteration),
                         options.c_str(), why.c_str(), name.c_str());
            status = 1;
            break;
        }
    }
    std::fprintf(stderr, "%llu inputs from seed %llu\n", static_cast<unsigned long long>(runs),
                 static_cast<unsigned long long>(seed));
    fs::remove_all(tmp);
    return status;
}
