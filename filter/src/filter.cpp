#include "filter.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "sorvane/files.hpp"
#include "sorvane/text.hpp"

namespace sorvane_filter {

namespace {

std::string error_text(int err) { return std::strerror(err); }

// The keys that name the label size, in the order they are consulted.
constexpr const char* label_keys[] = {"svLabel", "media", "PageSize", "media-col"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with at most one point and at least one digit: the only numbers a size run holds.
bool is_plain_decimal(std::string_view s) {
    std::size_t digits = 0, points = 0;
    for (char c : s) {
        if (is_digit(c)) ++digits;
        else if (c == '.') ++points;
        else return false;
    }
    return digits > 0 && points <= 1;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && sorvane_core::ascii_lower(text.substr(text.size() - ending.size())) == ending;
}

bool is_size_char(char c) { return is_digit(c) || c == '.'; }

using SizeNumbers = std::pair<std::string_view, std::string_view>;

// True when the character run starting at `at` carries on a number written before it: an
// exponent ("1e1" then "x6", "1e+1" then "x6") is no place for a size to start.
bool continues_a_number(std::string_view text, std::size_t at) {
    if (at > 0 && (text[at - 1] == '+' || text[at - 1] == '-')) --at;
    return at >= 2 && (text[at - 1] == 'e' || text[at - 1] == 'E') && is_size_char(text[at - 2]);
}

// The first "number x number" made of whole runs of digits and points, neither one glued to an
// exponent: "Label4x6" holds 4 x 6, "Label1e1x6" no size at all.
std::optional<SizeNumbers> size_in_runs(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!is_size_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_size_char(text[end])) ++end;
        const std::string_view first = text.substr(i, end - i);
        if (is_digit(first[0]) && end < text.size() && (text[end] == 'x' || text[end] == 'X') &&
            !continues_a_number(text, i)) {
            std::size_t second_end = end + 1;
            while (second_end < text.size() && is_size_char(text[second_end])) ++second_end;
            const std::string_view second = text.substr(end + 1, second_end - end - 1);
            const bool exponent_follows =
                second_end < text.size() && (text[second_end] == 'e' || text[second_end] == 'E');
            if (is_plain_decimal(first) && is_plain_decimal(second) && !exponent_follows) {
                return SizeNumbers{first, second};
            }
        }
        i = end;
    }
    return std::nullopt;
}

// A size written whole: the text split at its one "x" into two numbers of the label model's
// own grammar ("4x.5", "2e1x3"), so the filter and the window read the same text alike.
std::optional<SizeNumbers> size_in_halves(std::string_view lower) {
    const auto x = lower.find('x');
    if (x == std::string_view::npos || lower.find('x', x + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view w = lower.substr(0, x);
    const std::string_view h = lower.substr(x + 1);
    if (!sorvane_core::is_decimal_number(w) || !sorvane_core::is_decimal_number(h)) return std::nullopt;
    return SizeNumbers{w, h};
}

// A digit or point on both sides of an "x": what a size looks like, read or not.
bool looks_like_a_size(std::string_view lower) {
    for (std::size_t x = lower.find('x'); x != std::string_view::npos; x = lower.find('x', x + 1)) {
        if (x > 0 && x + 1 < lower.size() && is_size_char(lower[x - 1]) && is_size_char(lower[x + 1])) return true;
    }
    return false;
}

// How many of a unit make an inch. Endings are tested in this order, first match only, so
// "inches" is never read as "in" with "ches" left over.
struct SizeUnit {
    std::string_view ending;
    double per_inch;
};
constexpr SizeUnit size_units[] = {{"inches", 1}, {"inch", 1}, {"in", 1}, {"mm", 25.4}, {"cm", 2.54}, {"pt", 72}};
// CUPS writes custom sizes without a unit, and its "wNNNhNNN" names, in PostScript points.
constexpr double points_per_inch = 72;
// IPP's media-size dimensions.
constexpr double hundredths_of_mm_per_inch = 2540;

// Inch numbers stay as written, so "2.25x1.25" reaches the label model unchanged; others
// become the 32-bit float inches the label model reads back exactly.
std::string size_text(SizeNumbers size, double per_inch) {
    if (per_inch == 1) return std::string(size.first) + "x" + std::string(size.second);
    const auto inches = [&](std::string_view number) {
        const double value = std::strtod(std::string(number).c_str(), nullptr);
        return sorvane_core::trim_float(static_cast<float>(value / per_inch));
    };
    return inches(size.first) + "x" + inches(size.second);
}

// CUPS' own page-size names: "w162h90" (points).
std::optional<SizeNumbers> points_name(std::string_view text) {
    if (text.size() < 4 || (text[0] != 'w' && text[0] != 'W')) return std::nullopt;
    const auto h = text.find_first_of("hH", 1);
    if (h == std::string_view::npos) return std::nullopt;
    const SizeNumbers size{text.substr(1, h - 1), text.substr(h + 1)};
    if (!is_plain_decimal(size.first) || !is_plain_decimal(size.second)) return std::nullopt;
    return size;
}

// PWG self-describing names, "class_name_WxHunit": the size is the third part, in "in" or "mm".
std::optional<std::string> pwg_name_size(std::string_view text) {
    const auto first = text.find('_');
    const auto second = first == std::string_view::npos ? first : text.find('_', first + 1);
    if (first == 0 || second == std::string_view::npos || text.find('_', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view dims = text.substr(second + 1);
    double per_inch = 0;
    if (ends_with_ignoring_case(dims, "in")) per_inch = 1;
    else if (ends_with_ignoring_case(dims, "mm")) per_inch = 25.4;
    else return std::nullopt;
    dims.remove_suffix(2);
    const auto x = dims.find_first_of("xX");
    if (x == std::string_view::npos) return std::nullopt;
    const SizeNumbers size{dims.substr(0, x), dims.substr(x + 1)};
    if (!is_plain_decimal(size.first) || !is_plain_decimal(size.second)) return std::nullopt;
    return size_text(size, per_inch);
}

// media-col as CUPS passes it: "{media-size={x-dimension=5715 y-dimension=3175} ...}".
std::optional<std::string> media_col_size(std::string_view text) {
    const auto digits_after = [&](std::string_view key) -> std::string_view {
        const auto at = text.find(key);
        if (at == std::string_view::npos) return {};
        const std::size_t start = at + key.size();
        std::size_t end = start;
        while (end < text.size() && is_digit(text[end])) ++end;
        return text.substr(start, end - start);
    };
    const SizeNumbers size{digits_after("x-dimension="), digits_after("y-dimension=")};
    if (size.first.empty() || size.second.empty()) return std::nullopt;
    // "5715.5" or "5e3" would be read as its first digits only: left as written, for the label
    // model to refuse.
    for (const std::string_view key : {"x-dimension=", "y-dimension="}) {
        const auto after = text.find(key) + key.size() + digits_after(key).size();
        if (after < text.size() && text[after] != ' ' && text[after] != '}') return std::string(text);
    }
    return size_text(size, hundredths_of_mm_per_inch);
}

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

std::expected<void, std::string> write_out(int fd, std::string_view data) {
    if (auto written = sorvane_core::write_all(fd, data); !written) return std::unexpected(error_text(written.error()));
    return {};
}

std::expected<std::string, std::string> read_input(const std::vector<std::string>& args, int in_fd) {
    constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();
    if (args.size() == 6 || args[6].empty() || args[6] == "-") {
        auto data = sorvane_core::read_all(in_fd, no_limit);
        if (!data) return std::unexpected("Could not read PDF from stdin: " + error_text(data.error()));
        return std::move(*data);
    }
    const std::string& name = args[6];
    auto data = sorvane_core::read_file(name, no_limit);
    if (!data) return std::unexpected("Could not read " + name + ": " + sorvane_core::read_error_text(data.error()));
    return std::move(*data);
}

// The queue's defaults, or none when there is no PPD or it cannot be read: a missing default
// must not stop a job that prints fine on the built-in ones.
std::map<std::string, std::string> queue_defaults(const std::optional<std::filesystem::path>& ppd) {
    constexpr std::size_t ppd_limit = 4 << 20;
    if (!ppd || ppd->empty()) return {};
    const auto text = sorvane_core::read_file(*ppd, ppd_limit);
    if (!text) return {};
    return read_ppd_defaults(*text);
}

// The pages the job asks for, or nothing for every page. No filter before this one applies
// them: a PDF job comes straight here, and text and PostScript jobs come through converters
// (texttopdf, gstopdf) that print every page.
std::optional<std::vector<PageRange>> page_ranges(const std::map<std::string, std::string>& options) {
    const auto it = options.find("page-ranges");
    if (it == options.end()) return std::nullopt;
    return read_page_ranges(it->second);
}

}  // namespace

bool wants_help(const std::vector<std::string>& args) { return args.size() == 2 && args[1] == "--help"; }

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

std::string read_label(std::string_view value) {
    std::string_view text = sorvane_core::trim_unicode(value);
    if (text.empty()) return "4x6";
    if (auto size = media_col_size(text)) return *size;
    if (auto size = points_name(text)) return size_text(*size, points_per_inch);
    if (auto size = pwg_name_size(text)) return *size;

    double per_inch = 1;
    if (text.size() >= 7 && (text.starts_with("Custom.") || text.starts_with("custom."))) {
        text.remove_prefix(7);
        per_inch = points_per_inch;
    }
    for (const auto& unit : size_units) {
        if (ends_with_ignoring_case(text, unit.ending)) {
            text.remove_suffix(unit.ending.size());
            per_inch = unit.per_inch;
            break;
        }
    }
    std::string compact;
    for (char c : text)
        if (c != ' ') compact += c;

    const std::string lower = sorvane_core::ascii_lower(compact);
    if (auto size = size_in_halves(lower)) return size_text(*size, per_inch);
    if (auto size = size_in_runs(compact)) return size_text(*size, per_inch);
    // Shaped like a size but read by neither rule ("1.2.3x4", "Label1e1x6"): handed on as
    // written, so the label model refuses it with its own message instead of a guess
    // printing some other size.
    if (looks_like_a_size(lower)) return std::string(sorvane_core::trim_unicode(value));
    return "4x6";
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

std::expected<void, std::string> run_filter(const std::vector<std::string>& args, int in_fd, int out_fd,
                                            const JobEnvironment& environment) {
    if (args.size() < 6) return std::unexpected(usage);
    const std::uint32_t copies = read_copies(args[4]);
    const auto options = with_queue_defaults(parse_job_options(args[5]), queue_defaults(environment.ppd));
    const sorvane_job::PrintConfig config = config_from_options(options);
    const auto ranges = page_ranges(options);

    auto input = read_input(args, in_fd);
    if (!input) return std::unexpected(input.error());
    if (input->size() < 4 || !input->starts_with("%PDF")) {
        return std::unexpected("Sorvane filter expects PDF input from CUPS.");
    }

    // Removed when this function returns, on every path, and on a cancel (see main).
    auto temp = sorvane_core::TempFile::create("sorvane-filter-", ".pdf");
    if (!temp) return std::unexpected(error_text(temp.error()));
    if (auto written = write_out(temp->fd(), *input); !written) return written;
    if (auto closed = temp->finish(); !closed) return std::unexpected(error_text(closed.error()));
    input->clear();
    input->shrink_to_fit();

    auto labels = sorvane_job::PdfLabelStream::open(temp->path(), {sorvane_job::PageSelection::All{}}, config);
    if (!labels) return std::unexpected(labels.error().message());
    // A batch of labels then costs about what rendering its pages does.
    labels->convert_on_second_thread();
    if (ranges) {
        labels->keep_pages([&](std::uint64_t index) { return selects_page(*ranges, index + 1); });
        // An empty job printed as success would leave the user waiting for labels that never come.
        if (labels->printed_pages() == 0) {
            return std::unexpected("Page range " + options.at("page-ranges") + " selects no page of this " +
                                   std::to_string(labels->page_count()) + "-page PDF.");
        }
    }

    // Each label leaves as soon as it is encoded, so the printer starts on the first while
    // the rest are converted. Copies 2..N repeat the whole payload after the first, so only
    // then is it kept.
    std::string payload;
    bool ends_in_line_feed = false;
    for (std::uint64_t page = 0; !labels->done(); ++page) {
        const auto document = labels->next();
        if (!document) return std::unexpected(document.error().message());
        if (page > 0) {
            if (auto w = write_out(out_fd, "\n"); !w) return w;
        }
        if (auto w = write_out(out_fd, *document); !w) return w;
        ends_in_line_feed = document->ends_with('\n');
        if (copies > 1) {
            if (page > 0) payload += '\n';
            payload += *document;
        }
    }
    // Copies must not run into each other; every label document ends in a line feed
    // already, so this guards only against a change in the encoder.
    if (!ends_in_line_feed) payload += '\n';
    for (std::uint32_t i = 0; i < copies; ++i) {
        if (i == 0 && !ends_in_line_feed) {
            if (auto w = write_out(out_fd, "\n"); !w) return w;
        }
        if (i > 0) {
            if (auto w = write_out(out_fd, payload); !w) return w;
        }
    }
    // Output goes out with write(2), unbuffered: a failed write is the flush failure.
    return {};
}

}  // namespace sorvane_filter
