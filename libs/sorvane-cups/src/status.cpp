/*
 * Decides whether a printer can be reached. check_printer resolves the requested name against the
 * queues' devices, reads the queue's own status text, and then takes one of two roads. A socket,
 * IPP or LPD device is probed directly by name lookup and connection; for other devices the words
 * of the status text decide. Both roads fill the same state and detail, but "unknown" can only
 * come from the text. An unreachable printer is a normal result, while a failed queue listing,
 * name match or status command is returned as an error.
 */
#include <algorithm>
#include <tuple>

#include "cups_internal.hpp"
#include "sorvane/cups.hpp"
#include "sorvane/files.hpp"
#include "sorvane/text.hpp"
#include "text.hpp"

namespace sorvane_cups {
namespace {

using namespace std::chrono_literals;

// Bounds the connection attempt only. The name lookup before it has its own limit in
// resolve_socket, so a whole check may take longer than this.
constexpr auto probe_timeout = 1000ms;

// Compares byte for byte, so ASCII needles must be written in lower case when the haystack has
// been lower-cased.
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
    for (const auto needle : needles) {
        if (haystack.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

// Works in one pass: text that only forms the needle once the pieces are joined stays. The needle
// must not be empty, because find would then return the same position forever.
std::string remove_all(std::string text, std::string_view needle) {
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
        out.append(text, from, at - from);
        from = at + needle.size();
    }
    out.append(text, from);
    return out;
}

}  // namespace

namespace detail {

std::optional<std::string> network_probe_target(std::string_view device) {
    const std::string lowered = sorvane_core::ascii_lower(device);
    bool network = false;
    for (const std::string_view scheme : {"socket://", "ipp://", "ipps://", "lpd://"}) {
        if (lowered.starts_with(scheme)) network = true;
    }
    if (!network) return std::nullopt;
    // One of the schemes has matched by now, so the separator exists and the offset cannot start
    // from npos.
    std::string_view rest = device.substr(device.find("://") + 3);
    rest = rest.substr(0, rest.find("://"));
    std::string target(rest.substr(0, rest.find('/')));
    // Raw-socket printers (Zebra included) listen on 9100; IPP and LPD URIs without a port are
    // probed there too, which is what the queue most likely prints through.
    if (target.find(':') == std::string::npos) target += ":9100";
    return target;
}

NetworkProbe probe_network(std::string_view target, std::chrono::milliseconds timeout, bool ask_printer_too) {
    const auto started = std::chrono::steady_clock::now();
    auto address = resolve_socket(target);
    if (!address) return {"not_connected", address.error().message(), std::nullopt};
    auto connected = sorvane_printer::connect_within(*address, std::chrono::steady_clock::now() + timeout);
    if (!connected) {
        return {"not_connected",
                CupsError(CupsError::NetworkConnectFailed{std::string(target), connected.error()}).message(),
                std::nullopt};
    }
    NetworkProbe probe{"connected", "Reached " + std::string(target) + ".", std::nullopt};
    if (ask_printer_too) {
        // The report's deadline counts from before the name lookup, so a slow lookup or connection
        // uses it up. The max still leaves the printer at least 200 ms to answer.
        auto report = sorvane_printer::ask_printer(connected->get(), std::max(started + sorvane_printer::printer_report_deadline,
                                                             std::chrono::steady_clock::now() + 200ms));
        // A printer that does not answer leaves the check as it was without asking.
        if (report.answered) {
            // Only an error replaces the detail; the state stays "connected", since the printer
            // did answer.
            if (report.has_error()) probe.detail = "The printer reports: " + report.text_en() + ".";
            probe.report = std::move(report);
        }
    }
    return probe;
}

}  // namespace detail

// A failed lookup becomes the same NetworkConnectFailed error as a failed connection, so both read
// alike to the user.
CupsResult<SocketAddress> resolve_socket(std::string_view target) {
    auto address = sorvane_printer::resolve_within(target, std::chrono::steady_clock::now() + name_lookup_limit);
    if (!address) {
        return std::unexpected(CupsError(CupsError::NetworkConnectFailed{std::string(target), std::move(address.error())}));
    }
    return *address;
}

std::pair<std::string, std::string> status_connection_state(std::string_view status) {
    // "offline-report" is a routine CUPS state reason; alone it must not make a printer look
    // offline.
    const std::string words = remove_all(sorvane_core::ascii_lower(status), "offline-report");
    // Not-reachable words first: a text that holds both kinds counts as not connected.
    if (contains_any(words, {"unable to connect", "unable to locate", "not connected", "offline",
                             "waiting for printer to become available", "printer is unreachable",
                             "could not connect", "无法连接", "脱机", "离线"})) {
        return {"not_connected", "The printer queue reports that the printer is not currently reachable."};
    }
    if (contains_any(words, {" is idle.", "printing", "ready", "空闲", "闲置", "正在打印", "就绪",
                             "启用时间", "alerts: none", "警报：none", "警告：none"})) {
        return {"connected", "The printer queue reports that the printer is available."};
    }
    return {"unknown", "The printer status could not be confirmed quickly."};
}

CupsResult<PrinterCheck> check_printer(const CommandRunner& runner, std::string_view requested) {
    auto devices = printer_devices(runner);
    if (!devices) return std::unexpected(devices.error());
    auto resolved = resolve_printer_name(requested, *devices);
    if (!resolved) return std::unexpected(resolved.error());

    PrinterCheck check;
    check.requested = std::string(requested);
    check.resolved = *resolved;
    // Without an entry the device keeps its initial value, and the check then falls to the status
    // text unless that names a network scheme.
    if (const auto it = devices->find(*resolved); it != devices->end()) check.device = it->second;

    auto output = command_output(runner, {"-l", "-p", *resolved});
    if (!output) return std::unexpected(output.error());
    const std::string_view status = sorvane_core::trim_unicode(*output);
    // An empty status says nothing about the queue, so queue_enabled is left as it was.
    if (!status.empty()) {
        // "禁用" is how Linux CUPS' Chinese catalogue says disabled ("开始被禁用").
        const bool disabled = sorvane_core::ascii_lower(status).find("disabled") != std::string::npos ||
                              status.find("已停用") != std::string_view::npos ||
                              status.find("禁用") != std::string_view::npos;
        check.queue_enabled = !disabled;
    }

    const auto target = detail::network_probe_target(check.device);
    if (!target) {
        std::tie(check.connection_state, check.connection_detail) = status_connection_state(status);
        return check;
    }
    auto probe = detail::probe_network(*target, probe_timeout, sorvane_printer::status_target(check.device).has_value());
    check.connection_state = std::move(probe.state);
    check.connection_detail = std::move(probe.detail);
    check.printer_report = std::move(probe.report);
    return check;
}

}  // namespace sorvane_cups
