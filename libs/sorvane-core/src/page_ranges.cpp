/*
 * Turns a typed selection such as "1,3-5" into zero-based page indexes, in the order typed, with a
 * repeated page kept only at its first place. For a five-page document "3-5,1,4" gives 2, 3, 4, 0.
 * The first error ends the parse and no partial list is returned.
 */
#include <charconv>

#include "sorvane/core.hpp"
#include "sorvane/text.hpp"

namespace sorvane_core {

namespace {

// An optional leading "+", then ASCII digits only, within 64 bits.
bool read_page_number(std::string_view s, std::uint64_t& out) {
    // from_chars takes no "+", so it is removed here. A number beyond 64 bits makes from_chars
    // fail, and the caller reports an invalid section.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
    }
    const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
    return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

}  // namespace

CoreResult<std::vector<std::uint64_t>> parse_page_ranges(std::string_view text, std::uint64_t page_count) {
    if (page_count == 0) return std::unexpected(CoreError(CoreError::EmptyDocument{}));

    std::string compact;
    // Inside the text only plain spaces go, so "1 2" reads as page 12 and an inner tab makes its
    // section invalid.
    for (char ch : trim_unicode(text)) {
        if (ch != ' ') compact += ch;
    }
    if (compact.empty()) return std::unexpected(CoreError(CoreError::EmptyPageRange{}));

    std::vector<std::string_view> sections;
    for (std::size_t start = 0;;) {
        const auto comma = compact.find(',', start);
        const auto end = comma == std::string::npos ? compact.size() : comma;
        sections.push_back(std::string_view(compact).substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // A trailing or doubled comma leaves an empty section, reported before any number is read.
    for (auto section : sections) {
        if (section.empty()) return std::unexpected(CoreError(CoreError::EmptyPageSection{}));
    }

    std::vector<std::uint64_t> pages;
    // One flag per page up to 1048576 pages. Above that the vector stays empty and take searches
    // the pages found so far; page_count is not 0 here, so empty means just that.
    std::vector<bool> taken(page_count > (1u << 20) ? 0 : page_count, false);
    const auto take = [&](std::uint64_t page) -> bool {
        if (page < 1 || page > page_count) return false;
        const std::uint64_t index = page - 1;
        bool seen = false;
        if (!taken.empty()) {
            seen = taken[index];
            taken[index] = true;
        } else {
            for (auto p : pages) seen = seen || p == index;
        }
        if (!seen) pages.push_back(index);
        return true;
    };

    for (auto section : sections) {
        // Splits at the first dash; "2-4-6", "-3" and "3-" all fail as page numbers.
        const auto dash = section.find('-');
        if (dash != std::string_view::npos) {
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            if (!read_page_number(section.substr(0, dash), first) ||
                !read_page_number(section.substr(dash + 1), last)) {
                return std::unexpected(CoreError(CoreError::InvalidPageSection{}));
            }
            if (last < first) return std::unexpected(CoreError(CoreError::ReversedPageRange{}));
            // Pages past the end fail on the first one, so the loop never runs away.
            for (std::uint64_t page = first;; ++page) {
                // Reports the first page outside, not the end of the range: "3-9" with five pages
                // names page 6.
                if (!take(page)) return std::unexpected(CoreError(CoreError::PageOutOfRange{page}));
                // Tested before the increment, so "3-3" gives one page and the counter cannot wrap
                // past `last`.
                if (page == last) break;
            }
        } else {
            std::uint64_t page = 0;
            if (!read_page_number(section, page)) return std::unexpected(CoreError(CoreError::InvalidPageSection{}));
            if (!take(page)) return std::unexpected(CoreError(CoreError::PageOutOfRange{page}));
        }
    }
    return pages;
}

}  // namespace sorvane_core
