// Reading a ZPL printer's answers to ~HQES and ~HS, in the forms of Zebra's "ZPL II
// Programming Guide":
//
// ~HQES: <STX><CR><LF> "PRINTER STATUS" <CR><LF>, then an ERRORS and a WARNINGS line, each a
//   flag and two groups of eight hexadecimal digits (group 2, group 1), then <ETX><CR><LF>.
//   Error bits of group 1: 1 media out, 2 ribbon out, 4 head open, 8 cutter fault, 10 head
//   over temperature, 10000 paused (newer firmware). Warning bit 8: paper near end.
// ~HS: three strings <STX> ... <ETX><CR><LF>; the first has twelve fields (the second paper
//   out, the third pause, the eleventh under temperature, the twelfth over temperature), the
//   second eleven (the third head up, the fourth ribbon out), the third two.
//
// A paused printer shows no error in ~HQES on most firmware, which is why both are asked.

#include "sorvane/printer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "sorvane/text.hpp"

namespace sorvane_printer {
namespace {


struct ConditionInfo {
    PrinterCondition condition;
    std::string_view code;
    bool error;
    std::string_view en;
    std::string_view zh;
    std::string_view remedy_en;
    std::string_view remedy_zh;
};

constexpr std::string_view when_ready_en = "they print once the printer is ready";
constexpr std::string_view when_ready_zh = "打印机就绪后即会打印";

constexpr std::array<ConditionInfo, 8> conditions_table{{
    {PrinterCondition::MediaEmpty, "media-empty", true, "paper out", "缺纸", "they print once labels are loaded",
     "装入标签后即会打印"},
    {PrinterCondition::RibbonEmpty, "marker-supply-empty", true, "ribbon out", "碳带用完",
     "they print once the ribbon is replaced", "更换碳带后即会打印"},
    {PrinterCondition::HeadOpen, "cover-open", true, "head open", "打印头打开", "they print once the print head is closed",
     "合上打印头后即会打印"},
    {PrinterCondition::Paused, "paused", true, "paused", "已暂停", "they print once the printer is resumed",
     "恢复打印后即会打印"},
    {PrinterCondition::CutterFault, "cutter-error", true, "cutter fault", "切刀故障", when_ready_en, when_ready_zh},
    {PrinterCondition::HeadTooHot, "printhead-too-hot", true, "print head too hot", "打印头过热", when_ready_en,
     when_ready_zh},
    {PrinterCondition::HeadTooCold, "printhead-too-cold", true, "print head too cold", "打印头温度过低", when_ready_en,
     when_ready_zh},
    {PrinterCondition::MediaLow, "media-low", false, "labels running low", "标签即将用完", "", ""},
}};

constexpr bool table_in_enum_order() {
    if (std::size(all_printer_conditions) != conditions_table.size()) return false;
    for (std::size_t i = 0; i < conditions_table.size(); ++i) {
        if (conditions_table[i].condition != all_printer_conditions[i] ||
            static_cast<std::size_t>(all_printer_conditions[i]) != i) {
            return false;
        }
    }
    return true;
}
static_assert(table_in_enum_order(), "one row per condition, in the enum's order");

const ConditionInfo& info(PrinterCondition condition) {
    return conditions_table[static_cast<std::size_t>(condition)];
}

// The <STX> ... <ETX> frames held whole in `bytes`, without their markers.
std::vector<std::string_view> frames(std::string_view bytes) {
    std::vector<std::string_view> out;
    for (auto start = bytes.find('\x02'); start != std::string_view::npos; start = bytes.find('\x02', start)) {
        const auto end = bytes.find('\x03', start + 1);
        if (end == std::string_view::npos) break;
        out.push_back(bytes.substr(start + 1, end - start - 1));
        start = end + 1;
    }
    return out;
}

std::vector<std::string_view> split_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto comma = text.find(',');
        fields.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) return fields;
        text.remove_prefix(comma + 1);
    }
}

bool all_digits(const std::vector<std::string_view>& fields) {
    return std::ranges::all_of(fields, [](std::string_view f) {
        return !f.empty() && std::ranges::all_of(f, [](char c) { return c >= '0' && c <= '9'; });
    });
}

// Group 1 of an "ERRORS:" or "WARNINGS:" line of a ~HQES frame.
std::optional<std::uint32_t> flag_group(std::string_view frame, std::string_view label) {
    const auto at = frame.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = frame.substr(at + label.size());
    rest = rest.substr(0, rest.find_first_of("\r\n"));
    std::array<std::string_view, 3> words{};
    std::size_t count = 0;
    for (rest = sorvane_core::trim_unicode(rest); !rest.empty() && count < words.size(); rest = sorvane_core::trim_unicode(rest)) {
        const auto space = rest.find(' ');
        words[count++] = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space);
    }
    if (count != 3 || !rest.empty() || words[1].size() != 8 || words[2].size() != 8) return std::nullopt;
    std::uint32_t group1 = 0;
    const auto [end, ec] = std::from_chars(words[2].data(), words[2].data() + 8, group1, 16);
    if (ec != std::errc{} || end != words[2].data() + 8) return std::nullopt;
    return group1;
}

struct Replies {
    bool error_status = false;   // ~HQES read
    int host_status_strings = 0; // of ~HS's three
    std::vector<PrinterCondition> found;
};

Replies read_replies(std::string_view bytes) {
    Replies replies;
    const auto add = [&](PrinterCondition c) { replies.found.push_back(c); };
    for (const auto frame : frames(bytes)) {
        if (frame.find("PRINTER STATUS") != std::string_view::npos) {
            const auto errors = flag_group(frame, "ERRORS:");
            const auto warnings = flag_group(frame, "WARNINGS:");
            if (!errors || !warnings) continue;
            replies.error_status = true;
            if (*errors & 0x1) add(PrinterCondition::MediaEmpty);
            if (*errors & 0x2) add(PrinterCondition::RibbonEmpty);
            if (*errors & 0x4) add(PrinterCondition::HeadOpen);
            if (*errors & 0x8) add(PrinterCondition::CutterFault);
            if (*errors & 0x10) add(PrinterCondition::HeadTooHot);
            if (*errors & 0x10000) add(PrinterCondition::Paused);
            if (*warnings & 0x8) add(PrinterCondition::MediaLow);
            continue;
        }
        const auto fields = split_fields(sorvane_core::trim_unicode(frame));
        if (!all_digits(fields)) continue;
        const auto set = [&](std::size_t i) { return fields[i] == "1"; };
        if (fields.size() == 12) {
            ++replies.host_status_strings;
            if (set(1)) add(PrinterCondition::MediaEmpty);
            if (set(2)) add(PrinterCondition::Paused);
            if (set(10)) add(PrinterCondition::HeadTooCold);
            if (set(11)) add(PrinterCondition::HeadTooHot);
        } else if (fields.size() == 11) {
            ++replies.host_status_strings;
            if (set(2)) add(PrinterCondition::HeadOpen);
            if (set(3)) add(PrinterCondition::RibbonEmpty);
        } else if (fields.size() == 2) {
            ++replies.host_status_strings;
        }
    }
    return replies;
}

std::string joined(const std::vector<PrinterCondition>& conditions, std::string_view separator,
                   std::string_view (*text)(PrinterCondition)) {
    std::string out;
    for (const auto c : conditions) {
        if (!out.empty()) out += separator;
        out += text(c);
    }
    return out;
}
}  // namespace


std::string_view condition_code(PrinterCondition condition) { return info(condition).code; }
bool is_error(PrinterCondition condition) { return info(condition).error; }
std::string_view condition_text_en(PrinterCondition condition) { return info(condition).en; }
std::string_view condition_text_zh(PrinterCondition condition) { return info(condition).zh; }

bool PrinterReport::has_error() const { return std::ranges::any_of(conditions, is_error); }
std::string PrinterReport::text_en() const { return joined(conditions, "; ", condition_text_en); }
std::string PrinterReport::text_zh() const { return joined(conditions, "；", condition_text_zh); }

std::string PrinterReport::remedy_en() const {
    const auto first = std::ranges::find_if(conditions, is_error);
    return first == conditions.end() ? std::string() : std::string(info(*first).remedy_en);
}

std::string PrinterReport::remedy_zh() const {
    const auto first = std::ranges::find_if(conditions, is_error);
    return first == conditions.end() ? std::string() : std::string(info(*first).remedy_zh);
}

PrinterReport parse_printer_report(std::string_view bytes) {
    const auto replies = read_replies(bytes);
    PrinterReport report;
    report.answered = replies.error_status || replies.host_status_strings > 0;
    // Both replies may name the same condition; each is listed once, errors before warnings.
    for (const auto& row : conditions_table) {
        if (std::ranges::find(replies.found, row.condition) != replies.found.end()) {
            report.conditions.push_back(row.condition);
        }
    }
    return report;
}

bool printer_report_complete(std::string_view bytes) {
    const auto replies = read_replies(bytes);
    return replies.error_status && replies.host_status_strings >= 3;
}

bool printer_error_status_read(std::string_view bytes) { return read_replies(bytes).error_status; }

}  // namespace sorvane_printer
