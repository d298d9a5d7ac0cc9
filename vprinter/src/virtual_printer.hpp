#pragma once
// sorvane-virtual-printer: a network label printer on a TCP port that draws what it is sent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "sorvane/vprinter.hpp"

namespace sorvane_virtual_printer {

// A connection that in this time neither finishes a label nor sends 64 KiB is closed, and so is
// one that leaves a status reply unread this long: neither holds a thread for good.
inline constexpr std::chrono::seconds default_idle_timeout{60};

struct PrinterOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 9100;
    std::filesystem::path out = ".";
    sorvane_vprinter::PrinterState state = sorvane_vprinter::PrinterState::Ready;
    // When set, the state is read from this file (one word, as --state takes it) each time it
    // matters, so it can change while the printer runs; `state` holds while the file is
    // missing or says something else.
    std::filesystem::path state_file;
    std::uint32_t dpi = 203;
    std::chrono::seconds idle_timeout = default_idle_timeout;
    bool help = false;
    bool version = false;
};

extern const char* const help_text;

// The command line (without the program name); the error is the line to show.
[[nodiscard]] std::expected<PrinterOptions, std::string> parse_arguments(const std::vector<std::string>& args);

// Listens, prints "Listening on ADDR:PORT" (the bound port) as its first line on `out_fd`, and
// serves connections until SIGTERM or SIGINT; label lines go to `out_fd`, error lines to
// `err_fd`. Job numbers go on from the highest one among the label files already in the output
// folder. Fails only when it cannot listen. SIGTERM and SIGINT are held back in the calling
// thread while it serves (it reads them from a descriptor) and let through again when it returns.
[[nodiscard]] std::expected<void, std::string> serve(const PrinterOptions& options, int out_fd, int err_fd);

}  // namespace sorvane_virtual_printer
