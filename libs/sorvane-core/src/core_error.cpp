#include <type_traits>

#include "sorvane/core.hpp"

namespace sorvane_core {

std::string CoreError::message() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, InvalidLabelFormat>) return "Label size must look like 4x6.";
            else if constexpr (std::is_same_v<K, InvalidLabelNumber>)
                return "Label size must use numbers, for example 4x6.";
            else if constexpr (std::is_same_v<K, InvalidLabelValue>) return "Label size must be positive.";
            else if constexpr (std::is_same_v<K, EmptyDocument>) return "This PDF has no pages.";
            else if constexpr (std::is_same_v<K, EmptyPageRange>) return "Enter page numbers, for example 1,3-5.";
            else if constexpr (std::is_same_v<K, EmptyPageSection>) return "Page range has an empty section.";
            else if constexpr (std::is_same_v<K, InvalidPageSection>) return "Page ranges must look like 2-4.";
            else if constexpr (std::is_same_v<K, ReversedPageRange>)
                return "Page range start must be before the end.";
            else if constexpr (std::is_same_v<K, PageOutOfRange>)
                return "Page " + std::to_string(k.page) + " is outside this PDF.";
            else return "Could not save settings: " + k.text;
        },
        kind_);
}

}  // namespace sorvane_core
