#pragma once
// The CUPS layer: it talks to the print system only through the CUPS command-line tools
// (`lpstat`, `lp`), reads their English or Chinese text, checks printers and submits raw jobs.
// Nothing is cached: every call asks CUPS afresh. No function throws or prints.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sorvane/printer.hpp"

namespace sorvane_cups {

// ---------------------------------------------------------------------------------------------
// Outside programs

// What a finished child process left behind. `exit_code` is the exit status, or the number of
// the signal that ended the process when `signalled` is true. Both streams are raw bytes.
struct ProcessResult {
    int exit_code = 0;
    bool signalled = false;
    std::string out, err;
    friend bool operator==(const ProcessResult&, const ProcessResult&) = default;
};

// Every lpstat, lp, pkexec or xdg-open goes through here, so tests can stand in for it.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Finds `program` through PATH; stdin closed; environment and locale inherited; waits for
    // the program to end, up to the runner's deadline for it. The error is the system's text
    // when the program cannot be started (for example "No such file or directory"), or
    // "PROGRAM did not answer within N seconds." when the deadline passed.
    [[nodiscard]] virtual std::expected<ProcessResult, std::string> run(
        const std::string& program, const std::vector<std::string>& args) const = 0;
};

// How long an outside program may run before it is killed with its process group. CUPS waiting
// on an unreachable server makes lpstat hang for ever, and a window or host waiting on it would
// hang with it.
struct ToolDeadlines {
    // lpstat and lpoptions: questions the local scheduler answers at once.
    std::chrono::milliseconds query = std::chrono::seconds(10);
    // lp, lpadmin, a root script, xdg-open and anything else: work that may take a while.
    std::chrono::milliseconds change = std::chrono::minutes(2);
    // pkexec: a person reads the administrator prompt and types a password.
    std::chrono::milliseconds prompt = std::chrono::minutes(10);

    // The deadline for `program`, by its file name ("/usr/bin/lpstat" is lpstat).
    [[nodiscard]] std::chrono::milliseconds for_program(std::string_view program) const;
};

// "N minutes", "N seconds" or "N milliseconds", whichever reads whole ("1 second").
[[nodiscard]] std::string duration_text(std::chrono::milliseconds duration);

// Starts real programs with posix_spawnp: argv only, never through a shell; stdin is
// /dev/null; stdout and stderr are read together until both close. Each program runs in a
// process group of its own, killed whole at its deadline.
class SystemRunner final : public CommandRunner {
public:
    SystemRunner() = default;
    explicit SystemRunner(ToolDeadlines deadlines) : deadlines_(deadlines) {}
    [[nodiscard]] std::expected<ProcessResult, std::string> run(
        const std::string& program, const std::vector<std::string>& args) const override;

private:
    ToolDeadlines deadlines_;
};

// ---------------------------------------------------------------------------------------------
// Errors. `available` is always every queue name of the device map, in map order, joined
// with ", ".

class CupsError {
public:
    struct NoPrinters {
        friend bool operator==(const NoPrinters&, const NoPrinters&) = default;
    };
    struct CommandFailed {
        std::string command, details;
        friend bool operator==(const CommandFailed&, const CommandFailed&) = default;
    };
    struct AutoSelectionFailed {
        std::string available;
        friend bool operator==(const AutoSelectionFailed&, const AutoSelectionFailed&) = default;
    };
    struct PrinterNotFound {
        std::string requested, available;
        friend bool operator==(const PrinterNotFound&, const PrinterNotFound&) = default;
    };
    struct PrintFailed {
        std::string printer, details;
        friend bool operator==(const PrintFailed&, const PrintFailed&) = default;
    };
    struct NetworkConnectFailed {
        std::string target, details;
        friend bool operator==(const NetworkConnectFailed&, const NetworkConnectFailed&) = default;
    };
    using Kind = std::variant<NoPrinters, CommandFailed, AutoSelectionFailed, PrinterNotFound,
                              PrintFailed, NetworkConnectFailed>;

    CupsError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }
    // The user-visible English text of the kind, e.g. `Could not run lpstat -v: exit status
    // Some(1)`.
    std::string message() const;
    friend bool operator==(const CupsError&, const CupsError&) = default;

private:
    Kind kind_;
};

template <class T>
using CupsResult = std::expected<T, CupsError>;

// ---------------------------------------------------------------------------------------------
// Records

// Queue name -> device URI, ordered byte-wise by name; what `lpstat -v` reports.
using DeviceMap = std::map<std::string, std::string>;

// JSON: "name", "device", "isZebraLike", in this order.
struct PrinterInfo {
    std::string name;
    std::string device;
    bool is_zebra_like = false;
    friend bool operator==(const PrinterInfo&, const PrinterInfo&) = default;
};

// JSON: "requested", "resolved", "device", "queueEnabled", "acceptingJobs", "connectionState",
// "connectionDetail", in this order, an empty optional written as null; then "printerReport"
// only when the printer answered.
struct PrinterCheck {
    std::string requested;                // as the caller gave it, not trimmed
    std::string resolved;                 // the queue that `resolve_printer_name` chose
    std::string device;                   // its device URI, or empty text
    std::optional<bool> queue_enabled;    // empty when the status text is empty
    std::optional<bool> accepting_jobs;   // always empty: the check does not determine it
    std::string connection_state;         // "connected", "not_connected" or "unknown"
    std::string connection_detail;        // a sentence for the user; what the printer reports
                                          // when it reports an error
    // What a socket:// printer answered when asked; empty for every other device, and when
    // the printer could not be reached or did not answer in time.
    std::optional<sorvane_printer::PrinterReport> printer_report;
    friend bool operator==(const PrinterCheck&, const PrinterCheck&) = default;
};

// One resolved socket address, ready for connect().
using SocketAddress = sorvane_printer::SocketAddress;

// ---------------------------------------------------------------------------------------------
// Discovery and name resolution

// Runs `lpstat` with `args` (one to three) and returns its standard output as UTF-8 (invalid
// sequences replaced by U+FFFD), not trimmed. Fails with CommandFailed when lpstat cannot be
// started or exits with a non-zero status.
[[nodiscard]] CupsResult<std::string> command_output(const CommandRunner& runner,
                                                     const std::vector<std::string>& args);

// The queues of `lpstat -v`, English or Chinese lines. Fails with the error of command_output.
[[nodiscard]] CupsResult<DeviceMap> printer_devices(const CommandRunner& runner);

// The queue's printer-make-and-model as `lpoptions -p QUEUE` lists it (for a PPD queue, the
// PPD's nickname, "Sorvane TQ418 - ZPL (0.5.1)"); nothing when lpoptions fails or lists none.
[[nodiscard]] std::optional<std::string> printer_make_and_model(const CommandRunner& runner, std::string_view queue);

// True when the queue's name or device URI suggests a Zebra printer.
[[nodiscard]] bool looks_like_zebra(std::string_view name, std::string_view device);
// True for a make and model of a label driver: this system's ("Sorvane ..."), or one naming ZPL
// or Zebra (CUPS' own "Zebra ZPL Label Printer").
[[nodiscard]] bool label_driver(const std::optional<std::string>& make_and_model);

// Every queue, Zebra-like ones (by name, device, or a label driver's make and model) first, each group by ASCII-lower-cased name (a stable sort of the
// map order). An empty list when CUPS lists no queues. Fails with the error of printer_devices.
[[nodiscard]] CupsResult<std::vector<PrinterInfo>> list_printer_queues(const CommandRunner& runner);

// Turns an exact, loosely written, empty or "Auto" name (also the alias "tq418_zpl") into one
// queue of `devices`. Fails with NoPrinters, AutoSelectionFailed or PrinterNotFound.
[[nodiscard]] CupsResult<std::string> resolve_printer_name(std::string_view requested,
                                                           const DeviceMap& devices);

// ---------------------------------------------------------------------------------------------
// Status

// Resolves `requested`, reads `lpstat -l -p QUEUE`, and for socket, ipp, ipps and lpd devices
// opens (and at once closes) a TCP connection with a 1-second time-out; other devices are judged
// by the status text. Fails with the errors of printer_devices, resolve_printer_name and
// command_output; network failures are no error but "not_connected".
[[nodiscard]] CupsResult<PrinterCheck> check_printer(const CommandRunner& runner,
                                                     std::string_view requested);

// (connection state, detail) read from the words of a queue's status text, English or Chinese.
[[nodiscard]] std::pair<std::string, std::string> status_connection_state(std::string_view status);

// The first address the system resolver gives for "host:port" (a bracketed IPv6 host such as
// "[::1]:9100" included), within name_lookup_limit. Fails with NetworkConnectFailed naming
// `target`.
[[nodiscard]] CupsResult<SocketAddress> resolve_socket(std::string_view target);
// A name the system resolver has not found by then counts as not found: a name server that
// does not answer must not hold a check for the half minute the resolver would wait.
inline constexpr std::chrono::seconds name_lookup_limit{5};

// ---------------------------------------------------------------------------------------------
// Submission

// Resolves `printer` like resolve_printer_name, writes `payload` (bytes, unchanged) to a new
// private temporary file and runs `lp -d QUEUE -n COPIES -o raw FILE`; copies 0 counts as 1.
// The file is removed before returning, whatever the outcome. Fails with the errors of
// printer_devices and resolve_printer_name (no file made, no lp run), else PrintFailed.
// What a submission learnt besides the job going out.
struct Submitted {
    // A socket:// printer is asked for its report before the job goes (within
    // printer_report_deadline); empty when it did not answer or is no such printer. A fault
    // does not hold the job back: a networked printer keeps it and prints it once cleared.
    std::optional<sorvane_printer::PrinterReport> printer_report;
    friend bool operator==(const Submitted&, const Submitted&) = default;
};

[[nodiscard]] CupsResult<Submitted> print_raw_payload(const CommandRunner& runner,
                                                 std::string_view payload,
                                                 std::string_view printer, std::uint32_t copies);

}  // namespace sorvane_cups
