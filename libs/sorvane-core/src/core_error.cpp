/*
 * Gives each kind of core error its sentence for the user, by visiting the variant a CoreError
 * holds. There is no catch-all lambda, so a new kind without its own sentence stops the build.
 */
#include "sorvane/core.hpp"
#include "sorvane/overloaded.hpp"

namespace sorvane_core {

std::string CoreError::message() const {
    return std::visit(
        overloaded{
            [](const InvalidLabelFormat&) -> std::string { return "Label size must look like 4x6."; },
            [](const InvalidLabelNumber&) -> std::string { return "Label size must use numbers, for example 4x6."; },
            [](const InvalidLabelValue&) -> std::string { return "Label size must be positive."; },
            [](const EmptyDocument&) -> std::string { return "This PDF has no pages."; },
            [](const EmptyPageRange&) -> std::string { return "Enter page numbers, for example 1,3-5."; },
            [](const EmptyPageSection&) -> std::string { return "Page range has an empty section."; },
            [](const InvalidPageSection&) -> std::string { return "Page ranges must look like 2-4."; },
            [](const ReversedPageRange&) -> std::string { return "Page range start must be before the end."; },
            [](const PageOutOfRange& k) -> std::string {
                // The page counts from 1, as in the typed text, unlike the zero-based indexes
                // parse_page_ranges returns. It can be 0, when the user typed 0.
                return "Page " + std::to_string(k.page) + " is outside this PDF.";
            },
            [](const SaveFailed& k) -> std::string { return "Could not save settings: " + k.text; },
        },
        kind_);
}

}  // namespace sorvane_core
