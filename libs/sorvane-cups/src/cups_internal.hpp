#pragma once
// Pieces of the CUPS layer that its tests reach directly.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sorvane/cups.hpp"
#include "sorvane/files.hpp"

namespace sorvane_cups::detail {

// The device map of `lpstat -v` output (already decoded text).
DeviceMap parse_device_lines(std::string_view output);

// "Some(CODE)" for a process that exited, "None" for one that a signal ended.
std::string exit_status_text(const ProcessResult& result);

// "host:port" that the network probe connects to for a socket, ipp, ipps or lpd device URI
// (port 9100 when the URI names none); nullopt for every other device.
std::optional<std::string> network_probe_target(std::string_view device);

struct NetworkProbe {
    std::string state;   // "connected" or "not_connected"
    std::string detail;
    std::optional<sorvane_printer::PrinterReport> report;  // when asked for and the printer answered
};

// The network probe for `target` ("host:port"): a connection within `timeout`; with
// `ask_printer_too`, the printer's report read on that connection, the whole exchange within
// printer_report_deadline.
NetworkProbe probe_network(std::string_view target, std::chrono::milliseconds timeout, bool ask_printer_too);

// The system's text for an errno value, e.g. "Connection refused".
std::string system_error_text(int error_number);

}  // namespace sorvane_cups::detail
