/*
 * Turns the text that CUPS commands print into a map from queue names to device URIs, then uses
 * such a map to list queues and to settle which queue a request means. Output of lpstat comes
 * through one wrapper that makes a failed start, a signal or a nonzero exit an error, and is then
 * read line by line in an English or a Chinese form. Listing also asks for a queue's driver model
 * when its name and URI do not mark a label printer. Choosing a queue runs no command: it works on
 * a map the caller already holds.
 */
#include <algorithm>

#include "cups_internal.hpp"
#include "sorvane/cups.hpp"
#include "sorvane/text.hpp"
#include "text.hpp"

namespace sorvane_cups {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string available_names(const DeviceMap& devices) {
    std::string out;
    bool first = true;
    for (const auto& [name, uri] : devices) {
        if (!first) out += ", ";
        out += name;
        first = false;
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr stops at the end of the text, so a text shorter than the prefix compares unequal
    // instead of failing.
    return text.substr(0, prefix.size()) == prefix;
}

// English form: "device for NAME: URI". Only the first colon splits: URIs keep their own.
bool parse_english_line(std::string_view line, DeviceMap& devices) {
    constexpr std::string_view prefix = "device for ";
    // 11 is the byte length of the prefix. False means "not this form" and lets the caller try the
    // Chinese one.
    if (line.size() < 11 || !starts_with(line, prefix)) return false;
    const std::string_view rest = line.substr(prefix.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return true;  // recognised, but names no device
    devices.insert_or_assign(std::string(sorvane_core::trim_unicode(rest.substr(0, colon))),
                             std::string(sorvane_core::trim_unicode(rest.substr(colon + 1))));
    return true;
}

// Chinese form: "用于 NAME 的设备：URI", with a full-width or an ASCII colon.
void parse_chinese_line(std::string_view line, DeviceMap& devices) {
    constexpr std::string_view prefix = "用于";
    constexpr std::string_view marker = "的设备";
    constexpr std::string_view wide_colon = "：";
    // Both prefix and marker must be there before anything is cut; other lines leave the map as it
    // is.
    if (!starts_with(line, prefix) || line.find(marker) == std::string_view::npos) return;
    while (starts_with(line, prefix)) line.remove_prefix(prefix.size());
    const auto at = line.find(marker);
    if (at == std::string_view::npos) return;  // the marker was part of the stripped prefixes
    const std::string_view name = sorvane_core::trim_unicode(line.substr(0, at));
    std::string_view uri = line.substr(at + marker.size());
    // Drops a run of colons of either width. The URI's own colon stays, because the loop stops at
    // the first other character.
    for (;;) {
        if (starts_with(uri, ":")) {
            uri.remove_prefix(1);
        } else if (starts_with(uri, wide_colon)) {
            uri.remove_prefix(wide_colon.size());
        } else {
            break;
        }
    }
    devices.insert_or_assign(std::string(name), std::string(sorvane_core::trim_unicode(uri)));
}

}  // namespace

namespace detail {

std::string exit_status_text(const ProcessResult& result) {
    // A signalled process has no exit code to show, so it reads "None"; exit code 1 reads
    // "Some(1)".
    return result.signalled ? "None" : "Some(" + std::to_string(result.exit_code) + ")";
}

DeviceMap parse_device_lines(std::string_view output) {
    DeviceMap devices;
    while (!output.empty()) {
        const auto lf = output.find('\n');
        std::string_view line = output.substr(0, lf);
        output = lf == std::string_view::npos ? std::string_view{} : output.substr(lf + 1);
        // A carriage return belongs to the line end only when a line feed follows it.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Six bytes is the length of the Chinese prefix in UTF-8, the shorter of the two, so a
        // shorter line can match neither form.
        if (line.size() < 6) continue;
        if (!parse_english_line(line, devices)) parse_chinese_line(line, devices);
    }
    return devices;
}

}  // namespace detail

CupsResult<std::string> command_output(const CommandRunner& runner,
                                       const std::vector<std::string>& args) {
    // Built only when an error needs it. The trim removes the blank left after "lpstat" when there
    // are no arguments.
    const auto command = [&] {
        return std::string(sorvane_core::trim_unicode("lpstat " + join(args, " ")));
    };
    auto result = runner.run("lpstat", args);
    if (!result) return std::unexpected(CupsError(CupsError::CommandFailed{command(), result.error()}));
    if (result->signalled || result->exit_code != 0) {
        std::string details(sorvane_core::trim_unicode(sorvane_core::lossy_utf8(result->err)));
        // An error with no text of its own still says how the run ended, as in "exit status
        // Some(1)".
        if (details.empty()) details = "exit status " + detail::exit_status_text(*result);
        return std::unexpected(CupsError(CupsError::CommandFailed{command(), std::move(details)}));
    }
    return sorvane_core::lossy_utf8(result->out);
}

std::optional<std::string> printer_make_and_model(const CommandRunner& runner, std::string_view queue) {
    const auto run = runner.run("lpoptions", {"-p", std::string(queue)});
    // Any failure counts as "model unknown", so one queue that cannot be asked does not fail a
    // whole listing.
    if (!run || run->signalled || run->exit_code != 0) return std::nullopt;
    // One line of name=value pairs; a value with blanks is in single quotes, unescaped.
    constexpr std::string_view key = "printer-make-and-model=";
    const std::string_view out = run->out;
    // The key counts only at the very start or after a blank; otherwise a longer option name
    // ending in the same text would be taken for it.
    std::size_t at = out.find(key);
    while (at != std::string_view::npos && at > 0 && out[at - 1] != ' ') at = out.find(key, at + 1);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = out.substr(at + key.size());
    if (value.starts_with('\'')) {
        value.remove_prefix(1);
        // Without a closing quote, find gives npos and the rest of the output is the value.
        value = value.substr(0, value.find('\''));
    } else {
        value = value.substr(0, value.find_first_of(" \n"));
    }
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

CupsResult<DeviceMap> printer_devices(const CommandRunner& runner) {
    auto output = command_output(runner, {"-v"});
    if (!output) {
        // Linux CUPS answers a system without queues with an error exit and "No destinations
        // added." where other systems print nothing; both mean an empty list, not a failure.
        if (const auto* failed = std::get_if<CupsError::CommandFailed>(&output.error().kind());
            failed && (failed->details.find("No destinations added") != std::string::npos ||
                       failed->details.find("未添加目标") != std::string::npos)) {
            return DeviceMap{};
        }
        return std::unexpected(output.error());
    }
    return detail::parse_device_lines(*output);
}

bool looks_like_zebra(std::string_view name, std::string_view device) {
    // The blank between the two keeps a needle from matching across the end of the name and the
    // start of the URI. Needles must be lowercase, as the haystack is.
    const std::string haystack = sorvane_core::ascii_lower(name) + " " + sorvane_core::ascii_lower(device);
    for (const std::string_view needle : {"zebra", "ztc%20zp", "zp%20500", "zp_500"}) {
        if (haystack.find(needle) != std::string::npos) return true;
    }
    return false;
}

bool label_driver(const std::optional<std::string>& make_and_model) {
    if (!make_and_model) return false;
    const std::string model = sorvane_core::ascii_lower(*make_and_model);
    // "sorvane " counts only at the start of the model, the other two words anywhere in it.
    return model.starts_with("sorvane ") || model.find("zpl") != std::string::npos ||
           model.find("zebra") != std::string::npos;
}

CupsResult<std::vector<PrinterInfo>> list_printer_queues(const CommandRunner& runner) {
    auto devices = printer_devices(runner);
    if (!devices) return std::unexpected(devices.error());
    // Holds the lowercased name beside the queue, so the sort does not lower it again for each
    // comparison.
    struct Entry {
        PrinterInfo info;
        std::string sort_name;
    };
    std::vector<Entry> entries;
    for (const auto& [name, uri] : *devices) {
        // A plain name ("Dock_1") on a label driver is a label printer too: the queue's make
        // and model (its PPD's) is asked only when the name and device do not tell.
        const bool label = looks_like_zebra(name, uri) || label_driver(printer_make_and_model(runner, name));
        entries.push_back({{name, uri, label}, sorvane_core::ascii_lower(name)});
    }
    // Label printers come first, then names without regard to case: label queues "beta" and "acme"
    // with a plain "Alpha" give acme, beta, Alpha. Names differing only in case keep the map's
    // order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.info.is_zebra_like != b.info.is_zebra_like) return a.info.is_zebra_like;
        return a.sort_name < b.sort_name;
    });
    std::vector<PrinterInfo> queues;
    queues.reserve(entries.size());
    for (auto& e : entries) queues.push_back(std::move(e.info));
    return queues;
}

// Steps run from strict to loose, and the first to settle on a queue wins. The result is the name
// as the map spells it, not as requested.
CupsResult<std::string> resolve_printer_name(std::string_view requested, const DeviceMap& devices) {
    if (devices.empty()) return std::unexpected(CupsError(CupsError::NoPrinters{}));

    const std::string_view trimmed = sorvane_core::trim_unicode(requested);
    if (const auto it = devices.find(std::string(trimmed)); it != devices.end()) return it->first;

    const std::string lowered = sorvane_core::ascii_lower(trimmed);
    for (const auto& [name, uri] : devices) {
        if (sorvane_core::ascii_lower(name) == lowered) return name;
    }

    // A loosely written name ("Zebra ZP 500") matches when it singles out one queue; two or
    // more candidates are no error, the later steps still get their chance.
    const auto single = [](const std::vector<const std::string*>& found) -> const std::string* {
        return found.size() == 1 ? found.front() : nullptr;
    };
    const std::string normalized = text::normalize_name(trimmed);
    // Points at keys inside the map, so the loops must bind by reference; a copied entry would
    // leave the pointer dangling.
    std::vector<const std::string*> found;
    for (const auto& [name, uri] : devices) {
        if (text::normalize_name(name) == normalized) found.push_back(&name);
    }
    if (const auto* name = single(found)) return *name;

    // A single byte would match nearly every queue, so it takes no part in the loose search.
    if (trimmed.size() > 1) {
        // The step before may have left several candidates, which must not count here.
        found.clear();
        for (const auto& [name, uri] : devices) {
            // The URI is searched too: "usb" finds "Dock_1" if it is the only queue with that text
            // in its name or URI.
            if (sorvane_core::ascii_lower(name + " " + uri).find(lowered) != std::string::npos) {
                found.push_back(&name);
            }
        }
        if (const auto* name = single(found)) return *name;
    }

    // Reached only when no earlier step settled, so a queue really named "auto" is still found by
    // its name.
    const bool alias = lowered == "tq418_zpl";
    if (trimmed.empty() || lowered == "auto" || alias) {
        if (alias) {
            found.clear();
            for (const auto& [name, uri] : devices) {
                // Judges by name and URI alone; without a runner, the driver model cannot be
                // asked.
                if (looks_like_zebra(name, uri)) found.push_back(&name);
            }
            if (const auto* name = single(found)) return *name;
        }
        // A lone queue is taken whatever it looks like; with more, the error lists the names to
        // choose from.
        if (devices.size() == 1) return devices.begin()->first;
        return std::unexpected(CupsError(CupsError::AutoSelectionFailed{available_names(devices)}));
    }
    return std::unexpected(CupsError(CupsError::PrinterNotFound{std::string(trimmed), available_names(devices)}));
}

}  // namespace sorvane_cups
