#pragma once
// The printer's own word on its state: what a ZPL printer answers on its raw port to ~HQES
// (errors and warnings) and ~HS (host status, the only one of the two that shows a pause).
// The queue's status text cannot know that the paper ran out; only the printer can.
//
// A printer that does not answer, answers late or answers something else gives "no report":
// never an error and never a wait past the deadline. Callers then know as much as before.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane_cups {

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

// Gathers the two replies as they arrive on a descriptor: a socket to the printer's raw port,
// or the back-channel CUPS hands a filter. Reading stops once both replies are whole, a short
// grace after a whole ~HQES reply (some printers stay silent on ~HS while the paper is out),
// at the caller's deadline, or for good when the channel ends: closed, failed, or sending far
// more than any printer answers.
class PrinterReplyReader {
public:
    using Clock = std::chrono::steady_clock;

    explicit PrinterReplyReader(int fd) : fd_(fd) {}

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
    enum class Read { Got, Nothing, Ended };
    Read read_some(int timeout_ms);

    int fd_;
    std::string bytes_;
    bool ended_ = false;
    bool flooded_ = false;
};

// Connects to `target` ("host:port", "[v6]:port"), sends printer_report_request and reads the
// replies until both are whole, the printer hangs up or `deadline` (measured from the call,
// name resolution included) passes.
PrinterReport query_printer_report(std::string_view target,
                                   std::chrono::milliseconds deadline = printer_report_deadline);

}  // namespace sorvane_cups
