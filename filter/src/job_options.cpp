// Job options: the option text CUPS passes, the queue's PPD defaults, page ranges, and the
// print configuration they make.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "filter.hpp"
#include "option_text.hpp"
#include "sorvane/text.hpp"
#include "sorvane/zpl.hpp"

namespace sorvane_filter {

namespace {

using detail::is_digit;
using detail::is_plain_decimal;
using detail::is_size_char;

// The keys that name the label size, in the order they are consulted.
constexpr const char* label_keys[] = {"svLabel", "media", "PageSize", "media-col"};

// A decimal page number; nothing for an empty or overlong text.
std::optional<std::uint64_t> page_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (!is_digit(c)) return std::nullopt;
    std::uint64_t number = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), number);
    if (res.ec != std::errc()) return std::nullopt;
    return number;
}

}  // namespace

std::uint32_t read_copies(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return 1;
    for (char c : text)
        if (!is_digit(c)) return 1;
    std::uint32_t copies = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), copies);
    if (res.ec != std::errc()) return 1;
    return copies >= 2 ? copies : 1;
}

std::map<std::string, std::string> parse_job_options(std::string_view text) {
    std::map<std::string, std::string> options;
    std::size_t i = 0;
    const auto space_at = [&](std::size_t pos) -> std::size_t {
        char32_t c = 0;
        const std::size_t len = sorvane_core::utf8_decode(text, pos, c);
        return len != 0 && sorvane_core::is_unicode_space(c) ? len : 0;
    };
    while (i < text.size()) {
        if (const std::size_t len = space_at(i)) {
            i += len;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && space_at(end) == 0) ++end;
        // CUPS writes a collection value (media-col) in braces with white space between its
        // members: the piece runs on to the brace that closes the first one.
        if (const auto eq = text.find('=', i); eq < end && eq + 1 < end && text[eq + 1] == '{') {
            int depth = 0;
            for (end = eq + 1; end < text.size(); ++end) {
                if (text[end] == '{') ++depth;
                else if (text[end] == '}' && --depth == 0) break;
            }
            while (end < text.size() && space_at(end) == 0) ++end;
        }
        const std::string_view piece = text.substr(i, end - i);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            options[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
        }
        i = end;
    }
    return options;
}

std::optional<std::uint8_t> read_option_number(std::string_view value) {
    std::string kept;
    for (char c : value)
        if (is_size_char(c)) kept += c;
    if (!is_plain_decimal(kept)) return std::nullopt;
    const double number = std::strtod(kept.c_str(), nullptr);
    return static_cast<std::uint8_t>(std::clamp(std::floor(number), 0.0, 255.0));
}

std::optional<std::vector<PageRange>> read_page_ranges(std::string_view text) {
    std::string compact;
    for (char c : sorvane_core::trim_unicode(text))
        if (c != ' ') compact += c;
    if (compact.empty()) return std::nullopt;
    std::vector<PageRange> ranges;
    std::string_view rest = compact;
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view section = rest.substr(0, comma);
        PageRange range;
        if (const auto dash = section.find('-'); dash == std::string_view::npos) {
            const auto page = page_number(section);
            if (!page) return std::nullopt;
            range = {*page, *page};
        } else {
            // An open end runs to the document's edge: "3-" to the last page, "-4" from the first.
            const std::string_view start = section.substr(0, dash);
            const std::string_view end = section.substr(dash + 1);
            if (start.empty() && end.empty()) return std::nullopt;
            const auto first = start.empty() ? std::optional<std::uint64_t>(1) : page_number(start);
            const auto last = end.empty() ? std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())
                                          : page_number(end);
            if (!first || !last || *first > *last) return std::nullopt;
            range = {*first, *last};
        }
        ranges.push_back(range);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return ranges;
}

bool selects_page(const std::vector<PageRange>& ranges, std::uint64_t page) {
    return std::ranges::any_of(ranges, [&](const PageRange& r) { return page >= r.first && page <= r.last; });
}

std::map<std::string, std::string> read_ppd_defaults(std::string_view ppd) {
    std::set<std::string, std::less<>> declared;
    std::map<std::string, std::string> defaults;
    while (!ppd.empty()) {
        const auto eol = ppd.find('\n');
        std::string_view line = ppd.substr(0, eol);
        ppd.remove_prefix(eol == std::string_view::npos ? ppd.size() : eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        for (std::string_view open : {"*OpenUI *", "*JCLOpenUI *"}) {
            if (line.starts_with(open)) {
                const std::string_view rest = line.substr(open.size());
                declared.emplace(rest.substr(0, rest.find_first_of("/:")));
            }
        }
        if (line.starts_with("*Default")) {
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view key = line.substr(8, colon - 8);
            const std::string_view value = sorvane_core::trim_unicode(line.substr(colon + 1));
            if (!key.empty() && !value.empty()) defaults.try_emplace(std::string(key), value);
        }
    }
    std::erase_if(defaults, [&](const auto& entry) { return !declared.contains(entry.first); });
    return defaults;
}

std::map<std::string, std::string> with_queue_defaults(std::map<std::string, std::string> job,
                                                       const std::map<std::string, std::string>& queue) {
    const auto is_label_key = [](std::string_view key) {
        return std::ranges::find(label_keys, key) != std::end(label_keys);
    };
    const bool job_names_label = std::ranges::any_of(label_keys, [&](const char* key) { return job.contains(key); });
    for (const auto& [key, value] : queue) {
        if (is_label_key(key)) continue;
        // A custom text value ("Set Default Options" with svThresh 150) is written "Custom.150".
        const std::string_view text = value;
        job.try_emplace(key, text.starts_with("Custom.") ? text.substr(7) : text);
    }
    if (!job_names_label) {
        // The queue declares its size twice (svLabel 4x6 and PageSize Label4x6 as made), and
        // "Set Default Options" changes one of them: the one naming another size is the choice.
        for (const char* key : label_keys) {
            if (const auto it = queue.find(key); it != queue.end() && read_label(it->second) != "4x6") {
                job.emplace(key, it->second);
                break;
            }
        }
    }
    return job;
}

std::uint32_t read_dpi(const std::map<std::string, std::string>& options) {
    // Without a readable svPrinterDpi the queue's Resolution is consulted, and every
    // reading of it means 203: the PPD offers no other resolution.
    const auto it = options.find("svPrinterDpi");
    if (it == options.end()) return 203;
    std::string digits;
    for (char c : it->second)
        if (is_digit(c)) digits += c;
    std::uint32_t dpi = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), dpi);
    if (digits.empty() || res.ec != std::errc()) return 203;
    return sorvane_zpl::printer_dpi(dpi);
}

sorvane_job::PrintConfig config_from_options(const std::map<std::string, std::string>& options) {
    sorvane_job::PrintConfig config;
    for (const char* key : label_keys) {
        if (const auto it = options.find(key); it != options.end()) {
            config.label = read_label(it->second);
            break;
        }
    }
    config.dpi = read_dpi(options);
    const auto number = [&](const char* key) -> std::optional<std::uint8_t> {
        const auto it = options.find(key);
        return it == options.end() ? std::nullopt : read_option_number(it->second);
    };
    if (const auto v = number("svThresh")) config.threshold = *v;
    if (const auto v = number("svTemp")) config.darkness = sorvane_zpl::printer_darkness(*v);
    if (const auto v = number("svSpeed")) config.speed = *v == 0 ? 1 : std::min<std::uint8_t>(*v, 14);
    const auto lowered = [&](const char* key, std::string& field) {
        if (const auto it = options.find(key); it != options.end()) field = sorvane_core::ascii_lower(it->second);
    };
    lowered("svCompression", config.compression);
    lowered("svDither", config.dither);
    lowered("svMedia", config.media_sense);
    // Like svPrinterDpi, svFit is not in the queue's PPD: only a job that carries it (lp -o
    // svFit=actual) prints anything but "contain".
    config.fit = "contain";
    lowered("svFit", config.fit);
    config.rotate = "auto";
    config.crop_content = false;
    return config;
}

}  // namespace sorvane_filter
