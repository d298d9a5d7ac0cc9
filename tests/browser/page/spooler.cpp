// sorvane-page-spooler: a private cupsd with one raw queue whose printer is a fake socket printer
// on 127.0.0.1, for the page's end-to-end print test (run by node, as root).
//
// Starts both, then writes one JSON line: {"cupsServer": SOCKET, "queue": NAME, "device": URI}.
// Each line "labels DIR" on standard input waits until the spooler is idle and the printer has
// bytes, decodes them with the tests' own ZPL reader, writes every label as DIR/label-N.pgm and
// answers {"bytes": N, "labels": [{"path", "width", "rows"}]} or {"error": TEXT}. The lines
// "state paper-out" and "state ready" set what the printer answers to status queries from then
// on, answered {"state": STATE}. End of input stops cupsd (by its PID) and the printer.
//
// With "--driver" there is no queue: the page installs the system driver's queue for the
// printer itself. The spooler then holds /Library/Printers/Sorvane for the whole run (the lock
// every test that installs the driver takes; a folder that was there is put back at the end)
// and answers {"cupsServer": SOCKET, "device": URI} first.

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "sorvane_test/barcode_reader.hpp"
#include "sorvane_test/cups_harness.hpp"
#include "sorvane_test/driver_files_guard.hpp"
#include "sorvane_test/zpl_decoder.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

void answer(const json& line) { std::cout << line.dump() << std::endl; }

}  // namespace

int main(int argc, char** argv) {
    const bool driver_mode = argc > 1 && std::string_view(argv[1]) == "--driver";
    if (const auto reason = sorvane_test::cupsd_unavailable_reason(); !reason.empty()) {
        answer({{"error", "no private cupsd: " + reason}});
        return 1;
    }
    std::unique_ptr<sorvane_test::DriverFilesGuard> library;
    if (driver_mode) library = std::make_unique<sorvane_test::DriverFilesGuard>();
    auto printer = sorvane_test::FakeSocketPrinter::start();
    if (!printer) {
        answer({{"error", printer.error()}});
        return 1;
    }
    auto server = sorvane_test::CupsServer::start();
    if (!server) {
        answer({{"error", server.error()}});
        return 1;
    }
    if (driver_mode) {
        answer({{"cupsServer", (*server)->socket_path().string()}, {"device", (*printer)->device_uri()}});
    } else {
        const std::string queue = "PageZebra";
        if (auto added = (*server)->add_queue(queue, (*printer)->device_uri()); !added) {
            answer({{"error", added.error()}});
            return 1;
        }
        answer({{"cupsServer", (*server)->socket_path().string()}, {"queue", queue}, {"device", (*printer)->device_uri()}});
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "state paper-out" || line == "state ready") {
            (*printer)->set_paper_out(line == "state paper-out");
            answer({{"state", line.substr(6)}});
            continue;
        }
        if (!line.starts_with("labels ")) {
            answer({{"error", "unknown request: " + line}});
            continue;
        }
        const std::filesystem::path dir = line.substr(7);
        if (auto idle = (*server)->wait_until_no_jobs(60s); !idle) {
            answer({{"error", idle.error() + "\n" + (*server)->error_log()}});
            continue;
        }
        if (!(*printer)->wait_for_bytes(1, 30s)) {
            answer({{"error", "the printer received nothing\n" + (*server)->error_log()}});
            continue;
        }
        const std::string payload = (*printer)->received();
        std::string why;
        const auto labels = sorvane_test::decode_zpl_payload(payload, &why);
        if (labels.empty()) {
            answer({{"error", "no label decoded: " + why}});
            continue;
        }
        json list = json::array();
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const auto path = dir / ("label-" + std::to_string(i + 1) + ".pgm");
            sorvane_test::write_label_pgm(labels[i], labels[i].print_width, path);
            list.push_back({{"path", path.string()}, {"width", labels[i].print_width}, {"rows", labels[i].rows()}});
        }
        answer({{"bytes", payload.size()}, {"labels", list}});
        (*printer)->clear();
    }
    return 0;
}
