#pragma once
// Label model: label sizes in inches, page-range texts, and the record a PDF inspection fills.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorvane_core {

// Width and height in inches, both greater than zero.
struct LabelSize {
    float width = 0;
    float height = 0;
    friend bool operator==(const LabelSize&, const LabelSize&) = default;
};

// The built-in sizes in canonical spelling; custom-size lists never hold them.
inline constexpr std::array<std::string_view, 7> builtin_label_sizes = {
    "4x6", "4x8", "4x3", "4x2", "3x2", "2.25x1.25", "2x1"};

class CoreError {
public:
    struct InvalidLabelFormat { friend bool operator==(InvalidLabelFormat, InvalidLabelFormat) = default; };
    struct InvalidLabelNumber { friend bool operator==(InvalidLabelNumber, InvalidLabelNumber) = default; };
    struct InvalidLabelValue { friend bool operator==(InvalidLabelValue, InvalidLabelValue) = default; };
    struct EmptyDocument { friend bool operator==(EmptyDocument, EmptyDocument) = default; };
    struct EmptyPageRange { friend bool operator==(EmptyPageRange, EmptyPageRange) = default; };
    struct EmptyPageSection { friend bool operator==(EmptyPageSection, EmptyPageSection) = default; };
    struct InvalidPageSection { friend bool operator==(InvalidPageSection, InvalidPageSection) = default; };
    struct ReversedPageRange { friend bool operator==(ReversedPageRange, ReversedPageRange) = default; };
    struct PageOutOfRange {
        std::uint64_t page = 0;  // 1-based, as written
        friend bool operator==(const PageOutOfRange&, const PageOutOfRange&) = default;
    };
    struct SaveFailed {
        std::string text;
        friend bool operator==(const SaveFailed&, const SaveFailed&) = default;
    };
    using Kind = std::variant<InvalidLabelFormat, InvalidLabelNumber, InvalidLabelValue, EmptyDocument,
                              EmptyPageRange, EmptyPageSection, InvalidPageSection, ReversedPageRange,
                              PageOutOfRange, SaveFailed>;

    CoreError(Kind kind) : kind_(std::move(kind)) {}
    const Kind& kind() const { return kind_; }
    // The fixed English text of the kind, shown to users as it stands.
    std::string message() const;
    friend bool operator==(const CoreError&, const CoreError&) = default;

private:
    Kind kind_;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

// Fails only with InvalidLabelFormat, InvalidLabelNumber or InvalidLabelValue.
[[nodiscard]] CoreResult<LabelSize> parse_label_size(std::string_view text);
[[nodiscard]] CoreResult<std::string> canonical_label_size(std::string_view text);
// A size as a person types it, in canonical inches: the grammar above, or the same two numbers
// with "mm" or "cm" at the end ("100x150mm", "10 x 15 cm"), converted as the CUPS filter
// converts a page size in those units, so both read one text as the same label. Fails as
// parse_label_size does.
[[nodiscard]] CoreResult<std::string> typed_label_size(std::string_view text);
// Shortest plain decimal that reads back as the same float; never exponent notation.
std::string trim_float(float value);
// Canonical, de-duplicated, non-built-in sizes in order of first appearance; at most 20.
std::vector<std::string> normalized_custom_sizes_from_slice(const std::vector<std::string>& texts);
// 0-based page indices in order of first appearance; fails with EmptyDocument .. PageOutOfRange.
[[nodiscard]] CoreResult<std::vector<std::uint64_t>> parse_page_ranges(std::string_view text,
                                                                       std::uint64_t page_count);

// Filled by the PDF module; declared here so every layer can carry it.
struct PdfDocumentInfo {
    std::string path;
    std::string backend;
    std::uint64_t page_count = 0;
    friend bool operator==(const PdfDocumentInfo&, const PdfDocumentInfo&) = default;
};

}  // namespace sorvane_core
