#pragma once
// sorvane-virtual-printer: a network label printer on a TCP port that draws what it is sent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "sorvane/vprinter.hpp"

namespace sorvane_virtual_printer {

struct PrinterOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 9100;
    std::filesystem::path out = ".";
    sorvane_vprinter::PrinterState state = sorvane_vprinter::PrinterState::Ready;
    std::uint32_t dpi = 203;
    bool help = false;
};

extern const char* const help_text;

// The command line (without the program name); the error is the line to show.
[[nodiscard]] std::expected<PrinterOptions, std::string> parse_arguments(const std::vector<std::string>& args);

// Listens, prints "Listening on ADDR:PORT" (the bound port) as its first line on `out_fd`, and
// serves connections until SIGTERM or SIGINT; label lines go to `out_fd`, error lines to
// `err_fd`. Fails only when it cannot listen.
[[nodiscard]] std::expected<void, std::string> serve(const PrinterOptions& options, int out_fd, int err_fd);

}  // namespace sorvane_virtual_printer
