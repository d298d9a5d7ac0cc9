#pragma once
// The virtual label printer's reading of ZPL: a raw job stream cut into label documents and
// host queries, each label drawn as the printer would print its graphic fields, a 1-bit PNG
// of the result, and the printer's answers to ~HS and ~HQES. Nothing here prints, logs or
// touches a socket; the program sorvane-virtual-printer does.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorvane_vprinter {

// A label canvas is bounded as the converter's labels are: at most this many dots a side and
// in all (sorvane_zpl::max_label_dots_per_axis, max_label_dots_total).
inline constexpr std::uint32_t max_dots_per_axis = 32000;
inline constexpr std::uint64_t max_dots_total = 100'000'000;
// One label document held at once is at most this long; plain hexadecimal of the largest
// label takes 25 MB, any compressed form far less.
inline constexpr std::size_t max_document_bytes = 64u << 20;
// ^PQ asks for up to 99,999,999 copies; a file per copy is written only up to this many.
inline constexpr std::uint32_t max_copies = 1000;

class VprinterError {
public:
    struct CrcMismatch {
        std::string stated;    // the four digits the field carries
        std::string computed;  // what its data text gives
        friend bool operator==(const CrcMismatch&, const CrcMismatch&) = default;
    };
    struct ShortData {
        std::uint64_t expected_bytes = 0;
        std::uint64_t got_bytes = 0;
        friend bool operator==(const ShortData&, const ShortData&) = default;
    };
    struct CountsDisagree {
        std::string detail;
        friend bool operator==(const CountsDisagree&, const CountsDisagree&) = default;
    };
    struct BadData {
        std::string detail;
        friend bool operator==(const BadData&, const BadData&) = default;
    };
    struct TooLarge {
        std::uint64_t width = 0;
        std::uint64_t height = 0;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    struct NoSize {
        friend bool operator==(const NoSize&, const NoSize&) = default;
    };
    struct Png {
        std::string text;
        friend bool operator==(const Png&, const Png&) = default;
    };
    using Kind = std::variant<CrcMismatch, ShortData, CountsDisagree, BadData, TooLarge, NoSize, Png>;

    VprinterError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }
    std::string message() const;
    friend bool operator==(const VprinterError&, const VprinterError&) = default;

private:
    Kind kind_;
};

template <class T>
using VprinterResult = std::expected<T, VprinterError>;

// One bit per dot, 1 = black, leftmost dot in the most significant bit, rows padded to bytes
// (the graphic field's own layout).
struct DotBitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t row_bytes = 0;
    std::vector<std::uint8_t> bits;
    bool black(std::uint32_t x, std::uint32_t y) const {
        return (bits[y * row_bytes + x / 8] >> (7 - x % 8)) & 1u;
    }
    std::uint64_t black_dots() const;
};

// What one label document prints.
struct DrawnLabel {
    DotBitmap dots;                      // ^PW x ^LL (or the graphics' extent where one is missing)
    std::vector<std::string> encodings;  // per graphic field: "z64", "b64", "rle" or "hex"
    std::uint32_t copies = 1;            // ^PQ, at least 1 (not capped)
    std::vector<std::string> not_drawn;  // commands seen but not drawn ("^A0", "^BC"), first-seen order
};

// The three characters a ZPL stream can change with ~CC/^CC, ~CT/^CT, ~CD/^CD.
struct Prefixes {
    char caret = '^';
    char tilde = '~';
    char delimiter = ',';
    friend bool operator==(const Prefixes&, const Prefixes&) = default;
};

// Draws one label document (from ^XA to ^XZ, either included or not). Fails for a graphic
// field that does not decode exactly to its byte count, a CRC that does not match, or a
// canvas beyond the bounds above.
[[nodiscard]] VprinterResult<DrawnLabel> draw_label(std::string_view document, Prefixes prefixes = {});

// The label as a 1-bit grey PNG (white 1, black 0) whose pHYs chunk gives `dpi`.
[[nodiscard]] VprinterResult<std::vector<std::uint8_t>> encode_label_png(const DotBitmap& dots, std::uint32_t dpi);

// What the printer is pretending to be.
enum class PrinterState { Ready, PaperOut, HeadOpen, Paused, RibbonOut };
// "ready", "paper-out", "head-open", "paused", "ribbon-out"; nothing for anything else.
std::optional<PrinterState> parse_printer_state(std::string_view text);

enum class HostQuery { HostStatus, ErrorStatus };  // ~HS, ~HQES
// The reply bytes a Zebra sends, for a printer in `state` whose label length is
// `label_length_dots` (~HS shows it; ~HQES does not).
std::string host_query_reply(HostQuery query, PrinterState state, std::uint32_t label_length_dots);

// Cuts a raw job stream, fed in pieces as it arrives, into events.
class JobStream {
public:
    // A label document from ^XA to ^XZ inclusive, with the prefixes in force at its ^XA.
    struct Label {
        std::string document;
        Prefixes prefixes;
        friend bool operator==(const Label&, const Label&) = default;
    };
    // A host query to answer now.
    struct Query {
        HostQuery query = HostQuery::HostStatus;
        friend bool operator==(const Query&, const Query&) = default;
    };
    // Bytes outside any label that mean nothing to a printer.
    struct Stray {
        std::size_t bytes = 0;
        friend bool operator==(const Stray&, const Stray&) = default;
    };
    // A label of `bytes` longer than max_document_bytes, skipped to its ^XZ.
    struct Oversized {
        std::size_t bytes = 0;
        friend bool operator==(const Oversized&, const Oversized&) = default;
    };
    // The stream ended `bytes` into a label.
    struct Unfinished {
        std::size_t bytes = 0;
        friend bool operator==(const Unfinished&, const Unfinished&) = default;
    };
    using Event = std::variant<Label, Query, Stray, Oversized, Unfinished>;

    // Takes the next bytes and returns every event they complete.
    std::vector<Event> feed(std::string_view bytes);
    // The stream has ended: what is left over.
    std::vector<Event> finish();

private:
    enum class Mode { BetweenLabels, InLabel, SkippingOversized };
    enum class Step { GoOn, NeedMore };

    void scan(std::vector<Event>& out, bool at_end);
    Step between_labels(std::vector<Event>& out, bool at_end);
    std::size_t act_between_labels(std::size_t at, const std::string& name, std::vector<Event>& out);
    Step in_label(std::vector<Event>& out, bool at_end);
    Step skipping_oversized(std::vector<Event>& out);
    void flush_stray(std::vector<Event>& out);

    std::string pending_;  // bytes not yet consumed
    Mode mode_ = Mode::BetweenLabels;
    Prefixes prefixes_;
    Prefixes label_prefixes_;
    std::size_t label_scan_ = 0;  // where the search for ^XZ goes on inside pending_
    std::size_t skipped_ = 0;     // of the oversized label, so far
    std::size_t stray_ = 0;
};

}  // namespace sorvane_vprinter
