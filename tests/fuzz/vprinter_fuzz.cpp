// A seeded, time-bounded mutation fuzzer for the virtual printer's ZPL reader. Each iteration
// builds one job stream from the seed and the iteration number alone (our encoder's labels
// in every encoding and hand-written ZPL, damaged by byte flips, cuts, splices and planted
// ZPL words), feeds it to JobStream in pieces of random sizes, and draws every label it cuts
// out (and its PNG). The events must be those of the stream fed in one piece, and every label
// must end drawn within the bounds or as one error with a message, never a crash; under
// ASan + UBSan a memory error or undefined behaviour ends the run.
//
//   sorvane_vprinter_fuzz --seed S --seconds N   the time-bounded run (CTest)
//   sorvane_vprinter_fuzz --seed S --only I      rebuild and run input I alone
//
// A failure prints the seed and iteration and writes vprinter_fuzz-S-I.zpl to the working folder.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "random_edits.hpp"
#include "sorvane/vprinter.hpp"
#include "sorvane/zpl.hpp"

namespace {

using namespace sorvane_vprinter;

std::vector<std::string> make_seeds() {
    std::vector<std::string> seeds;
    std::mt19937 random(1);
    for (const char* compression : {"z64", "rle", "plain"}) {
        for (const std::uint32_t width : {3u, 16u, 45u}) {
            sorvane_core::Image img(width, 9, sorvane_zpl::PixelFormat::Gray8);
            for (std::uint32_t y = 0; y < img.height; ++y)
                for (std::uint32_t x = 0; x < width; ++x) img.row(y)[x] = (y % 3 == 1 || random() % 2) ? 0 : 255;
            const auto options =
                sorvane_zpl::ConvertOptions::from_strings("2x1", 203, 130, "", "", false, 15, 4, compression, "", "");
            if (auto doc = sorvane_zpl::image_to_zpl(img, *options)) seeds.push_back(*doc);
        }
    }
    seeds.push_back("~HS^XA^PW16^LL4^LH2,1^FO3,0^GFA,8,8,2,gF!,:^FS^PQ2^XZ~HQES");
    seeds.push_back("^XA^FO10,10^A0N,30,30^FDHello^FS^BCN,50^FD123^FS^GB10,10,1^FS^XZ");
    seeds.push_back("~CC#~CD;#XA#PW8#LL1#GFA;1;1;1;F0#XZ~CC^~CD,");
    const std::string b64 = "8A+BGA==";
    seeds.push_back("^XA^PW16^LL2^GFA,4,4,2,:B64:" + b64 + ":" + [&] {
        char crc[5];
        std::snprintf(crc, sizeof crc, "%04X", sorvane_zpl::crc16_xmodem(b64));
        return std::string(crc);
    }() + "^XZ");
    return seeds;
}

const char* const tokens[] = {"^XA", "^XZ", "~HS", "~HQES", "^FO", "^LH", "^PW", "^LL", "^GFA,", ":Z64:", ":B64:",
                              "^PQ", ",", ":", "!", "z", "Y", "g", "999999", "0", "-1", "^FS", "~CC", "~CD", "~CT",
                              "^A0N,20,20", "^FD", "\n", "CT~~CD,~CC^~CT~"};

std::string mutate(const std::vector<std::string>& seeds, std::uint64_t seed, std::uint64_t iteration) {
    std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + iteration);
    std::string data = seeds[random() % seeds.size()];
    if (random() % 4 == 0) data += seeds[random() % seeds.size()];
    const int edits = static_cast<int>(random() % 9);
    sorvane_fuzz::apply_random_edits(data, random, edits, tokens);
    return data;
}

// True when every event ended as it must.
bool run_one(const std::string& stream, std::uint64_t pieces_seed, std::string& why) {
    std::mt19937 random(static_cast<std::uint32_t>(pieces_seed));
    JobStream js;
    std::vector<JobStream::Event> events;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = 1 + random() % 64;
        auto e = js.feed(std::string_view(stream).substr(at, n));
        events.insert(events.end(), e.begin(), e.end());
        at += n;
    }
    auto rest = js.finish();
    events.insert(events.end(), rest.begin(), rest.end());
    // The pieces a stream arrives in change nothing.
    JobStream whole;
    auto at_once = whole.feed(stream);
    auto at_once_rest = whole.finish();
    at_once.insert(at_once.end(), at_once_rest.begin(), at_once_rest.end());
    if (at_once != events) {
        why = "other events when the stream comes in one piece";
        return false;
    }
    for (const auto& event : events) {
        const auto* label = std::get_if<JobStream::Label>(&event);
        if (!label) continue;
        const auto drawn = draw_label(label->document, label->prefixes);
        if (!drawn) {
            if (drawn.error().message().empty()) why = "an error without a message";
            continue;
        }
        const auto& dots = drawn->dots;
        if (dots.width == 0 || dots.height == 0 || dots.width > max_dots_per_axis || dots.height > max_dots_per_axis ||
            std::uint64_t(dots.width) * dots.height > max_dots_total || dots.bits.size() != dots.row_bytes * dots.height) {
            why = "a canvas outside the bounds";
        } else if (drawn->copies == 0) {
            why = "no copies";
        } else if (const auto png = encode_label_png(dots, 203); !png || png->size() < 8) {
            why = "no PNG";
        }
        if (!why.empty()) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1;
    double seconds = 10;
    std::optional<std::uint64_t> only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
        else if (flag == "--only") only = std::strtoull(argv[i + 1], nullptr, 10);
    }
    const auto seeds = make_seeds();
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t iteration = only.value_or(0);
    std::uint64_t runs = 0;
    int status = 0;
    for (;; ++iteration) {
        if (only ? runs == 1 : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) break;
        const std::string stream = mutate(seeds, seed, iteration);
        std::string why;
        ++runs;
        if (!run_one(stream, seed ^ iteration, why)) {
            const std::string name = "vprinter_fuzz-" + std::to_string(seed) + "-" + std::to_string(iteration) + ".zpl";
            std::ofstream(name, std::ios::binary) << stream;
            std::fprintf(stderr, "seed %llu iteration %llu: %s; input saved as %s\n", static_cast<unsigned long long>(seed),
                         static_cast<unsigned long long>(iteration), why.c_str(), name.c_str());
            status = 1;
            break;
        }
    }
    std::fprintf(stderr, "%llu inputs from seed %llu\n", static_cast<unsigned long long>(runs),
                 static_cast<unsigned long long>(seed));
    return status;
}
