#include "sorvane/overloaded.hpp"
#include "sorvane/vprinter.hpp"

namespace sorvane_vprinter {

std::string VprinterError::message() const {
    return std::visit(
        sorvane_core::overloaded{
            [](const CrcMismatch& k) -> std::string {
                return "Graphic field CRC " + k.stated + " does not match its data (" + k.computed + ").";
            },
            [](const ShortData& k) -> std::string {
                return "Graphic field data is short: " + std::to_string(k.got_bytes) + " of " +
                       std::to_string(k.expected_bytes) + " bytes.";
            },
            [](const CountsDisagree& k) -> std::string { return "Graphic field counts disagree: " + k.detail + "."; },
            [](const BadData& k) -> std::string { return "Graphic field data is not valid: " + k.detail + "."; },
            [](const TooLarge& k) -> std::string {
                return "Label too large: " + std::to_string(k.width) + " x " + std::to_string(k.height) +
                       " dots (at most " + std::to_string(max_dots_per_axis) + " a side and " +
                       std::to_string(max_dots_total) + " in all).";
            },
            [](const NoSize&) -> std::string { return "Label has no size: no ^PW, ^LL or graphic field."; },
            [](const Png& k) -> std::string { return "Could not write PNG: " + k.text; },
        },
        kind_);
}

}  // namespace sorvane_vprinter
