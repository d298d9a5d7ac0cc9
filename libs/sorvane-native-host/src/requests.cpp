/*
 * Dispatches a request by its "command" member and builds the JSON reply. Printing and previewing
 * share one path: intake yields a document, a job function turns it into printer data or a PNG,
 * and the temporary copy is dropped once nothing needs it. Printing then sends the data through
 * the command runner and remembers the label and printer. The other commands read or save
 * settings, inspect a PDF, or query printers. Expected faults come back as values and become error
 * replies on the spot, while exceptions are caught in handle_request.
 */
#include <unistd.h>

#include <climits>
#include <memory>
#include <utility>

#include "sorvane/base64.hpp"
#include "sorvane/native_host.hpp"
#include "sorvane/settings.hpp"
#include "sorvane/text.hpp"
#include "sorvane/version.hpp"

namespace sorvane_native_host {

namespace {

using sorvane_pdf::backend_name;

// nlohmann reads a brace list of pairs that each start with a string as an object, which is how
// the replies here are written. This form adds helperOk and serves print and preview faults and
// caught exceptions; plain_error leaves that member out.
json error_reply(const std::string& message) { return {{"ok", false}, {"error", message}, {"helperOk", true}}; }
json plain_error(const std::string& message) { return {{"ok", false}, {"error", message}}; }

// An absent member and one of the wrong type look the same to callers, which supply their own
// default. An empty string counts as present, so "printer": "" does not turn into "Auto". The
// request must already be known to be an object.
std::optional<std::string> string_member(const json& request, const char* key) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> bool_member(const json& request, const char* key) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

json settings_json(const sorvane_core::Settings& s) {
    return {{"customLabelSizes", s.custom_label_sizes}, {"lastLabelSize", s.last_label_size}, {"lastPrinter", s.last_printer}};
}

json printers_json(const std::vector<sorvane_cups::PrinterInfo>& printers) {
    // Created as an array explicitly, so that no printers gives [] and not null.
    json list = json::array();
    for (const auto& p : printers) list.push_back({{"name", p.name}, {"device", p.device}, {"isZebraLike", p.is_zebra_like}});
    return list;
}

// Keeps unknown apart from false: a state that could not be learned is sent as null.
json optional_bool(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }

json report_json(const sorvane_printer::PrinterReport& report) {
    json codes = json::array();
    for (const auto condition : report.conditions) codes.push_back(sorvane_printer::condition_code(condition));
    return {{"answered", report.answered}, {"conditions", codes}, {"hasError", report.has_error()},
            {"text", report.text_en()}, {"textZh", report.text_zh()}, {"remedy", report.remedy_en()},
            {"remedyZh", report.remedy_zh()}};
}

json check_json(const sorvane_cups::PrinterCheck& c) {
    json out = {{"requested", c.requested},
                {"resolved", c.resolved},
                {"device", c.device},
                {"queueEnabled", optional_bool(c.queue_enabled)},
                {"acceptingJobs", optional_bool(c.accepting_jobs)},
                {"connectionState", c.connection_state},
                {"connectionDetail", c.connection_detail}};
    // The member is left out altogether when there is no report, so a reader has to test for its
    // presence.
    if (c.printer_report) out["printerReport"] = report_json(*c.printer_report);
    return out;
}

// File names on Linux may hold bytes that are not UTF-8, and nlohmann's dump throws on those by
// default. Paths are therefore cleaned before they enter a reply.
std::string display_path(const std::filesystem::path& path) { return sorvane_core::lossy_utf8(path.string()); }

// Goes by the ending alone. For a stored copy that ending was chosen from the content; for a file
// used in place it is the user's.
bool is_pdf(const std::filesystem::path& path) {
    return sorvane_core::ascii_lower(path.filename().extension().string()) == ".pdf";
}

// A job made from our copy of the document fails under the name its sender knows it by.
sorvane_job::PrintJobError named(const sorvane_job::PrintJobError& error, const IntakeDocument& document) {
    // Without a temporary the job was given the user's own path, so its error is returned
    // unchanged.
    return document.temporary ? error.for_file(document.shown) : error;
}

json ping() {
    std::string cwd;
    // Given a null buffer, getcwd allocates one with malloc, hence the free deleter. If it fails,
    // cwd stays empty and the ping still succeeds.
    if (std::unique_ptr<char, decltype(&std::free)> dir(::getcwd(nullptr, 0), &std::free); dir) cwd = dir.get();
    return {{"ok", true}, {"host", sorvane_core::host_name}, {"version", sorvane_core::version}, {"engine", engine},
            {"cwd", sorvane_core::lossy_utf8(cwd)}, {"pdfBackend", backend_name}};
}

// Both outcomes name the backend, which is why the inspection failure does not use plain_error.
json pdf_info(const json& request) {
    const auto path = string_member(request, "path");
    if (!path) return plain_error("Missing PDF path.");
    const auto info = sorvane_pdf::inspect_pdf(*path);
    if (!info) return {{"ok", false}, {"error", info.error().message()}, {"backend", backend_name}};
    return {{"ok", true}, {"pageCount", info->page_count}, {"path", info->path}, {"backend", info->backend}};
}

// An absent label or printer is passed on as no value rather than as an empty string.
// saveCustomLabel defaults to false here, but to true after a print.
json save_settings_command(const json& request) {
    const auto saved = sorvane_core::remember_settings(string_member(request, "label"), string_member(request, "printer"),
                                                       bool_member(request, "saveCustomLabel").value_or(false));
    if (!saved) return plain_error(saved.error().message());
    return {{"ok", true}, {"settings", settings_json(*saved)}};
}

json list_printers(const sorvane_cups::CommandRunner& runner) {
    const auto printers = sorvane_cups::list_printer_queues(runner);
    if (!printers) return plain_error(printers.error().message());
    return {{"ok", true}, {"printers", printers_json(*printers)}};
}

// Reports the queue list together with the state of one printer. Only an explicit false from the
// queue counts against readiness; an unknown state does not. The requested name is remembered even
// if the printer is not ready, and a failure to save it does not alter the answer.
json check_printer_command(const json& request, const sorvane_cups::CommandRunner& runner) {
    const auto printers = sorvane_cups::list_printer_queues(runner);
    // A failed listing becomes an empty list, so the check of the named printer still goes ahead.
    const json list = printers_json(printers ? *printers : std::vector<sorvane_cups::PrinterInfo>{});
    const std::string name = string_member(request, "printer").value_or("Auto");
    const auto check = sorvane_cups::check_printer(runner, name);
    if (!check) {
        return {{"ok", false}, {"helperOk", true}, {"version", sorvane_core::version}, {"printers", list}, {"error", check.error().message()}};
    }
    // A printer that says it cannot print (paper out, head open, paused) is reachable but not ready.
    const bool ready = check->queue_enabled != std::optional<bool>(false) &&
                       check->accepting_jobs != std::optional<bool>(false) && check->connection_state != "not_connected" &&
                       !(check->printer_report && check->printer_report->has_error());
    (void)sorvane_core::remember_settings(std::nullopt, name, false);
    json reply = {{"ok", ready}, {"helperOk", true}, {"version", sorvane_core::version}, {"printers", list}, {"printer", check_json(*check)}};
    // The reply always explains a false "ok", with a general sentence where the check gave no
    // detail.
    if (!ready) reply["error"] = check->connection_detail.empty() ? "Printer needs attention." : check->connection_detail;
    return reply;
}

// Takes the document in, builds the job, sends it, and only then saves the settings. A fault on
// the way ends the command with an error reply, and the temporary copy is deleted as document goes
// out of scope.
json print_command(const json& request, bool by_path, const sorvane_cups::CommandRunner& runner) {
    const std::string filename = string_member(request, "filename").value_or("label.pdf");
    if (!by_path) {
        // Gives undecodable data its own wording. The decoded bytes are dropped here, and a
        // missing member passes through so that the intake can report it as missing.
        if (const auto data = string_member(request, "dataBase64"); data && !sorvane_core::base64_decode(*data)) {
            return error_reply("The selected file payload is not valid Base64.");
        }
    }
    auto document = by_path ? document_by_path(request, "Missing PDF path.") : document_by_payload(request);
    if (!document) return error_reply(document.error());
    const std::string printer = string_member(request, "printer").value_or("Auto");
    const auto config = print_config_from_request(request);
    // Three roads: a PDF with its page selection, pixels the intake has already decoded, or an
    // image file still to be opened. An image named by its path takes the last one, since it
    // arrives without pixels. The exchange empties document->image, so the pixels are freed once
    // the job is made and not held through printing.
    const auto job = is_pdf(document->path)
                         ? sorvane_job::prepare_pdf_print_job(document->path, page_selection_from_request(request), config)
                     : document->image ? sorvane_job::prepare_decoded_image_print_job(*std::exchange(document->image, {}), config)
                                       : sorvane_job::prepare_image_print_job(document->path, config);
    // named looks at document->temporary, so the copy must not be reset before this point.
    if (!job) return error_reply(named(job.error(), *document).message());
    const auto printed = sorvane_cups::print_raw_payload(runner, job->zpl, printer, 1);
    if (!printed) return error_reply(printed.error().message());
    const std::string path_text = display_path(document->path);
    document->temporary.reset();  // the spooler has its own copy now

    // Reached only after the payload was accepted, so a failed print leaves the settings alone.
    // The label comes from config, so a size sent in millimetres is remembered in its converted
    // form.
    const auto remembered = sorvane_core::remember_settings(config.label, printer,
                                                            bool_member(request, "saveCustomLabel").value_or(true));
    if (!remembered) return error_reply(remembered.error().message());
    json reply = {{"ok", true}, {"printedPages", job->printed_pages}, {"pageCount", job->page_count},
                  {"bytes", job->zpl.size()}, {"backend", job->backend}};
    if (by_path) reply["path"] = path_text;
    else reply["filename"] = filename;
    // Sent, but not printing yet: the reply says so rather than a plain success.
    if (const auto& report = printed->printer_report; report && report->has_error()) {
        // "ok" stays true beside the warning, so a caller that looks at "ok" alone will miss the
        // printer's trouble.
        reply["printerReport"] = report_json(*report);
        reply["warning"] = "The printer reports: " + report->text_en() + "; " + report->remedy_en() + ".";
    }
    return reply;
}

// Follows the same intake as print_command but touches neither printer nor settings.
json preview_command(const json& request, bool by_path) {
    const std::string filename = string_member(request, "filename").value_or("label.pdf");
    auto document = by_path ? document_by_path(request, "Missing label path.") : document_by_payload(request);
    if (!document) return error_reply(document.error());
    // Decoded pixels need no page index. Everything else, including an image named by its path,
    // goes through prepare_label_preview with an index counted from 0; the reply adds 1 again, so
    // page 3 travels as 2 and returns as 3.
    const auto preview =
        document->image
            ? sorvane_job::prepare_image_preview(*std::exchange(document->image, {}), print_config_from_request(request))
            : sorvane_job::prepare_label_preview(document->path, preview_page_from_request(request),
                                                 print_config_from_request(request));
    if (!preview) return error_reply(named(preview.error(), *document).message());
    const std::string path_text = display_path(document->path);
    // The preview is already in memory, so the file can go before the PNG is encoded as base64.
    document->temporary.reset();
    json reply = {{"ok", true},
                  {"previewDataUrl", "data:image/png;base64," + sorvane_core::base64_encode(preview->png)},
                  {"width", preview->width},
                  {"height", preview->height},
                  {"page", preview->page_index + 1},
                  {"pageCount", preview->page_count},
                  {"backend", preview->backend}};
    if (by_path) reply["path"] = path_text;
    else reply["filename"] = filename;
    return reply;
}

}  // namespace

// The object test comes first because the handlers below look up members without testing again.
// Command names are matched exactly, including case.
json handle_request(const json& request, const sorvane_cups::CommandRunner& runner) {
    if (!request.is_object()) return plain_error("A request must be a JSON object with a \"command\" member.");
    const json& req = request;
    const auto named = string_member(req, "command");
    if (!named) return plain_error("A request must name its \"command\" as a string.");
    const std::string& command = *named;
    try {
        if (command == "ping") return ping();
        if (command == "pdfInfo") return pdf_info(req);
        if (command == "getSettings") return {{"ok", true}, {"settings", settings_json(sorvane_core::load_settings())}};
        if (command == "saveSettings") return save_settings_command(req);
        if (command == "listPrinters") return list_printers(runner);
        if (command == "checkPrinter") return check_printer_command(req, runner);
        if (command == "printPdfPath") return print_command(req, true, runner);
        if (command == "printPdfData") return print_command(req, false, runner);
        if (command == "previewLabel") return preview_command(req, true);
        if (command == "previewLabelData") return preview_command(req, false);
    } catch (const std::bad_alloc&) {
        // This handler must stand before the one for std::exception, from which bad_alloc derives;
        // in the other order it would never run.
        return error_reply("Out of memory.");
    } catch (const std::exception& e) {
        return error_reply(e.what());
    }
    return plain_error("Unknown command: " + command);
}

}  // namespace sorvane_native_host
