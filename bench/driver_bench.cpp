// `lp` to the last byte at the printer, through a private cupsd, for a queue on our driver and
// for a queue on CUPS' own sample "Zebra ZPL Label Printer" driver (ppdc on sample.drv:
// pdftoraster, then rastertolabel), side by side in one run, on the same fake socket printer on
// 127.0.0.1: 1 job, and 10 jobs of distinct 4x6 shipping labels (bench/make_labels.py). A
// batch ends when the printer has seen every job's connection close with its bytes.
//
//   sorvane_driver_bench LABELS_PDF [RUNS]     (as root: the driver installs system-wide; the
//                                              driver's files are put back as they were)
// Prints one line per queue and batch: the median over RUNS (default 5) of the batch's time,
// and the time per job.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sorvane/cups/driver.hpp"
#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/driver_files_guard.hpp"
#include "sorvane_test/run_program.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int fail(const std::string& why) {
    std::fprintf(stderr, "driver_bench: %s\n", why.c_str());
    return 1;
}

struct Queue {
    std::string name;
    std::vector<std::string> options;  // what every job on it carries
};

// Submits `jobs` jobs (page 1, 2, ... of the labels) and waits until the printer has closed as
// many more connections that carried bytes. Seconds, or a negative number on failure.
double batch(const Queue& queue, const std::string& labels, int jobs, sorvane_test::FakeSocketPrinter& printer) {
    const auto all = printer.connections();
    const auto before = static_cast<std::size_t>(std::ranges::count_if(all, [](const std::string& c) { return !c.empty(); }));
    const auto started = Clock::now();
    for (int page = 1; page <= jobs; ++page) {
        std::vector<std::string> argv = {"/usr/bin/lp", "-d", queue.name, "-P", std::to_string(page)};
        argv.insert(argv.end(), queue.options.begin(), queue.options.end());
        argv.push_back(labels);
        if (sorvane_test::run_program(argv).status != 0) return -1;
    }
    if (!printer.wait_for_connections(before + static_cast<std::size_t>(jobs), started + 120s)) return -1;
    return std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage: sorvane_driver_bench LABELS_PDF [RUNS]");
    const std::string labels = fs::absolute(argv[1]).string();
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (const auto reason = sorvane_test::cupsd_unavailable_reason(); !reason.empty()) return fail(reason);

    sorvane_test::TempDir work("sorvane-driver-bench");
    sorvane_test::DriverFilesGuard guard;
    auto server = sorvane_test::CupsServer::start();
    if (!server) return fail(server.error());
    auto printer = sorvane_test::FakeSocketPrinter::start();
    if (!printer) return fail(printer.error());
    const std::string device = (*printer)->device_uri();

    const auto ours = sorvane_cups::driver::install_system_driver_elevated(
        sorvane_cups::SystemRunner{}, SORVANE_FILTER_PATH, "Sorvane_TQ418", device, false, "0.5.1");
    if (!ours) return fail(ours.error().message());
    const auto compiled = sorvane_test::run_program(
        {"/usr/bin/ppdc", "-d", work.path().string(), "/usr/share/cups/drv/sample.drv"});
    if (compiled.status != 0) return fail("ppdc: " + compiled.err);
    const auto added = sorvane_test::run_program({"/usr/sbin/lpadmin", "-p", "Sample_ZPL", "-E", "-v", device, "-P",
                                                  (work.path() / "zebra.ppd").string()});
    if (added.status != 0) return fail("lpadmin: " + added.err);

    const Queue queues[] = {
        {"Sorvane_TQ418", {}},
        {"Sample_ZPL", {"-o", "media=w288h432"}},
    };
    std::printf("%-14s %5s %12s %12s   (median of %d runs)\n", "queue", "jobs", "batch s", "per job s", runs);
    for (const int jobs : {1, 10}) {
        for (const auto& queue : queues) {
            std::vector<double> times;
            for (int run = 0; run < runs; ++run) {
                const double seconds = batch(queue, labels, jobs, **printer);
                if (seconds < 0) return fail(queue.name + ": a batch did not reach the printer\n" + (*server)->error_log());
                times.push_back(seconds);
            }
            std::sort(times.begin(), times.end());
            const double median = times[times.size() / 2];
            std::printf("%-14s %5d %12.3f %12.3f\n", queue.name.c_str(), jobs, median, median / jobs);
        }
    }
    return 0;
}
