// The printer's own report on loopback: what a status check adds when the printer answers
// (the real virtual printer, in a fault state), when nothing listens, and when a printer takes
// the connection but stays silent (the reader's deadline is then the whole cost).
//
//   build-bench/bench/sorvane_status_bench

#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "sorvane/printer.hpp"
#include "sorvane/files.hpp"

extern char** environ;

namespace {

// A socket on 127.0.0.1 bound to a free port; listening or not.
struct Port {
    sorvane_core::UniqueFd fd;
    std::uint16_t port = 0;
    explicit Port(bool listening) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (listening) ::listen(fd.get(), 64);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port); }
};

// The virtual printer on a free port, reporting paper out.
struct VirtualPrinter {
    pid_t pid = -1;
    std::string target;
    VirtualPrinter() {
        Port free_port(false);
        target = free_port.target();
        const std::string port = std::to_string(free_port.port);
        free_port.fd.reset();  // the printer takes the port
        std::string listen = "127.0.0.1:" + port, out = "/tmp";
        const char* argv[] = {SORVANE_VPRINTER_PATH, "--listen", listen.c_str(), "--out", out.c_str(),
                              "--state", "paper-out", nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn(&pid, argv[0], &quiet, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&quiet);
        for (int i = 0; i < 200 && !sorvane_printer::query_printer_report(target, std::chrono::milliseconds(100)).answered; ++i) {
        }
    }
    ~VirtualPrinter() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

void BM_Answered(benchmark::State& state) {
    const VirtualPrinter printer;
    for (auto _ : state) {
        const auto report = sorvane_printer::query_printer_report(printer.target);
        if (!report.has_error()) state.SkipWithError("the printer did not report paper out");
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_Answered)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NothingListening(benchmark::State& state) {
    const Port refusing(false);
    for (auto _ : state) benchmark::DoNotOptimize(sorvane_printer::query_printer_report(refusing.target()));
}
BENCHMARK(BM_NothingListening)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SilentPrinter(benchmark::State& state) {
    const Port silent(true);  // the kernel takes the connection; nobody ever answers
    for (auto _ : state) benchmark::DoNotOptimize(sorvane_printer::query_printer_report(silent.target()));
}
BENCHMARK(BM_SilentPrinter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
