#pragma once
// Talking to a label printer: its own word on its state, and the way to its raw port.
//
// The report is what a ZPL printer answers to ~HQES (errors and warnings) and ~HS (host
// status, the only one of the two that shows a pause). The queue's status text cannot know
// that the paper ran out; only the printer can. It is read from any byte channel: a socket to
// the printer's raw port, the back-channel CUPS hands a filter, a device of the printer
// application's.
//
// A printer that does not answer, answers late or answers something else gives "no report":
// never an error and never a wait past the deadline. Callers then know as much as before.
// Name lookup, connection and the exchange all keep the caller's deadline, and nothing here
// throws.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvane/files.hpp"

namespace sorvane_printer {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The report

enum class PrinterCondition {
    // Errors: the printer does not print until someone acts.
    MediaEmpty,
    RibbonEmpty,
    HeadOpen,
    Paused,
    CutterFault,
    HeadTooHot,
    HeadTooCold,
    // Warnings: it still prints.
    MediaLow,
};

inline constexpr PrinterCondition all_printer_conditions[] = {
    PrinterCondition::MediaEmpty,  PrinterCondition::RibbonEmpty, PrinterCondition::HeadOpen,
    PrinterCondition::Paused,      PrinterCondition::CutterFault, PrinterCondition::HeadTooHot,
    PrinterCondition::HeadTooCold, PrinterCondition::MediaLow,
};

// The stable code of a condition, IPP's printer-state-reasons keyword where IPP has one
// ("media-empty", "marker-supply-empty", "cover-open", "paused", "cutter-error",
// "printhead-too-hot", "printhead-too-cold", "media-low").
std::string_view condition_code(PrinterCondition condition);
bool is_error(PrinterCondition condition);
// A few words for a person, lower case, to follow "The printer reports: ".
std::string_view condition_text_en(PrinterCondition condition);
std::string_view condition_text_zh(PrinterCondition condition);

struct PrinterReport {
    bool answered = false;                     // a reply that reads as ~HQES or ~HS came back
    std::vector<PrinterCondition> conditions;  // errors first, each once, in enum order

    bool has_error() const;
    // "paper out; head open" (English) / "缺纸；打印头打开" (Chinese); empty with no condition.
    std::string text_en() const;
    std::string text_zh() const;
    // What a job sent now waits for, after the first error: "they print once labels are
    // loaded" / "装入标签后即会打印"; empty when the printer reports no error.
    std::string remedy_en() const;
    std::string remedy_zh() const;
    friend bool operator==(const PrinterReport&, const PrinterReport&) = default;
};

// What is sent: both queries in one exchange; a printer answers them in this order.
inline constexpr std::string_view printer_report_request = "~HQES\r\n~HS\r\n";

// The whole exchange, connection included, ends within this; a printer on a working network
// answers in a few milliseconds.
inline constexpr std::chrono::milliseconds printer_report_deadline{1500};

// Reads whatever part of the two replies `bytes` holds (framed <STX> ... <ETX>). Unanswered
// when neither reply can be read; a reply cut short counts only for the fields it holds whole.
PrinterReport parse_printer_report(std::string_view bytes);

// True once `bytes` holds both replies whole: reading can stop.
bool printer_report_complete(std::string_view bytes);
// True once `bytes` holds the ~HQES reply whole: a printer silent on ~HS is then given only a
// short grace before reading stops.
bool printer_error_status_read(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Reading the replies

// Where a printer's replies come from. One read waits at most until its deadline.
class ByteSource {
public:
    enum class Status {
        Got,      // `size` bytes were read
        Nothing,  // nothing came by the deadline (or the wait was interrupted): try again
        Ended,    // the channel is closed or failed: nothing more will come
    };
    struct Read {
        Status status = Status::Nothing;
        std::size_t size = 0;
    };
    virtual ~ByteSource() = default;
    // Reads up to `capacity` bytes into `buffer`, waiting for them until `deadline`; a deadline
    // already passed takes only what has arrived.
    virtual Read read_within(char* buffer, std::size_t capacity, Clock::time_point deadline) = 0;
};

// A descriptor read with poll(2) and read(2); the descriptor stays the caller's.
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    Read read_within(char* buffer, std::size_t capacity, Clock::time_point deadline) override;

private:
    int fd_;
};

// Gathers the two replies as they arrive from a source. Reading stops once both replies are
// whole, a short grace after a whole ~HQES reply (some printers stay silent on ~HS while the
// paper is out), at the caller's deadline, or for good when the channel ends: closed, failed,
// or sending far more than any printer answers.
class PrinterReplyReader {
public:
    explicit PrinterReplyReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}
    // Reads descriptor `fd`, which stays the caller's.
    explicit PrinterReplyReader(int fd) : source_(std::make_unique<FdSource>(fd)) {}

    // Forgets what was read, before the queries are sent again.
    void clear() { bytes_.clear(); }
    // Takes in whatever has arrived, without waiting.
    void read_available();
    // Waits for the rest of the replies until `until` (or the grace after ~HQES, if sooner).
    void read_until(Clock::time_point until);

    bool complete() const { return printer_report_complete(bytes_); }
    bool ended() const { return ended_; }
    // The channel sent more than both replies could hold; what came before the excess is kept.
    bool flooded() const { return flooded_; }
    PrinterReport report() const { return parse_printer_report(bytes_); }

private:
    ByteSource::Status read_some(Clock::time_point until);

    std::unique_ptr<ByteSource> source_;
    std::string bytes_;
    bool ended_ = false;
    bool flooded_ = false;
};

// ---------------------------------------------------------------------------------------------
// The way to the printer's raw port

// "host:port" of a socket:// device URI (the scheme in any case), the printer's own raw port
// where it answers status queries: port 9100 when the URI names none; a path, query or
// fragment is no part of it; an IPv6 host keeps its brackets. Nothing for any other scheme,
// an empty host or an empty port (an IPP or LPD server would take the queries for a job).
[[nodiscard]] std::optional<std::string> status_target(std::string_view device_uri);

// Splits "host:port" and "[v6-host]:port" into host and port (brackets dropped); the port is
// a decimal number up to 65535. The error is a short reason: "invalid socket address",
// "invalid port value".
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> split_target(std::string_view target);

// One resolved socket address, ready for connect().
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// At most this many name lookups run at once; a lookup the deadline gave up on counts until
// the system resolver lets go of it.
inline constexpr int max_pending_lookups = 32;

// The first address of `target` ("host:port", "[v6]:port"), by `deadline`. A numeric address
// is read at once; a name is looked up on a thread of its own, left to finish alone when the
// deadline passes first. The error is a reason in the system's words: split_target's,
// getaddrinfo's ("Name or service not known"), "Name lookup timed out", or "Too many name
// lookups under way" (beyond max_pending_lookups, refused at once).
[[nodiscard]] std::expected<SocketAddress, std::string> resolve_within(std::string_view target,
                                                                     Clock::time_point deadline);

// A non-blocking TCP connection to `address`, made by `deadline`; the error is the system's
// text ("Connection refused"; "Connection timed out" when the deadline passes first).
[[nodiscard]] std::expected<sorvane_core::UniqueFd, std::string> connect_within(const SocketAddress& address,
                                                                               Clock::time_point deadline);

// Sends printer_report_request on the connected socket `fd` and reads the replies until they
// are whole, the printer hangs up or `deadline` passes. A flood is no report.
[[nodiscard]] PrinterReport ask_printer(int fd, Clock::time_point deadline);

// Resolves `target`, connects and asks, the whole exchange within `deadline` from the call.
// The error says why no connection was made (resolve_within's or connect_within's reason); a
// printer reached that does not answer is an unanswered report.
[[nodiscard]] std::expected<PrinterReport, std::string> reach_printer(
    std::string_view target, std::chrono::milliseconds deadline = printer_report_deadline);

// reach_printer's report, no report when the printer could not be reached.
[[nodiscard]] PrinterReport query_printer_report(std::string_view target,
                                   std::chrono::milliseconds deadline = printer_report_deadline);

}  // namespace sorvane_printer
