#include "filter.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "sorvane/files.hpp"
#include "sorvane/text.hpp"

namespace sorvane_filter {

namespace {

std::string error_text(int err) { return std::strerror(err); }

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

// The first "number x number" made of whole runs of digits and points.
std::optional<std::string> size_in_runs(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!is_size_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_size_char(text[end])) ++end;
        const std::string_view first = text.substr(i, end - i);
        if (is_digit(first[0]) && end < text.size() && (text[end] == 'x' || text[end] == 'X')) {
            std::size_t second_end = end + 1;
            while (second_end < text.size() && is_size_char(text[second_end])) ++second_end;
            const std::string_view second = text.substr(end + 1, second_end - end - 1);
            if (is_plain_decimal(first) && is_plain_decimal(second)) return std::string(first) + "x" + std::string(second);
        }
        i = end;
    }
    return std::nullopt;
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
    if (text.size() >= 7 && (text.starts_with("Custom.") || text.starts_with("custom."))) text.remove_prefix(7);
    for (std::string_view unit : {"inches", "inch", "in", "mm"}) {
        if (ends_with_ignoring_case(text, unit)) {
            text.remove_suffix(unit.size());
            break;
        }
    }
    std::string compact;
    for (char c : text)
        if (c != ' ') compact += c;

    if (auto size = size_in_runs(compact)) return *size;

    const std::string lower = sorvane_core::ascii_lower(compact);
    const auto x = lower.find('x');
    if (x != std::string::npos && lower.find('x', x + 1) == std::string::npos) {
        const std::string_view w = std::string_view(lower).substr(0, x);
        const std::string_view h = std::string_view(lower).substr(x + 1);
        if (sorvane_core::is_decimal_number(w) && sorvane_core::is_decimal_number(h)) {
            return std::string(w) + "x" + std::string(h);
        }
    }
    return "4x6";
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
    return (dpi == 300 || dpi == 600) ? dpi : 203;
}

sorvane_job::PrintConfig config_from_options(const std::map<std::string, std::string>& options) {
    sorvane_job::PrintConfig config;
    for (const char* key : {"svLabel", "media", "PageSize", "media-col"}) {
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
    if (const auto v = number("svTemp")) config.darkness = std::min<std::uint8_t>(*v, 30);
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

std::expected<void, std::string> run_filter(const std::vector<std::string>& args, int in_fd, int out_fd) {
    if (args.size() < 6) return std::unexpected(usage);
    const std::uint32_t copies = read_copies(args[4]);
    const sorvane_job::PrintConfig config = config_from_options(parse_job_options(args[5]));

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
