// A seeded, time-bounded mutation fuzzer for the native-messaging host. Each iteration builds
// one input from the seed and the iteration number alone, then either pushes raw frame bytes
// through run_native_host (memfds on both ends) or hands a JSON value to handle_request. An
// in-process CUPS stand-in answers lpstat and lp, so no program is started and nothing touches
// the network. Every reply is checked for shape, every iteration for leftover temporary files;
// under ASan + UBSan a memory error or undefined behaviour ends the run with the input saved.
//
//   sorvane_host_fuzz --seed S --seconds N --fixtures DIR    the time-bounded run (CTest)
//   sorvane_host_fuzz --seed S --iterations M ...            the first M inputs, whatever the time
//   sorvane_host_fuzz --seed S --only I --fixtures DIR       rebuild and run input I alone
//   sorvane_host_fuzz --replay FILE --fixtures DIR           run a saved failing input
// --keep-going runs on after a failure; --stats shows which commands the inputs reached and at
// what cost; --leak-check-each (ASan builds) asks LeakSanitizer after every input, to name the
// input behind a leak that the check at the end of the run found.
//
// A failure prints the seed, the iteration, a hex dump, and writes host_fuzz-S-I.input (the
// replayable input) and, for frames, host_fuzz-S-I.frame (the bare bytes) to --artifacts
// (default: the working folder, which under CTest is the build's tests/fuzz).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/cups.hpp"
#include "sorvane/native_host.hpp"
#include "sorvane_test/file_text.hpp"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Bytes = std::string;  // raw bytes; std::string keeps slicing and concatenation simple

constexpr std::uint32_t max_length = sorvane_native_host::max_message_length;

const std::array<const char*, 10> known_commands = {"ping",         "pdfInfo",      "getSettings",   "saveSettings",
                                                    "listPrinters", "checkPrinter", "printPdfPath",  "printPdfData",
                                                    "previewLabel", "previewLabelData"};

bool is_known_command(std::string_view name) {
    return std::find(known_commands.begin(), known_commands.end(), name) != known_commands.end();
}

bool is_print_command(std::string_view name) { return name == "printPdfPath" || name == "printPdfData"; }

// ---------------------------------------------------------------------------------------------
// Randomness. Modulo instead of std::uniform_int_distribution: the distributions' algorithms
// are the library's choice, and a seed must name the same inputs on every toolchain. For the
// same reason no expression draws twice: C++ leaves the order of operands and arguments open.

std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Each iteration has its own generator, so one input can be rebuilt without replaying the
// ones before it.
std::uint64_t iteration_seed(std::uint64_t seed, std::uint64_t iteration) {
    return splitmix64(seed ^ splitmix64(iteration + 1));
}

class Rng {
public:
    explicit Rng(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t next() { return engine_(); }
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : engine_() % n; }
    std::int64_t between(std::int64_t lo, std::int64_t hi) {  // inclusive
        return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo) + 1));
    }
    bool chance(unsigned percent) { return below(100) < percent; }
    bool per_mille(unsigned n) { return below(1000) < n; }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(below(items.size()))];
    }

private:
    std::mt19937_64 engine_;
};

// ---------------------------------------------------------------------------------------------
// Small byte helpers

std::uint32_t read_u32(std::string_view bytes) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data(), 4);
    return v;
}

Bytes u32_bytes(std::uint32_t v) {
    Bytes out(4, '\0');
    std::memcpy(out.data(), &v, 4);  // the host reads the length in this machine's byte order
    return out;
}

Bytes frame(std::string_view body) { return u32_bytes(static_cast<std::uint32_t>(body.size())) + Bytes(body); }

std::string base64(std::string_view bytes, bool url_safe = false, bool pad = true) {
    static constexpr char standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr char url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* table = url_safe ? url : standard;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        if (rest == 2) out += table[(v >> 6) & 63];
        if (pad) out += rest == 2 ? "=" : "==";
    }
    return out;
}

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

Bytes be32(std::uint32_t v) {
    return Bytes{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

Bytes png_chunk(std::string_view type, std::string_view data) {
    const Bytes typed = Bytes(type) + Bytes(data);
    return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(crc32(typed));
}

// A well-formed greyscale PNG header claiming `width` x `height`, with a one-row image stream:
// small in bytes, so only a decoder that trusts the header before the data pays for it.
Bytes png_with_size(std::uint32_t width, std::uint32_t height) {
    Bytes ihdr = be32(width) + be32(height) + Bytes{8, 0, 0, 0, 0};
    // zlib stream holding one stored block with the two bytes of a 1x1 row (filter 0, black).
    const Bytes idat = Bytes("\x78\x01\x01\x02\x00\xfd\xff\x00\x00\x00\x02\x00\x01", 13);
    return Bytes("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

// A GIF whose screen and image claim 65535 x 65535 pixels but carry a single LZW code.
Bytes huge_gif() {
    Bytes g = "GIF89a";
    g += Bytes("\xff\xff\xff\xff\x80\x00\x00", 7);
    g += Bytes("\x00\x00\x00\xff\xff\xff", 6);
    g += Bytes("\x2c\x00\x00\x00\x00\xff\xff\xff\xff\x00", 10);
    g += Bytes("\x02\x02\x44\x01\x00\x3b", 6);
    return g;
}

const Bytes tiny_gif = Bytes(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
    43);

Bytes random_bytes(Rng& rng, std::size_t n) {
    Bytes out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng.below(256));
    return out;
}

bool write_whole(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// ---------------------------------------------------------------------------------------------
// Crash reporting. A sanitizer report or a fatal signal ends the process before the loop can
// print anything, so the current input is kept ready and written out from the handler with
// async-signal-safe calls only.

struct CurrentInput {
    enum Phase : sig_atomic_t { Idle, Building, Running };
    volatile sig_atomic_t phase = Idle;  // the strings below are complete only while Running
    std::uint64_t seed = 0;
    volatile std::uint64_t iteration = 0;
    Bytes saved;            // the replayable .input file's content, also what the hex dump shows
    std::string save_path;  // where `saved` goes
};
CurrentInput current;

void raw_write(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}
void raw_write(int fd, const char* text) { raw_write(fd, text, std::strlen(text)); }

void raw_write_u64(int fd, std::uint64_t v) {
    char buf[24];
    std::size_t at = sizeof buf;
    do {
        buf[--at] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    raw_write(fd, buf + at, sizeof buf - at);
}

// Shows at most `limit` bytes: a 64 MiB frame would drown the log, and the file has it all.
void hex_dump(int fd, std::string_view bytes, std::size_t limit) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t shown = std::min(bytes.size(), limit);
    for (std::size_t row = 0; row < shown; row += 16) {
        char line[80];
        std::size_t n = 0;
        for (int shift = 28; shift >= 0; shift -= 4) line[n++] = hex[(row >> shift) & 15];
        line[n++] = ' ';
        line[n++] = ' ';
        for (std::size_t i = 0; i < 16; ++i) {
            if (row + i < shown) {
                const auto c = static_cast<unsigned char>(bytes[row + i]);
                line[n++] = hex[c >> 4];
                line[n++] = hex[c & 15];
            } else {
                line[n++] = ' ';
                line[n++] = ' ';
            }
            line[n++] = ' ';
        }
        line[n++] = ' ';
        for (std::size_t i = 0; i < 16 && row + i < shown; ++i) {
            const auto c = static_cast<unsigned char>(bytes[row + i]);
            line[n++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
        line[n++] = '\n';
        raw_write(fd, line, n);
    }
    if (shown < bytes.size()) {
        raw_write(fd, "... ");
        raw_write_u64(fd, bytes.size() - shown);
        raw_write(fd, " more bytes, all of them in the saved input\n");
    }
}

void save_current_input() {
    const int fd = ::open(current.save_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    raw_write(fd, current.saved.data(), current.saved.size());
    ::close(fd);
}

void report_current(const char* why) {
    if (current.phase == CurrentInput::Idle) return;
    raw_write(2, "host_fuzz: ");
    raw_write(2, why);
    raw_write(2, " at seed ");
    raw_write_u64(2, current.seed);
    raw_write(2, " iteration ");
    raw_write_u64(2, current.iteration);
    if (current.phase == CurrentInput::Building) {
        raw_write(2, " while the driver built the input (rebuild it with --seed ");
        raw_write_u64(2, current.seed);
        raw_write(2, " --only ");
        raw_write_u64(2, current.iteration);
        raw_write(2, ")\n");
        return;
    }
    raw_write(2, "; input saved to ");
    raw_write(2, current.save_path.c_str());
    raw_write(2, "\n");
    hex_dump(2, current.saved, 4096);
    save_current_input();
}

#ifdef __SANITIZE_ADDRESS__
void on_sanitizer_death() { report_current("sanitizer report or fatal error"); }
#else
void on_fatal_signal(int sig) {
    report_current("fatal signal");
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}
#endif

// Not a check: a render may take its time. The input is only put on disk so that a run a test
// driver kills for its time-out still leaves the culprit behind.
void on_watchdog(int) { report_current("one input has been running for over a minute (not a failure)"); }

#ifdef __SANITIZE_ADDRESS__
// Debian 12's fontconfig loses 288 bytes while parsing its XML configuration, once per process,
// the first time poppler asks it for a system font (a PDF whose embedded font is damaged or
// missing). The loss is inside fontconfig and unreachable from the host, so only that library
// is excused; the fast unwinder stops inside it, so a function name would not match.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

void install_crash_handlers() {
#ifdef __SANITIZE_ADDRESS__
    // ASan owns SIGSEGV and friends to print its report; its death callback runs after that.
    __sanitizer_set_death_callback(on_sanitizer_death);
#else
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, on_fatal_signal);
#endif
    ::signal(SIGALRM, on_watchdog);
}

// ---------------------------------------------------------------------------------------------
// The CUPS stand-in. Device URIs never use socket, ipp, ipps or lpd, the schemes the status
// check would open a TCP connection for.

enum class Scenario : int {
    Ready,        // three idle queues, lp accepts every job
    ReadyOne,     // as Ready with the Zebra queue alone, so that "Auto" can choose it
    Disabled,     // the status text says the queue is disabled
    Offline,      // the status text says the printer cannot be reached
    NoQueues,     // lpstat -v lists nothing
    ListFails,    // lpstat -v exits 1
    ListMissing,  // lpstat cannot be started
    StatusFails,  // lpstat -l -p exits 1
    LpFails,      // lp exits 1 with a message
    LpKilled,     // lp ends by a signal
    LpMissing,    // lp cannot be started
    Garbage,      // lpstat -v prints the queues among junk lines
    Count
};

const char* scenario_name(Scenario s) {
    static constexpr const char* names[] = {"ready",      "ready-one",    "disabled",     "offline",
                                            "no-queues",  "list-fails",   "list-missing", "status-fails",
                                            "lp-fails",   "lp-killed",    "lp-missing",   "garbage"};
    return names[static_cast<int>(s)];
}

const std::vector<std::pair<std::string, std::string>> fake_queues = {
    {"Zebra_ZD421", "usb://Zebra/ZD421?serial=D4J2"},
    {"Office_Laser", "usb://HP/LaserJet%20M404?serial=PHB8K"},
    {"标签打印机", "usb://Xprinter/XP-420B"},
};

class FakeCups final : public sorvane_cups::CommandRunner {
public:
    explicit FakeCups(fs::path tmp) : tmp_(std::move(tmp)) {}

    void reset(Scenario scenario, Bytes garbage_listing) {
        scenario_ = scenario;
        garbage_listing_ = std::move(garbage_listing);
        faults_.clear();
        lp_calls_ = 0;
        lp_successes_ = 0;
    }

    std::expected<sorvane_cups::ProcessResult, std::string> run(const std::string& program,
                                                                const std::vector<std::string>& args) const override {
        using sorvane_cups::ProcessResult;
        const auto exited = [](int code, std::string out, std::string err = {}) {
            return ProcessResult{code, false, std::move(out), std::move(err)};
        };
        if (program == "lpstat" && args == std::vector<std::string>{"-v"}) {
            switch (scenario_) {
                case Scenario::ListFails: return exited(1, "", "lpstat: No destinations added.\n");
                case Scenario::ListMissing: return std::unexpected(std::string("No such file or directory"));
                case Scenario::NoQueues: return exited(0, "");
                case Scenario::Garbage: return exited(0, garbage_listing_);
                default: return exited(0, listing(scenario_ == Scenario::ReadyOne ? 1 : fake_queues.size()));
            }
        }
        if (program == "lpstat" && args.size() == 3 && args[0] == "-l" && args[1] == "-p") {
            const std::string& queue = args[2];
            if (!listed(queue)) fault("lpstat -l -p asked about a queue lpstat -v never listed: " + queue);
            switch (scenario_) {
                case Scenario::StatusFails:
                    return exited(1, "", "lpstat: Invalid destination name in list \"" + queue + "\".\n");
                case Scenario::Disabled:
                    return exited(0, "printer " + queue +
                                         " disabled since Mon 15 Dec 2025 09:00:00 AM UTC -\n\tPaused\n");
                case Scenario::Offline:
                    return exited(0, "printer " + queue +
                                         " is idle.  enabled since Mon 15 Dec 2025 09:00:00 AM UTC\n\tAlerts: "
                                         "offline-report\n\tWaiting for printer to become available.\n");
                default:
                    return exited(0, "printer " + queue +
                                         " is idle.  enabled since Mon 15 Dec 2025 09:00:00 AM UTC\n\tAlerts: none\n");
            }
        }
        // The printer list asks a queue's make and model when its name and device do not tell.
        if (program == "lpoptions" && args.size() == 2 && args[0] == "-p") {
            if (!listed(args[1])) fault("lpoptions -p asked about a queue lpstat -v never listed: " + args[1]);
            return exited(0, "copies=1 device-uri=ipp://127.0.0.1:1/ipp printer-make-and-model='Generic PCL Laser' "
                             "printer-state=3\n");
        }
        if (program == "lp") {
            ++lp_calls_;
            check_lp_args(args);
            switch (scenario_) {
                case Scenario::LpFails: return exited(1, "", "lp: The printer or class does not exist.\n");
                case Scenario::LpKilled: return ProcessResult{9, true, "", ""};
                case Scenario::LpMissing: return std::unexpected(std::string("No such file or directory"));
                default:
                    ++lp_successes_;
                    return exited(0, "request id is " + (args.size() > 1 ? args[1] : "?") + "-17 (1 file(s))\n");
            }
        }
        std::string line = program;
        for (const auto& a : args) line += " " + a;
        fault("the host ran something the CUPS layer should never run: " + line);
        return std::unexpected(std::string("No such file or directory"));
    }

    const std::vector<std::string>& faults() const { return faults_; }
    int lp_calls() const { return lp_calls_; }
    int lp_successes() const { return lp_successes_; }

private:
    static std::string listing(std::size_t queues) {
        std::string out;
        for (std::size_t i = 0; i < queues; ++i) {
            out += "device for " + fake_queues[i].first + ": " + fake_queues[i].second + "\n";
        }
        return out;
    }

    // In the garbage scenario the host may make its own sense of junk lines, so any name the
    // listing contains counts as listed. The host reads lpstat's output as UTF-8 with invalid
    // bytes replaced by U+FFFD, so only the pieces between replacement characters must appear.
    bool listed(const std::string& queue) const {
        if (scenario_ == Scenario::Garbage) {
            static constexpr std::string_view replacement = "\xEF\xBF\xBD";
            std::size_t from = 0;
            for (;;) {
                const std::size_t at = queue.find(replacement, from);
                const std::string piece = queue.substr(from, at == std::string::npos ? std::string::npos : at - from);
                if (!piece.empty() && garbage_listing_.find(piece) == std::string::npos) return false;
                if (at == std::string::npos) return true;
                from = at + replacement.size();
            }
        }
        const std::size_t queues = scenario_ == Scenario::ReadyOne ? 1 : fake_queues.size();
        for (std::size_t i = 0; i < queues; ++i)
            if (fake_queues[i].first == queue) return true;
        return false;
    }

    // The documented form is `lp -d QUEUE -n COPIES -o raw FILE`, FILE a private temporary in
    // TMPDIR: a payload written anywhere else would escape the leftover check.
    void check_lp_args(const std::vector<std::string>& args) const {
        if (args.size() != 7 || args[0] != "-d" || args[2] != "-n" || args[4] != "-o" || args[5] != "raw") {
            std::string line = "lp";
            for (const auto& a : args) line += " " + a;
            fault("lp was run with unexpected arguments: " + line);
            return;
        }
        if (!listed(args[1])) fault("lp was sent to a queue lpstat -v never listed: " + args[1]);
        if (args[3].empty() || args[3].find_first_not_of("0123456789") != std::string::npos || args[3] == "0") {
            fault("lp was given a bad copy count: " + args[3]);
        }
        const fs::path file = args[6];
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) fault("lp was given a payload that is not a file: " + args[6]);
        else if (fs::file_size(file, ec) == 0) fault("lp was given an empty payload: " + args[6]);
        if (file.parent_path() != tmp_) fault("lp's payload is not in TMPDIR: " + args[6]);
    }

    void fault(std::string text) const { faults_.push_back(std::move(text)); }

    fs::path tmp_;
    Scenario scenario_ = Scenario::Ready;
    Bytes garbage_listing_;
    mutable std::vector<std::string> faults_;
    mutable int lp_calls_ = 0;
    mutable int lp_successes_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The world the inputs refer to: fixtures by absolute path, and damaged documents the driver
// writes under HOME/docs, named by "~/docs/..." or "docs/..." (the working folder is HOME) so
// a saved input means the same files in any later run.

struct World {
    fs::path home, tmp, fixtures;
    std::map<std::string, Bytes> fixture_bytes;        // by file name
    std::vector<std::string> fixture_paths;            // absolute
    std::vector<std::string> doc_names;                // under HOME/docs
    std::map<std::string, std::uint64_t> doc_digests;  // to prove the host never changes them
    Bytes data_url_image;                              // the image inside data_url_label.txt
    std::vector<const Bytes*> donors;                  // documents to splice from
};

const std::vector<std::string> fixture_names = {"label_4x6.pdf",      "carrier_landscape.gif", "data_url_label.txt",
                                                "bad_truncated.pdf",  "bad_not_pdf.ps",        "letter_top_label.pdf"};

Bytes decode_base64_loose(std::string_view text) {
    // Only for reading the fixture; the host's own decoder is what is under test.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    Bytes out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::uint64_t digest(std::string_view bytes) { return std::hash<std::string_view>{}(bytes) ^ bytes.size(); }

Bytes mutate_bytes(Rng& rng, Bytes b, const World& world);

std::optional<std::string> build_world(World& world) {
    for (const auto& name : fixture_names) {
        const fs::path path = world.fixtures / name;
        auto bytes = sorvane_test::read_file(path);
        if (bytes.empty()) return "cannot read fixture " + path.string();
        world.fixture_bytes[name] = std::move(bytes);
        world.fixture_paths.push_back(fs::absolute(path).string());
    }
    const Bytes& url = world.fixture_bytes["data_url_label.txt"];
    world.data_url_image = decode_base64_loose(url.substr(std::min(url.size(), url.find(',') + 1)));

    const fs::path docs = world.home / "docs";
    fs::create_directories(docs);
    // Fixed content, not drawn from the run's seed: a saved input must find the same files.
    Rng rng(0x5EED0D0C5ull);
    const Bytes& pdf = world.fixture_bytes["label_4x6.pdf"];
    const Bytes& gif = world.fixture_bytes["carrier_landscape.gif"];
    std::vector<std::pair<std::string, Bytes>> files = {
        {"empty.pdf", ""},
        {"header_only.pdf", "%PDF-1.7\n"},
        {"random.pdf", random_bytes(rng, 4096)},
        {"truncated_label.pdf", pdf.substr(0, pdf.size() / 2)},
        {"flipped_label.pdf", mutate_bytes(rng, pdf, world)},
        {"LABEL.PDF", pdf},
        {"letter_top.pdf", world.fixture_bytes["letter_top_label.pdf"]},
        {"gif_as_png.png", gif},
        {"truncated.gif", gif.substr(0, gif.size() / 3)},
        {"carrier.gif", gif},
        {"tiny.gif", tiny_gif},
        {"tiny.png", png_with_size(1, 1)},
        {"random.png", random_bytes(rng, 2048)},
        {"random.jpg", random_bytes(rng, 2048)},
        {"random.tiff", random_bytes(rng, 2048)},
        {"random.gif", random_bytes(rng, 2048)},
        {"png_signature_junk.png", Bytes("\x89PNG\r\n\x1a\n", 8) + random_bytes(rng, 512)},
        {"jpeg_signature_junk.jpg", Bytes("\xff\xd8\xff\xe0", 4) + random_bytes(rng, 512)},
        {"tiff_signature_junk.tif", Bytes("II*\0", 4) + random_bytes(rng, 512)},
        {"huge_dims.png", png_with_size(65535, 65535)},
        {"wide.png", png_with_size(2000000000u, 1)},
        {"huge_dims.gif", huge_gif()},
        {"label.ps", world.fixture_bytes["bad_not_pdf.ps"]},
        {"noext", pdf},
        {"data_url.txt", url},
        {"data_url_mutated.txt", mutate_bytes(rng, url, world)},
        {"data_url_no_comma.txt", "data:image/png;base64"},
        {"data_url_not_base64.txt", "data:image/png," + url.substr(std::min(url.size(), url.find(',') + 1))},
        {"data_url_pdf.txt", "data:image/png;base64," + base64(pdf)},
        {"data_url_gif.txt", "  data:image/gif;base64," + base64(tiny_gif) + "\n"},
        {"empty.txt", ""},
        {"binary.txt", Bytes("\xff\xfe\x00\x01\xc0\xaf", 6) + random_bytes(rng, 256)},
        {"pdf_bytes.txt", pdf},
        {"my label.pdf", pdf},
        {"标签.pdf", pdf},
        {Bytes("\xff\xfe.pdf", 6), pdf},
        {"new\nline.pdf", pdf},
    };
    for (const auto& [name, bytes] : files) {
        if (!write_whole(docs / name, bytes)) return "cannot write " + (docs / name).string();
        world.doc_names.push_back(name);
    }
    std::error_code ec;
    for (const char* dir : {"dir.pdf", "dir.txt", "dir.png"}) {
        fs::create_directory(docs / dir, ec);
        world.doc_names.push_back(dir);
    }
    fs::create_symlink(world.fixture_paths[0], docs / "link.pdf", ec);
    fs::create_symlink(docs / "gone.pdf", docs / "dangling.pdf", ec);
    fs::create_symlink(docs / "loop.pdf", docs / "loop.pdf", ec);
    for (const char* link : {"link.pdf", "dangling.pdf", "loop.pdf"}) world.doc_names.push_back(link);

    for (const auto& [name, bytes] : files) world.doc_digests[name] = digest(bytes);
    for (const auto& [name, bytes] : world.fixture_bytes) world.donors.push_back(&bytes);
    world.donors.push_back(&world.data_url_image);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Mutations

const std::vector<Bytes> interesting_bytes = {
    Bytes(1, '\0'), "\xff", "\x7f", "\x80", "%", "\n", "\r", "(", ")", "<<", ">>", "\\", "\"", "=", "/",
};

Bytes mutate_bytes(Rng& rng, Bytes b, const World& world) {
    const int ops = 1 + static_cast<int>(rng.below(4));
    for (int op = 0; op < ops; ++op) {
        const std::size_t pos = static_cast<std::size_t>(rng.below(b.size() + 1));
        switch (rng.below(8)) {
            case 0:  // truncate
                b.resize(pos);
                break;
            case 1:  // flip a few bits
                if (!b.empty()) {
                    for (std::uint64_t n = 1 + rng.below(16); n > 0; --n) {
                        const std::size_t at = static_cast<std::size_t>(rng.below(b.size()));
                        b[at] ^= static_cast<char>(1u << rng.below(8));
                    }
                }
                break;
            case 2:  // insert random bytes
                b.insert(pos, random_bytes(rng, static_cast<std::size_t>(1 + rng.below(32))));
                break;
            case 3:  // delete a range
                b.erase(pos, static_cast<std::size_t>(rng.below(256)));
                break;
            case 4:  // duplicate a chunk
                if (!b.empty()) {
                    const std::size_t from = static_cast<std::size_t>(rng.below(b.size()));
                    b.insert(pos, b.substr(from, static_cast<std::size_t>(1 + rng.below(4096))));
                }
                break;
            case 5:  // overwrite with a byte parsers care about
                if (!b.empty()) b.replace(std::min(pos, b.size() - 1), 1, rng.pick(interesting_bytes));
                break;
            case 6:  // splice in part of another document
                if (!world.donors.empty()) {
                    const Bytes& donor = *world.donors[static_cast<std::size_t>(rng.below(world.donors.size()))];
                    if (!donor.empty()) {
                        const std::size_t from = static_cast<std::size_t>(rng.below(donor.size()));
                        b.insert(pos, donor.substr(from, static_cast<std::size_t>(1 + rng.below(2048))));
                    }
                }
                break;
            default: {  // overwrite four bytes with a boundary integer (lengths, counts, offsets)
                static constexpr std::uint32_t values[] = {0,      1,          0x7F,       0x80,      0xFF,
                                                           0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
                if (b.size() >= 4) {
                    const std::size_t at = std::min(pos, b.size() - 4);
                    const std::uint32_t v = values[rng.below(std::size(values))];
                    b.replace(at, 4, rng.chance(50) ? u32_bytes(v) : be32(v));
                }
                break;
            }
        }
    }
    return b;
}

const std::vector<Bytes> json_fragments = {
    "{", "}", "[", "]", "\"", "\\", ",", ":", "\\u", "\\ud800", "\\udc00\\ud800", "\\u0000", "null", "-", "1e999", "-0",
    "0x10", "NaN", "Infinity", "//", "/*", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8", "\x80", "\xff", "\xf4\x90\x80\x80",
    Bytes(1, '\0'), "\xef\xbb\xbf", " ", "\t", "\n",
};

// Byte-level damage aimed at a JSON text: structural tokens, broken escapes, invalid UTF-8.
Bytes mutate_json_text(Rng& rng, Bytes body, const World& world) {
    const int ops = 1 + static_cast<int>(rng.below(3));
    for (int op = 0; op < ops; ++op) {
        const std::size_t pos = static_cast<std::size_t>(rng.below(body.size() + 1));
        if (rng.chance(60)) {
            body.insert(pos, rng.pick(json_fragments));
        } else {
            body = mutate_bytes(rng, std::move(body), world);
        }
    }
    return body;
}

// ---------------------------------------------------------------------------------------------
// Values

std::string long_string(Rng& rng) {
    // Mostly tens of KiB; now and then a MiB, which still parses in milliseconds.
    const std::size_t n = rng.chance(90) ? static_cast<std::size_t>(1000 + rng.below(60000)) : (std::size_t(1) << 20);
    static const std::vector<std::string> units = {"A", "x", "4x6 ", "标", "🖨", "\\", "/", "~/", "%",
                                                   Bytes(1, '\0')};
    std::string out = rng.pick(units);
    while (out.size() < n) out += out;  // doubling: a MiB in twenty appends
    return out;
}

std::string odd_string(Rng& rng) {
    static const std::vector<std::string> strings = {
        "", " ", "\t\n", "\u3000", "\xc2\xa0", "\xef\xbb\xbf", Bytes("a\0b", 3), Bytes(1, '\0'), "\xff", "\xc0\xaf",
        "\xed\xa0\x80", "\xe4\xb8", "\xf4\x90\x80\x80", "🖨️", "标签", "\u202e.fdp", "%s%n%x", "../../..", "~",
        "~/", "null", "true", "0", "-1", "4x6", "Auto", "\r\n", "\\", "\"", "C:\\labels\\a.pdf", "file:///etc/hosts",
    };
    if (rng.chance(10)) return long_string(rng);
    if (rng.chance(15)) return random_bytes(rng, static_cast<std::size_t>(rng.below(24)));
    return rng.pick(strings);
}

json odd_number(Rng& rng) {
    switch (rng.below(10)) {
        case 0: return json(0);
        case 1: return json(-1);
        case 2: return json(std::numeric_limits<std::int64_t>::min());
        case 3: return json(std::numeric_limits<std::uint64_t>::max());
        case 4: return json(std::uint64_t(1) << 53 | 1);
        case 5: return json(0.5);
        case 6: return json(-0.0);
        case 7: return json(1e308);
        case 8: return json(std::uint64_t(4294967296ull + 203));  // wraps to 203 in 32 bits
        default: return json(static_cast<std::int64_t>(rng.next()));
    }
}

// Any JSON type. Non-finite doubles only go to handle_request directly: a JSON text cannot
// carry them.
json random_value(Rng& rng, int depth, bool direct) {
    switch (rng.below(depth > 2 ? 5 : 7)) {
        case 0: return json(nullptr);
        case 1: return json(rng.chance(50));
        case 2:
            if (direct && rng.chance(20)) {
                return json(rng.chance(50) ? std::numeric_limits<double>::quiet_NaN()
                                           : std::numeric_limits<double>::infinity());
            }
            return odd_number(rng);
        case 3:
        case 4: return json(odd_string(rng));
        case 5: {
            json a = json::array();
            for (std::uint64_t n = rng.below(4); n > 0; --n) a.push_back(random_value(rng, depth + 1, direct));
            return a;
        }
        default: {
            json o = json::object();
            for (std::uint64_t n = rng.below(4); n > 0; --n) {
                const std::string key = odd_string(rng);
                o[key] = random_value(rng, depth + 1, direct);
            }
            return o;
        }
    }
}

// Built from the inside out: wrapping with json::array({v}) would copy the whole tail each time.
json deep_value(Rng& rng, std::size_t depth) {
    json v = rng.chance(50) ? json(nullptr) : json("bottom");
    const bool objects = rng.chance(30);
    for (std::size_t i = 0; i < depth; ++i) {
        json outer = objects ? json::object() : json::array();
        if (objects) outer["a"] = std::move(v);
        else outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

std::string command_value(Rng& rng) {
    if (rng.chance(88)) return known_commands[static_cast<std::size_t>(rng.below(known_commands.size()))];
    static const std::vector<std::string> junk = {
        "", "Ping", "ping ", " ping", "PING", "pdfinfo", "printPdf", "print", "preview", "printPdfPath\n",
        Bytes("ping\0", 5), "__proto__", "constructor", "toString", "标签", "\xff\xfe", "ping\xc0\x80",
    };
    return rng.chance(85) ? rng.pick(junk) : odd_string(rng);
}

// Mostly small labels: rendering is what costs time, and a 1x1 label still runs every step.
std::string label_value(Rng& rng) {
    static const std::vector<std::string> cheap = {"1x1", "2x1", "1x0.5", "0.5x0.25", "1 x 1 in", "1X2IN", "0.75x0.75",
                                                   "1.5x1", "1x1.5", ".5x.5", "+1x+1", "1e0x1e0", "0.01x0.01"};
    static const std::vector<std::string> refused = {
        "0x6", "-1x2", "1e9x1", "288x432", "4x", "x6", "abc", "", " ", "4x6x8", "nanx1", "infx1", "1e39x1",
        "1e-45x1", "4,5x6", "٤x٦", "4×6", "1e-30x1e-30", "x", "4in x 6in", "4 in", "0.0x0.0", "-0x-0",
        "99999x1", "1x99999", "158x1", "100x100", "4.x6.", "1..2x3", "1e+x2", "4x6in in",
    };
    static const std::vector<std::string> standard = {"4x6", "4x3", "2.25x1.25", "3x2", "4 x 6 in", "4X6"};
    static const std::vector<std::string> large = {"8x10", "6x4", "4x8"};
    const auto r = rng.below(1000);
    if (r < 560) return rng.pick(cheap);
    if (r < 880) return rng.pick(refused);
    if (r < 960) return odd_string(rng);
    if (r < 997) return rng.pick(standard);
    return rng.pick(large);
}

json dpi_value(Rng& rng) {
    const auto r = rng.below(100);
    if (r < 65) return 203;
    if (r < 80) return 300;
    if (r < 86) return 600;
    static const std::vector<json> odd = {0, 1, 72, 1200, 4294967295u, json(-1), json(203.5), json("300"), json(true)};
    return rng.pick(odd);
}

std::string path_value(Rng& rng, const World& world) {
    const auto r = rng.below(100);
    if (r < 30) return rng.pick(world.fixture_paths);
    if (r < 58) return "~/docs/" + rng.pick(world.doc_names);
    if (r < 68) return "docs/" + rng.pick(world.doc_names);
    static const std::vector<std::string> odd = {
        "", "   ", "\u3000", "~", "~/", "~/missing.pdf", "/nonexistent/label.pdf", "docs", "docs/", "~/docs",
        "./docs/tiny.gif", "docs/../docs/tiny.png", "~/docs/tiny.gif/", "~/docs/nonexistent.txt", ".pdf", ".txt",
        "~user/label.pdf", "/dev/null", "~/docs/dir.pdf/x.pdf", Bytes("docs/tiny.gif\0.pdf", 18), "docs/TINY.GIF",
        "/", "/.pdf", "docs//tiny.png", "docs/tiny.png\n", " docs/tiny.png",
    };
    if (r < 90) return rng.pick(odd);
    static const std::vector<std::string> exts = {".pdf", ".txt", ".png", ".PDF", ".Txt", ".gif", ".jpeg", ".tiff", ""};
    const std::string stem = odd_string(rng);
    return stem + rng.pick(exts);
}

// The text a user's file might hold: a data URL with a damaged header, payload or trailer.
Bytes data_url_text(Rng& rng, const World& world) {
    static const std::vector<std::string> heads = {
        "data:image/png;base64,", "DATA:IMAGE/PNG;BASE64,", "data:image/gif;base64,", "data:image/jpeg;base64,",
        "data:image/png;charset=utf-8;base64,", "data:image/png,", "data:image/png;base64",
        "data:image/svg+xml;base64,", "data:;base64,", " \n data:image/png;base64,",
        "\xef\xbb\xbf" "data:image/png;base64,", "data:image/tiff;base64,", "data:image/;base64,",
        "data:image/png;base64,,",
    };
    const std::string& head = rng.pick(heads);
    Bytes payload;
    switch (rng.below(7)) {
        case 0:
        case 1: payload = base64(world.data_url_image); break;
        case 2: payload = base64(mutate_bytes(rng, world.data_url_image, world)); break;
        case 3: payload = base64(tiny_gif); break;
        case 4: payload = base64(world.fixture_bytes.at("label_4x6.pdf").substr(0, 512)); break;
        case 5: {
            // Line-wrapped, the way some encoders write it.
            const std::string plain = base64(world.data_url_image);
            for (std::size_t i = 0; i < plain.size(); i += 76) payload += plain.substr(i, 76) + "\n";
            break;
        }
        default: payload = odd_string(rng); break;
    }
    static const std::vector<std::string> tails = {"", "", "\n", "  \u3000", "\r\n\r\n", "=", "!!", Bytes(1, '\0')};
    const std::string& tail = rng.pick(tails);
    return head + payload + tail;
}

// The decoded document behind a dataBase64 member.
Bytes document_bytes(Rng& rng, const World& world) {
    const auto r = rng.below(100);
    auto fixture = [&]() -> const Bytes& {
        auto it = world.fixture_bytes.begin();
        std::advance(it, static_cast<long>(rng.below(world.fixture_bytes.size())));
        return it->second;
    };
    if (r < 12) return world.fixture_bytes.at("label_4x6.pdf");
    if (r < 30) return tiny_gif;
    if (r < 38) return png_with_size(1, 1);
    if (r < 48) return fixture();
    if (r < 68) return mutate_bytes(rng, rng.chance(50) ? fixture() : tiny_gif, world);
    if (r < 82) return data_url_text(rng, world);
    if (r < 87) return rng.chance(50) ? png_with_size(65535, 65535) : huge_gif();
    if (r < 94) return random_bytes(rng, static_cast<std::size_t>(rng.below(512)));
    return "";
}

// Base64 as a page would send it, or damaged the ways a careless sender damages it.
json base64_value(Rng& rng, const World& world) {
    if (rng.chance(6)) return random_value(rng, 0, false);
    std::string text = base64(document_bytes(rng, world));
    if (rng.chance(80)) return text;
    const std::size_t at = static_cast<std::size_t>(rng.below(text.size() + 1));
    switch (rng.below(9)) {
        case 0: text.insert(at, 1, "!*.~\xff"[rng.below(5)]); break;
        case 1:
            while (!text.empty() && text.back() == '=') text.pop_back();
            break;
        case 2: text.insert(at, rng.chance(50) ? "\n" : " "); break;
        case 3: text = "  " + text + "\r\n"; break;
        case 4:
            for (auto& c : text) {
                if (c == '+') c = '-';
                if (c == '/') c = '_';
            }
            break;
        case 5: text = "data:application/pdf;base64," + text; break;
        case 6: text.resize(at); break;
        case 7: text.insert(at, "="); break;
        default: text += "A"; break;
    }
    return text;
}

json filename_value(Rng& rng) {
    static const std::vector<std::string> names = {
        "label.pdf", "label.png", "a.gif", "scan.jpg", "x.tiff", "x.txt", "", "noext", "../../etc/passwd",
        "dir/sub/file.pdf", ".\xff", "标签.pdf", Bytes("a\0.pdf", 6), ".pdf", "..", "LABEL.PDF", "label.pdf.exe",
    };
    if (rng.chance(10)) return random_value(rng, 0, false);
    if (rng.chance(10)) return odd_string(rng) + ".pdf";
    return rng.pick(names);
}

json printer_value(Rng& rng) {
    static const std::vector<std::string> names = {
        "Auto", "auto", "", "  ", "Zebra_ZD421", "zebra zd421", "ZEBRA_ZD421 ", "tq418_zpl", "Office_Laser",
        "标签打印机", "Missing_Queue", "Zebra", "zd421", "Office", "\u3000Auto\u3000",
    };
    if (rng.chance(8)) return random_value(rng, 0, false);
    if (rng.chance(8)) return odd_string(rng);
    // The names that resolve to a queue, more often than the rest.
    if (rng.chance(50)) return rng.pick(std::vector<std::string>{"Auto", "Zebra_ZD421", "tq418_zpl", "zebra_zd421"});
    return rng.pick(names);
}

json page_range_value(Rng& rng) {
    static const std::vector<std::string> ranges = {
        "1", "1-2", "2-1", "1,1,1", "0", "-1", "1-", "-", "1-99999999999999999999", "1,", ",", "a", "1-3,5",
        " 1 ", "1 - 1", "18446744073709551615", "18446744073709551616", "1--2", "１", "",
    };
    if (rng.chance(5)) {
        std::string many;
        for (int i = 1; i <= 2000; ++i) many += std::to_string(i % 3 + 1) + ",";
        return many;
    }
    if (rng.chance(8)) return random_value(rng, 0, false);
    return rng.pick(ranges);
}

json page_value(Rng& rng) {
    static const std::vector<json> pages = {0, 1, 1, 2, 1000, std::numeric_limits<std::uint64_t>::max(), -1, 1.5, "1"};
    return rng.pick(pages);
}

json text_choice(Rng& rng, const std::vector<std::string>& usual) {
    if (rng.chance(10)) return random_value(rng, 0, false);
    if (rng.chance(10)) return odd_string(rng);
    return rng.pick(usual);
}

json number_in(Rng& rng, std::int64_t lo, std::int64_t hi) {
    if (rng.chance(15)) return odd_number(rng);
    if (rng.chance(5)) return random_value(rng, 0, false);
    return rng.between(lo, hi);
}

json member_value(Rng& rng, const World& world, const std::string& key, bool direct) {
    // Now and then any type at all: the host must cope with a number for a path.
    if (rng.chance(8)) return random_value(rng, 0, direct);
    if (key == "path") return path_value(rng, world);
    if (key == "dataBase64") return base64_value(rng, world);
    if (key == "filename") return filename_value(rng);
    if (key == "label") return label_value(rng);
    if (key == "printer") return printer_value(rng);
    if (key == "dpi") return dpi_value(rng);
    if (key == "threshold") return number_in(rng, 0, 260);
    if (key == "darkness") return number_in(rng, 0, 35);
    if (key == "speed") return number_in(rng, 0, 16);
    if (key == "fit") return text_choice(rng, {"contain", "cover", "stretch", "fill", "none", "", "CONTAIN"});
    if (key == "rotate") return text_choice(rng, {"auto", "0", "90", "180", "270", "-90", "45", "none", "360"});
    if (key == "compression") return text_choice(rng, {"z64", "b64", "hex", "none", "ascii", "", "Z64"});
    if (key == "dither") return text_choice(rng, {"barcode", "threshold", "floyd", "atkinson", "none", "ordered"});
    if (key == "mediaSense") return text_choice(rng, {"gap", "mark", "continuous", "black", "web", ""});
    if (key == "cropContent" || key == "saveCustomLabel") {
        return rng.chance(90) ? json(rng.chance(50)) : random_value(rng, 0, direct);
    }
    if (key == "pageMode") return text_choice(rng, {"all", "current", "range", "ALL", "", "pages"});
    if (key == "page") return page_value(rng);
    if (key == "pageRange") return page_range_value(rng);
    return random_value(rng, 0, direct);
}

const std::vector<std::string> config_keys = {"label", "dpi", "threshold", "darkness", "speed", "fit", "rotate",
                                              "compression", "dither", "mediaSense", "cropContent", "pageMode", "page",
                                              "pageRange", "printer", "saveCustomLabel"};

std::vector<std::string> relevant_members(std::string_view command) {
    if (command == "pdfInfo") return {"path"};
    if (command == "saveSettings") return {"label", "printer", "saveCustomLabel"};
    if (command == "checkPrinter") return {"printer"};
    std::vector<std::string> keys = config_keys;
    if (command == "printPdfPath" || command == "previewLabel") {
        keys.push_back("path");
    } else if (command == "printPdfData" || command == "previewLabelData") {
        keys.push_back("dataBase64");
        keys.push_back("filename");
    } else {
        return {};
    }
    return keys;
}

const std::vector<std::string> all_members = {
    "path", "dataBase64", "filename", "label", "printer", "dpi", "threshold", "darkness", "speed", "fit", "rotate",
    "compression", "dither", "mediaSense", "cropContent", "pageMode", "page", "pageRange", "saveCustomLabel",
};

json random_request(Rng& rng, const World& world, bool direct) {
    if (rng.chance(4)) return random_value(rng, 0, direct);  // not an object at all
    json request = json::object();
    std::string command;
    if (rng.chance(96)) {
        command = command_value(rng);
        request["command"] = command;
    } else {
        request["command"] = random_value(rng, 0, direct);
    }
    const auto relevant = relevant_members(command);
    for (const auto& key : all_members) {
        const bool wanted = std::find(relevant.begin(), relevant.end(), key) != relevant.end();
        // A print or preview without a label renders 4x6 at 203 dpi, which is slow; without its
        // document it ends at once. Both are left out only now and then.
        const bool document = key == "path" || key == "dataBase64";
        const unsigned percent = (key == "label" || document) && wanted ? 92 : wanted ? 55 : 6;
        if (rng.chance(percent)) request[key] = member_value(rng, world, key, direct);
    }
    for (std::uint64_t n = rng.chance(15) ? 1 + rng.below(4) : 0; n > 0; --n) {
        const std::string key = odd_string(rng);
        request[key] = random_value(rng, 0, direct);
    }
    if (rng.per_mille(15)) {
        const std::string& key = rng.pick(all_members);
        request[key] = deep_value(rng, static_cast<std::size_t>(1 + rng.below(3000)));
    }
    return request;
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---------------------------------------------------------------------------------------------
// Frames

Bytes random_frame(Rng& rng, const World& world) {
    const auto r = rng.below(100);
    if (r < 50) return frame(compact(random_request(rng, world, false)));
    if (r < 60) return frame(mutate_json_text(rng, compact(random_request(rng, world, false)), world));
    if (r < 68) {
        // The length header disagrees with the body.
        Bytes body = compact(random_request(rng, world, false));
        std::int64_t announced = static_cast<std::int64_t>(body.size());
        switch (rng.below(4)) {
            case 0: announced += rng.between(1, 16); break;
            case 1: announced -= rng.between(1, 16); break;
            case 2: body.resize(static_cast<std::size_t>(rng.below(body.size() + 1))); break;
            default: announced += rng.between(-4096, 4096); break;
        }
        return u32_bytes(static_cast<std::uint32_t>(std::clamp<std::int64_t>(announced, 0, 0xFFFFFFFF))) + body;
    }
    if (r < 72) {
        const Bytes body = rng.chance(50) ? compact(random_request(rng, world, false))
                                          : random_bytes(rng, static_cast<std::size_t>(rng.below(64)));
        // Anything up to the limit is allocated before the body is read, so a large announced
        // length costs a large allocation: keep those rare.
        static const std::vector<std::uint32_t> big = {0, max_length + 1, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu};
        std::uint32_t length;
        if (rng.chance(85)) length = rng.pick(big);
        else if (rng.chance(70)) length = static_cast<std::uint32_t>(body.size() + 1 + rng.below(1u << 20));
        else length = max_length;
        if (rng.chance(15)) length = __builtin_bswap32(static_cast<std::uint32_t>(body.size()));  // wrong byte order
        return u32_bytes(length) + body;
    }
    if (r < 76) return random_bytes(rng, static_cast<std::size_t>(rng.below(4)));  // no complete header
    if (r < 81) {
        Bytes bytes = random_bytes(rng, static_cast<std::size_t>(4 + rng.below(256)));
        if (rng.chance(70)) bytes.replace(0, 4, u32_bytes(static_cast<std::uint32_t>(bytes.size() - 4 - rng.below(3))));
        return bytes;
    }
    if (r < 87) {
        // Deep nesting, balanced or not, bare or inside a request.
        const std::size_t depth = static_cast<std::size_t>(1 + rng.below(rng.chance(20) ? 100000 : 4000));
        const bool objects = rng.chance(30);
        Bytes nest;
        for (std::size_t i = 0; i < depth; ++i) nest += objects ? "{\"a\":" : "[";
        nest += "1";
        std::size_t close = rng.chance(80) ? depth : static_cast<std::size_t>(rng.below(depth + 2));
        for (std::size_t i = 0; i < close; ++i) nest += objects ? "}" : "]";
        static const std::vector<std::string> commands = {"ping", "pdfInfo", "printPdfData", "nope"};
        if (rng.chance(40)) nest = "{\"command\":\"" + rng.pick(commands) + "\",\"path\":" + nest + "}";
        return frame(nest);
    }
    if (r < 94) {
        static const std::vector<Bytes> bodies = {
            "null", "1e400", "-0", "\"\\ud800\"", "[]", "{}", "\"ping\"", "[{\"command\":\"ping\"}]", "true",
            "{\"command\":\"ping\"} trailing", "\xef\xbb\xbf{\"command\":\"ping\"}", "{\"command\":\"ping\"} // c",
            "/* c */ {\"command\":\"ping\"}", "{\"command\":\"ping\",}", "{\"command\":\"ping\",\"command\":\"nope\"}",
            "{\"command\":\"nope\",\"command\":\"ping\"}", "   {\"command\" : \"getSettings\"}\n\n",
            "{\"command\":\"p\\u0069ng\"}",
            "{\"command\":\"ping\\u0000\"}", "{\"command\":\"\xff\"}", "{\"command\":\"listPrinters\",\"x\":1e999}",
            "{\"command\":\"pdfInfo\",\"path\":\"\\ud83d\\udda8.pdf\"}",
            "{\"command\":\"pdfInfo\",\"path\":\"\\udc00.pdf\"}", " ", "\n", "{", "{\"", "\"\\", Bytes(1, '\0'),
            "{\"command\":\"saveSettings\",\"label\":\"4x6\",\"saveCustomLabel\":true}",
        };
        return frame(rng.pick(bodies));
    }
    // Several frames back to back, or a frame followed by junk: only the first is answered.
    Bytes bytes = frame(compact(random_request(rng, world, false)));
    for (std::uint64_t n = 1 + rng.below(3); n > 0; --n) {
        bytes += rng.chance(50) ? frame(compact(random_request(rng, world, false)))
                                : random_bytes(rng, static_cast<std::size_t>(rng.below(64)));
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Checks

std::string request_command(const json& request) {
    if (!request.is_object()) return "";
    const auto it = request.find("command");
    return it != request.end() && it->is_string() ? it->get<std::string>() : "";
}

// Reads a request text the way the host's parser does, without building it (a second full parse
// of every frame would cost a sixth of the run under ASan): whether it parses, and the
// "command" string of a top-level object, the last one winning as with duplicate keys.
class CommandReader final : public json::json_sax_t {
public:
    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(nullptr); }
    bool number_integer(number_integer_t) override { return scalar(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
    bool string(string_t& value) override { return scalar(&value); }
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) root_is_object_ = true;
        scalar(nullptr);  // a container as the command's value is no command either
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        after_command_key_ = root_is_object_ && depth_ == 1 && name == "command";
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        scalar(nullptr);
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    const std::string& command() const { return command_; }

private:
    bool scalar(const std::string* text) {
        if (after_command_key_) command_ = text != nullptr ? *text : std::string();
        after_command_key_ = false;
        return true;
    }

    std::size_t depth_ = 0;
    bool root_is_object_ = false;
    bool after_command_key_ = false;
    std::string command_;
};

// What the frame tells us before the host sees it: the fuzzer's own reading of the protocol.
struct FrameFacts {
    bool empty = false;        // no bytes at all: the host answers nothing
    bool must_fail = false;    // malformed frame, unparsable body, not a request, or unknown command
    std::string command;       // when the body is an object with a string command
};

FrameFacts frame_facts(std::string_view bytes) {
    FrameFacts facts;
    if (bytes.empty()) {
        facts.empty = true;
        return facts;
    }
    if (bytes.size() < 4) {
        facts.must_fail = true;
        return facts;
    }
    const std::uint32_t length = read_u32(bytes);
    if (length == 0 || length > max_length || bytes.size() - 4 < length) {
        facts.must_fail = true;
        return facts;
    }
    CommandReader reader;
    if (!json::sax_parse(bytes.substr(4, length), &reader)) {
        facts.must_fail = true;
        return facts;
    }
    facts.command = reader.command();
    facts.must_fail = !is_known_command(facts.command);
    return facts;
}

// The promises every reply keeps, and the few that depend on the command alone.
std::optional<std::string> check_reply(const json& reply, std::string_view command, bool must_fail,
                                       const FakeCups& cups) {
    const std::string shown = compact(reply).substr(0, 300);
    if (!reply.is_object()) return "the reply is not an object: " + shown;
    const auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean()) return "the reply has no boolean \"ok\": " + shown;
    if (!ok->get<bool>()) {
        const auto error = reply.find("error");
        if (error == reply.end() || !error->is_string()) return "a failed reply has no \"error\" text: " + shown;
    }
    if (must_fail && ok->get<bool>()) return "the reply is ok for an input that cannot succeed: " + shown;
    // ping and getSettings have no way to fail: a damaged settings file gives the defaults.
    if ((command == "ping" || command == "getSettings") && !ok->get<bool>()) {
        return "\"" + std::string(command) + "\" failed: " + shown;
    }
    if (!is_print_command(command) && cups.lp_calls() > 0) return "\"" + std::string(command) + "\" ran lp";
    if (is_print_command(command) && ok->get<bool>() && cups.lp_successes() == 0) {
        return "a print is reported done though lp never accepted it";
    }
    if (!cups.faults().empty()) return cups.faults().front();
    return std::nullopt;
}

std::optional<std::string> check_frame_reply(std::string_view output, const FrameFacts& facts) {
    if (facts.empty) {
        if (!output.empty()) return "empty input, yet the host wrote " + std::to_string(output.size()) + " bytes";
        return std::nullopt;
    }
    if (output.size() < 4) return "the reply is " + std::to_string(output.size()) + " bytes, not a frame";
    const std::uint32_t length = read_u32(output);
    if (length != output.size() - 4) {
        return "the reply announces " + std::to_string(length) + " bytes but carries " +
               std::to_string(output.size() - 4);
    }
    const std::string_view body = output.substr(4);
    json parsed;
    try {
        parsed = json::parse(body);
    } catch (const json::exception& e) {
        return "the reply body is not JSON (" + std::string(e.what()) + "): " + std::string(body.substr(0, 300));
    }
    // Keys sorted and compact: a reply must come out exactly as the library would write it.
    std::string again;
    try {
        again = parsed.dump();
    } catch (const json::exception& e) {
        return std::string("the reply body does not re-serialise: ") + e.what();
    }
    if (again != body) return "the reply body is not canonical compact JSON: " + std::string(body.substr(0, 300));
    return std::nullopt;
}

std::vector<std::string> leftovers(const fs::path& dir, std::string_view allowed) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == ".." || name == allowed) continue;
        names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------------------------
// One run

struct Options {
    std::uint64_t seed = 20261215;
    double seconds = 20;
    fs::path fixtures;
    fs::path artifacts = ".";
    std::optional<std::uint64_t> only;
    std::optional<std::uint64_t> iterations;
    std::optional<fs::path> replay;
    bool keep_going = false;
    bool stats = false;
    bool leak_check_each = false;
};

enum class Mode { Transport, Request };

struct Input {
    Mode mode = Mode::Transport;
    Scenario scenario = Scenario::Ready;
    Bytes garbage_listing;
    Bytes frame;   // transport
    json request;  // request
};

Bytes garbage_listing(Rng& rng) {
    // No ':' or '/' in the junk, so no line can turn into a URI the status check would dial.
    static const std::vector<std::string> pieces = {"device for ", "Zebra", " ", "_",      "-", ".",
                                                    "标签",        "\xff",  "\xc0", "用于 ", " 的设备", "\t",
                                                    "\r",          "printer", "x", "1"};
    static const std::vector<std::string> devices = {"usb://Zebra/ZD421", "file:///dev/null", "direct:usb", "",
                                                     "dnssd://Z._pdl-datastream._tcp.local/", "usb://\xff\xfe",
                                                     " usb://x "};
    std::vector<std::string> lines;
    for (const auto& [name, device] : fake_queues) lines.push_back("device for " + name + ": " + device);
    for (std::uint64_t n = rng.below(8); n > 0; --n) {
        std::string junk;
        for (std::uint64_t k = 1 + rng.below(8); k > 0; --k) junk += rng.pick(pieces);
        switch (rng.below(4)) {
            case 0: lines.push_back("device for " + junk + ": " + rng.pick(devices)); break;
            case 1: lines.push_back("用于 " + junk + " 的设备：" + rng.pick(devices)); break;
            case 2: lines.push_back(junk); break;
            default: lines.push_back("device for " + junk); break;
        }
    }
    for (std::size_t i = lines.size(); i > 1; --i) {
        std::swap(lines[i - 1], lines[static_cast<std::size_t>(rng.below(i))]);
    }
    std::string out;
    const std::string end = rng.chance(20) ? "\r\n" : "\n";
    for (const auto& l : lines) out += l + end;
    return out;
}

Input generate(std::uint64_t seed, std::uint64_t iteration, const World& world) {
    Rng rng(iteration_seed(seed, iteration));
    Input input;
    const auto pick = rng.below(100);
    input.scenario = pick < 35   ? Scenario::Ready
                     : pick < 75 ? Scenario::ReadyOne
                                 : static_cast<Scenario>(rng.below(static_cast<std::uint64_t>(Scenario::Count)));
    if (input.scenario == Scenario::Garbage) input.garbage_listing = garbage_listing(rng);
    input.mode = rng.chance(50) ? Mode::Transport : Mode::Request;
    if (input.mode == Mode::Transport) input.frame = random_frame(rng, world);
    else input.request = random_request(rng, world, true);
    return input;
}

// The replayable file: one text line naming mode, scenario and lpstat listing, then the input
// (frame bytes, or the request as MessagePack, which keeps invalid UTF-8, NUL and NaN as given).
Bytes serialise(const Input& input) {
    const std::string head = std::string("HOSTFUZZ1 ") + (input.mode == Mode::Transport ? "transport" : "request") +
                             " " + std::to_string(static_cast<int>(input.scenario)) + " " +
                             std::to_string(input.garbage_listing.size()) + "\n";
    if (input.mode == Mode::Transport) return head + input.garbage_listing + input.frame;
    const auto packed = json::to_msgpack(input.request);
    return head + input.garbage_listing + Bytes(packed.begin(), packed.end());
}

std::optional<Input> deserialise(const Bytes& bytes) {
    const auto nl = bytes.find('\n');
    if (nl == Bytes::npos) return std::nullopt;
    std::istringstream head(bytes.substr(0, nl));
    std::string magic, mode;
    int scenario = -1;
    std::size_t listing = 0;
    if (!(head >> magic >> mode >> scenario >> listing) || magic != "HOSTFUZZ1" || scenario < 0 ||
        scenario >= static_cast<int>(Scenario::Count) || bytes.size() - nl - 1 < listing) {
        return std::nullopt;
    }
    Input input;
    input.scenario = static_cast<Scenario>(scenario);
    input.garbage_listing = bytes.substr(nl + 1, listing);
    const Bytes rest = bytes.substr(nl + 1 + listing);
    if (mode == "transport") {
        input.mode = Mode::Transport;
        input.frame = rest;
    } else if (mode == "request") {
        input.mode = Mode::Request;
        try {
            input.request = json::from_msgpack(rest);
        } catch (const json::exception&) {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    return input;
}

class Memfd {
public:
    explicit Memfd(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {}
    ~Memfd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Memfd(const Memfd&) = delete;
    Memfd& operator=(const Memfd&) = delete;
    int fd() const { return fd_; }
    bool load(std::string_view bytes) const {
        if (::ftruncate(fd_, 0) != 0) return false;
        if (!bytes.empty() && ::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            return false;
        }
        return ::lseek(fd_, 0, SEEK_SET) == 0;
    }
    Bytes contents() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return {};
        Bytes out(static_cast<std::size_t>(st.st_size), '\0');
        if (!out.empty() && ::pread(fd_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return {};
        return out;
    }

private:
    int fd_;
};

class Runner {
public:
    explicit Runner(World& world) : world_(world), cups_(world.tmp) {}

    bool ready() const { return in_.fd() >= 0 && out_.fd() >= 0; }

    // Runs one input; the failure text, if any check fails.
    std::optional<std::string> run(const Input& input) {
        const auto started = std::chrono::steady_clock::now();
        std::string command = input.mode == Mode::Request ? request_command(input.request) : std::string();
        auto failure = run_checked(input, command);
        // Also after an early return: leftovers must be charged to the input that made them.
        if (auto left = check_leftovers()) failure = failure ? *failure + "; also " + *left : *left;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        Stat& stat = stats_[is_known_command(command) ? command : std::string("(other)")];
        stat.seconds += seconds;
        stat.slowest = std::max(stat.slowest, seconds);
        return failure;
    }

    // The log grows with every exchange; a long run must not fill the disk.
    void trim_log() {
        std::error_code ec;
        const auto path = sorvane_native_host::log_path();
        if (fs::file_size(path, ec) > (8u << 20)) fs::remove(path, ec);
    }

    // Which commands the inputs reached, how they ended and what they cost: shows whether the
    // generators still get past the early refusals into decoding and rendering.
    void print_stats() const {
        for (const auto& [command, stat] : stats_) {
            std::printf("  %-18s %8" PRIu64 " ok %8" PRIu64 " failed %8.2f s (slowest %.3f s)\n", command.c_str(),
                        stat.ok, stat.failed, stat.seconds, stat.slowest);
        }
        std::vector<std::pair<std::uint64_t, std::string>> common;
        for (const auto& [text, n] : errors_) common.emplace_back(n, text);
        std::sort(common.rbegin(), common.rend());
        for (std::size_t i = 0; i < common.size() && i < 60; ++i) {
            std::printf("  %8" PRIu64 "  %s\n", common[i].first, common[i].second.c_str());
        }
    }

    std::uint64_t transport() const { return transport_; }
    std::uint64_t request() const { return request_; }

private:
    struct Stat {
        std::uint64_t ok = 0, failed = 0;
        double seconds = 0, slowest = 0;
    };

    void tally(const std::string& command, const json& reply) {
        Stat& stat = stats_[is_known_command(command) ? command : std::string("(other)")];
        const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
        if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
            ++stat.ok;
            return;
        }
        ++stat.failed;
        const auto error = reply.is_object() ? reply.find("error") : reply.end();
        std::string text = error != reply.end() && error->is_string() ? error->get<std::string>() : std::string("?");
        // Cut before the first quote or digit-laden detail so that like errors group together.
        text = text.substr(0, std::min<std::size_t>(text.find_first_of("\"'0123456789"), 70));
        ++errors_[(is_known_command(command) ? command : std::string("(other)")) + ": " + text];
    }

    std::optional<std::string> run_checked(const Input& input, std::string& command) {
        cups_.reset(input.scenario, input.garbage_listing);
        std::optional<std::string> failure;
        if (input.mode == Mode::Transport) {
            ++transport_;
            const FrameFacts facts = frame_facts(input.frame);
            command = facts.command;
            if (!in_.load(input.frame) || !out_.load("")) return "could not prepare the memfds";
            std::expected<void, std::string> served;
            try {
                served = sorvane_native_host::run_native_host({"chrome-extension://fuzz/"}, in_.fd(), out_.fd(), cups_);
            } catch (const std::exception& e) {
                // In sorvane-desk nothing catches this: the browser would get no reply at all.
                return std::string("run_native_host threw: ") + e.what();
            }
            if (!served) {
                failure = "run_native_host failed: " + served.error();
            } else {
                const Bytes output = out_.contents();
                failure = check_frame_reply(output, facts);
                if (!failure && !facts.empty) {
                    const json reply = json::parse(std::string_view(output).substr(4));
                    failure = check_reply(reply, facts.command, facts.must_fail, cups_);
                    tally(facts.command, reply);
                }
            }
        } else {
            ++request_;
            json reply;
            try {
                reply = sorvane_native_host::handle_request(input.request, cups_);
                (void)compact(reply);  // what send_message would write; it must not throw
            } catch (const std::exception& e) {
                return std::string("handle_request threw: ") + e.what();
            }
            failure = check_reply(reply, command, !is_known_command(command), cups_);
            tally(command, reply);
        }
        return failure;
    }

    // Temporary documents and lp payloads go to TMPDIR; the settings store writes its own
    // temporary next to settings.json. Every one must be gone once a request is answered.
    std::optional<std::string> check_leftovers() {
        std::optional<std::string> failure;
        const auto in_tmp = leftovers(world_.tmp, "");
        const auto in_settings = leftovers(world_.home / ".config" / "sorvane", "settings.json");
        if (!in_tmp.empty() || !in_settings.empty()) {
            std::string text = "files left behind:";
            for (const auto& n : in_tmp) text += " TMPDIR/" + n;
            for (const auto& n : in_settings) text += " ~/.config/sorvane/" + n;
            failure = text;
            // Cleared so that with --keep-going the next input is judged on its own.
            std::error_code ec;
            for (const auto& n : in_tmp) fs::remove_all(world_.tmp / n, ec);
            for (const auto& n : in_settings) fs::remove_all(world_.home / ".config" / "sorvane" / n, ec);
        }
        return failure;
    }

    World& world_;
    std::map<std::string, Stat> stats_;
    std::map<std::string, std::uint64_t> errors_;
    FakeCups cups_;
    Memfd in_{"host_fuzz_in"};
    Memfd out_{"host_fuzz_out"};
    std::uint64_t transport_ = 0;
    std::uint64_t request_ = 0;
};

std::string shown_bytes(const Input& input) {
    return input.mode == Mode::Transport ? input.frame : compact(input.request);
}

std::string artifact_base(const Options& options, std::uint64_t iteration) {
    const std::string name = "host_fuzz-" + std::to_string(options.seed) + "-" + std::to_string(iteration);
    return (options.artifacts / name).string();
}

void report_failure(const Options& options, std::uint64_t iteration, const Input& input, const std::string& why) {
    const std::string base = artifact_base(options, iteration);
    write_whole(base + ".input", serialise(input));
    if (input.mode == Mode::Transport) write_whole(base + ".frame", input.frame);
    std::cerr << "host_fuzz: FAILED at seed " << options.seed << " iteration " << iteration << " ("
              << (input.mode == Mode::Transport ? "transport" : "handle_request") << ", lpstat/lp scenario "
              << scenario_name(input.scenario) << "): " << why << "\n";
    std::cerr.flush();
    hex_dump(2, shown_bytes(input), 65536);
    std::cerr << "host_fuzz: input saved to " << base << ".input"
              << (input.mode == Mode::Transport ? " (bare frame: " + base + ".frame)" : std::string()) << "\n"
              << "host_fuzz: reproduce with: sorvane_host_fuzz --replay " << base << ".input --fixtures "
              << options.fixtures.string() << "\n"
              << "host_fuzz:             or: sorvane_host_fuzz --seed " << options.seed << " --only " << iteration
              << " --fixtures " << options.fixtures.string() << "\n";
}

// True when LeakSanitizer finds unreachable memory now (it prints the report itself); always
// false in a build without it.
bool leaks_now() {
#ifdef __SANITIZE_ADDRESS__
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

// ---------------------------------------------------------------------------------------------
// Setup

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    bool have_fixtures = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        try {
            if (arg == "--seed") {
                const auto v = value();
                if (!v) return std::nullopt;
                o.seed = std::stoull(*v);
            } else if (arg == "--seconds") {
                const auto v = value();
                if (!v) return std::nullopt;
                o.seconds = std::stod(*v);
            } else if (arg == "--fixtures") {
                const auto v = value();
                if (!v) return std::nullopt;
                o.fixtures = *v;
                have_fixtures = true;
            } else if (arg == "--artifacts") {
                const auto v = value();
                if (!v) return std::nullopt;
                o.artifacts = *v;
            } else if (arg == "--only") {
                const auto v = value();
                if (!v) return std::nullopt;
                o.only = std::stoull(*v);
            } else if (arg == "--iterations") {
                const auto v = value();
                if (!v) return std::nullopt;
                o.iterations = std::stoull(*v);
            } else if (arg == "--replay") {
                const auto v = value();
                if (!v) return std::nullopt;
                o.replay = fs::path(*v);
            } else if (arg == "--keep-going") {
                o.keep_going = true;
            } else if (arg == "--stats") {
                o.stats = true;
            } else if (arg == "--leak-check-each") {
                o.leak_check_each = true;
            } else {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (!have_fixtures) return std::nullopt;
    return o;
}

class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        const char* base = std::getenv("TMPDIR");
        const std::string parent = base != nullptr && *base != '\0' ? base : "/tmp";
        std::string pattern = parent + "/" + prefix + ".XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

int run_main(int argc, char** argv) {
    const auto parsed = parse_options(argc, argv);
    if (!parsed) {
        std::cerr << "usage: sorvane_host_fuzz --fixtures DIR [--seed S] [--seconds N] [--iterations M] [--only I]\n"
                     "                         [--replay FILE] [--artifacts DIR] [--keep-going] [--stats]\n"
                     "                         [--leak-check-each]\n";
        return 2;
    }
    Options options = *parsed;
    // Absolute before the working folder changes to HOME.
    options.fixtures = fs::absolute(options.fixtures).lexically_normal();
    options.artifacts = fs::absolute(options.artifacts).lexically_normal();
    if (options.replay) options.replay = fs::absolute(*options.replay).lexically_normal();

    // Both made before TMPDIR changes, side by side in the caller's temporary folder.
    TempDir home("host_fuzz_home");
    TempDir tmp("host_fuzz_tmp");
    if (home.path().empty() || tmp.path().empty()) {
        std::cerr << "host_fuzz: cannot create temporary folders: " << std::strerror(errno) << "\n";
        return 2;
    }
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    // The settings and the log in their default folders under this HOME, nowhere else.
    for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) ::unsetenv(xdg);
    // Relative paths in inputs ("docs/...") resolve inside HOME, whatever folder CTest uses.
    if (::chdir(home.path().c_str()) != 0) {
        std::cerr << "host_fuzz: cannot enter " << home.path() << "\n";
        return 2;
    }

    World world;
    world.home = home.path();
    world.tmp = tmp.path();
    world.fixtures = options.fixtures;
    if (auto error = build_world(world)) {
        std::cerr << "host_fuzz: " << *error << "\n";
        return 2;
    }

    Runner runner(world);
    if (!runner.ready()) {
        std::cerr << "host_fuzz: memfd_create failed: " << std::strerror(errno) << "\n";
        return 2;
    }
    install_crash_handlers();
    current.seed = options.seed;

    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    std::uint64_t failures = 0;
    std::uint64_t inputs = 0;

    bool check_leaks = options.leak_check_each;
    const auto attempt = [&](std::uint64_t iteration, const std::function<Input()>& build) {
        current.iteration = iteration;
        current.phase = CurrentInput::Building;
        const Input input = build();
        current.saved = serialise(input);
        current.save_path = artifact_base(options, iteration) + ".input";
        current.phase = CurrentInput::Running;
        ::alarm(60);
        auto failure = runner.run(input);
        ::alarm(0);
        if (!failure && check_leaks && leaks_now()) {
            failure = "memory leaked while answering this input";
            check_leaks = false;  // LeakSanitizer would report the same leak after every later input
        }
        current.phase = CurrentInput::Idle;
        ++inputs;
        if (failure) {
            ++failures;
            report_failure(options, iteration, input, *failure);
        }
        if ((inputs & 255) == 0) runner.trim_log();
    };

    if (options.replay) {
        const auto input = deserialise(sorvane_test::read_file(*options.replay));
        if (!input) {
            std::cerr << "host_fuzz: " << options.replay->string() << " is not a saved host_fuzz input\n";
            return 2;
        }
        std::cerr << "host_fuzz: replaying " << options.replay->string() << " (lpstat/lp scenario "
                  << scenario_name(input->scenario) << ")\n";
        attempt(0, [&] { return *input; });
    } else if (options.only) {
        attempt(*options.only, [&] { return generate(options.seed, *options.only, world); });
    } else {
        for (std::uint64_t iteration = 0;; ++iteration) {
            if (options.iterations ? iteration >= *options.iterations : elapsed() >= options.seconds) break;
            attempt(iteration, [&] { return generate(options.seed, iteration, world); });
            if (failures > 0 && !options.keep_going) break;
        }
    }

    // The documents the inputs point at are the user's files: the host must leave them as found.
    for (const auto& [name, expected] : world.doc_digests) {
        const fs::path doc = world.home / "docs" / name;
        if (!fs::is_regular_file(doc) || digest(sorvane_test::read_file(doc)) != expected) {
            ++failures;
            std::cerr << "host_fuzz: FAILED: the input document docs/" << name << " was changed or removed\n";
        }
    }
    if (const auto left = leftovers(world.tmp, ""); !left.empty()) {
        ++failures;
        std::cerr << "host_fuzz: FAILED: " << left.size() << " files left in TMPDIR after the run\n";
    }

    std::printf("host_fuzz: seed %" PRIu64 ", %" PRIu64 " inputs (%" PRIu64 " transport, %" PRIu64
                " handle_request), %" PRIu64 " failures in %.1f s\n",
                options.seed, inputs, runner.transport(), runner.request(), failures, elapsed());
    // LeakSanitizer's own check at exit names the allocation but not the input behind it.
    if (leaks_now()) {
        ++failures;
        std::cerr << "host_fuzz: FAILED: memory leaked during the run; rerun with --leak-check-each "
                     "(and --iterations) to find the input\n";
    }
    if (options.stats) runner.print_stats();
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return run_main(argc, argv); }
