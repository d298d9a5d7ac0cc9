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

// "host:port" of a socket:// device, the printer's own raw port where it answers status
// queries; nullopt for every other device (an IPP or LPD server would take the queries for a
// print job).
std::optional<std::string> raw_socket_target(std::string_view device);

// Splits "host:port" and "[v6-host]:port" into host and port; the error is a short reason.
std::expected<std::pair<std::string, std::string>, std::string> split_target(std::string_view target);

// A TCP connection to `address`, non-blocking, made within `timeout`; the error is the
// system's text ("Connection timed out" when `timeout` passes first).
std::expected<sorvane_core::UniqueFd, std::string> connect_socket(const SocketAddress& address,
                                                                 std::chrono::milliseconds timeout);

// Opens a TCP connection to `address` and closes it at once; the error is the system's text
// ("Connection timed out" when `timeout` passes first).
std::expected<void, std::string> connect_with_timeout(const SocketAddress& address,
                                                      std::chrono::milliseconds timeout);

// Sends the status queries on the connected socket `fd` and reads the replies until they
// are whole, the printer hangs up or `deadline` passes.
PrinterReport ask_printer(int fd, std::chrono::steady_clock::time_point deadline);

struct NetworkProbe {
    std::string state;   // "connected" or "not_connected"
    std::string detail;
    std::optional<PrinterReport> report;  // when asked for and the printer answered
};

// The network probe for `target` ("host:port"): a connection within `timeout`; with
// `ask_printer_too`, the printer's report read on that connection, the whole exchange within
// printer_report_deadline.
NetworkProbe probe_network(std::string_view target, std::chrono::milliseconds timeout, bool ask_printer_too);

// The system's text for an errno value, e.g. "Connection refused".
std::string system_error_text(int error_number);

}  // namespace sorvane_cups::detail
