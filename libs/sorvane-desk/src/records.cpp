/*
 * Turns the desk commands' result records into JSON objects, one overload per record type. The
 * larger records are built from the smaller ones: an environment snapshot nests the helper,
 * printers, printer status and settings, while a printer status and a print outcome can each carry
 * a printer report. Keys come out in the order they are assigned, because ordered_json keeps
 * insertion order, so moving an assignment changes the output. Optional values are left out when
 * unset, except the resolved printer, which is written as null. The overloads only read their
 * argument and share no state.
 */
#include "sorvane/desk.hpp"

namespace sorvane_desk_lib {

using ordered_json = nlohmann::ordered_json;

ordered_json to_json(const sorvane_core::Settings& settings) {
    ordered_json out = ordered_json::object();
    out["customLabelSizes"] = settings.custom_label_sizes;
    out["lastLabelSize"] = settings.last_label_size;
    out["lastPrinter"] = settings.last_printer;
    // Set choices only: a settings record without them reads as the defaults.
    const auto& choices = settings.conversion;
    // Presence is tested, not the value, so a threshold of 0 is still written.
    if (choices.fit) out["fit"] = *choices.fit;
    if (choices.rotate) out["rotate"] = *choices.rotate;
    if (choices.threshold) out["threshold"] = *choices.threshold;
    if (choices.dither) out["dither"] = *choices.dither;
    return out;
}

ordered_json to_json(const sorvane_cups::PrinterInfo& printer) {
    ordered_json out = ordered_json::object();
    out["name"] = printer.name;
    out["device"] = printer.device;
    out["isZebraLike"] = printer.is_zebra_like;
    return out;
}

ordered_json to_json(const HelperSnapshot& helper) {
    ordered_json out = ordered_json::object();
    out["ready"] = helper.ready;
    out["detail"] = helper.detail;
    // The count is 0 when registration failed, and `detail` then holds the error message.
    out["extensionCount"] = helper.extension_count;
    return out;
}

// Conditions go out as their codes, in the report's order, beside the finished texts in both
// languages. A report without conditions gives an empty array, not a missing key.
ordered_json to_json(const sorvane_printer::PrinterReport& report) {
    ordered_json codes = ordered_json::array();
    for (const auto condition : report.conditions) codes.push_back(sorvane_printer::condition_code(condition));
    ordered_json out = ordered_json::object();
    out["answered"] = report.answered;
    out["conditions"] = codes;
    out["hasError"] = report.has_error();
    out["text"] = report.text_en();
    out["textZh"] = report.text_zh();
    out["remedy"] = report.remedy_en();
    out["remedyZh"] = report.remedy_zh();
    return out;
}

ordered_json to_json(const PrinterStatusSnapshot& status) {
    ordered_json out = ordered_json::object();
    out["ready"] = status.ready;
    out["selected"] = status.selected;
    // Both branches are wrapped so that they share one type. The key is there even when no queue
    // was resolved, unlike `printerReport` below.
    out["resolved"] = status.resolved ? ordered_json(*status.resolved) : ordered_json(nullptr);
    out["state"] = status.state;
    out["detail"] = status.detail;
    if (status.printer_report) out["printerReport"] = to_json(*status.printer_report);
    return out;
}

ordered_json to_json(const EnvironmentSnapshot& snapshot) {
    ordered_json printers = ordered_json::array();
    for (const auto& printer : snapshot.printers) printers.push_back(to_json(printer));
    ordered_json out = ordered_json::object();
    out["helper"] = to_json(snapshot.helper);
    // The array was filled first, but its place in the output is set here, after `helper`.
    out["printers"] = std::move(printers);
    out["printerStatus"] = to_json(snapshot.printer_status);
    out["settings"] = to_json(snapshot.settings);
    out["pdfBackend"] = snapshot.pdf_backend;
    out["selectedPrinter"] = snapshot.selected_printer;
    return out;
}

ordered_json to_json(const PdfPreviewPayload& payload) {
    ordered_json out = ordered_json::object();
    out["path"] = payload.path;
    out["fileName"] = payload.file_name;
    out["pageCount"] = payload.page_count;
    out["currentPageIndex"] = payload.current_page_index;
    out["previewDataUrl"] = payload.preview_data_url;
    out["backend"] = payload.backend;
    return out;
}

ordered_json to_json(const PrintOutcome& outcome) {
    ordered_json out = ordered_json::object();
    out["printedPages"] = outcome.printed_pages;
    out["pageCount"] = outcome.page_count;
    // This is the size of the prepared payload. Copies are handed to the spooler as a separate
    // number, so printing 3 copies does not triple it.
    out["bytes"] = outcome.bytes;
    out["backend"] = outcome.backend;
    if (outcome.printer_report) out["printerReport"] = to_json(*outcome.printer_report);
    return out;
}

ordered_json to_json(const LabelCount& count) {
    ordered_json out = ordered_json::object();
    out["pages"] = count.pages;
    out["copies"] = count.copies;
    // Pages times copies, worked out by count_labels: 3 pages in 2 copies give 6.
    out["labels"] = count.labels;
    return out;
}

ordered_json to_json(const LabelSizeReading& reading) {
    ordered_json out = ordered_json::object();
    out["label"] = reading.label;
    // Both numbers are read back from the canonical label, split at its "x": "4x6" gives 4 and 6.
    out["widthInches"] = reading.width_inches;
    out["heightInches"] = reading.height_inches;
    return out;
}

ordered_json to_json(const LabelPreviewPayload& preview) {
    ordered_json out = ordered_json::object();
    out["previewDataUrl"] = preview.preview_data_url;
    out["pageIndex"] = preview.page_index;
    out["pageCount"] = preview.page_count;
    out["widthDots"] = preview.width_dots;
    out["heightDots"] = preview.height_dots;
    out["dpi"] = preview.dpi;
    // Inches are the dots divided by the dpi, as preview_label computes them: 812 dots at 203 dpi
    // give 4.
    out["widthInches"] = preview.width_inches;
    out["heightInches"] = preview.height_inches;
    return out;
}

}  // namespace sorvane_desk_lib
