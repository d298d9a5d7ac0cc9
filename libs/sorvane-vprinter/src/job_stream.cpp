// Cutting a raw job into label documents and host queries as its bytes arrive. A printer
// reads a network job as one stream: formats run from ^XA to ^XZ, and the "immediate" tilde
// commands (~HS, ~HQES, the prefix changes) act wherever they stand, even inside a format.

#include <algorithm>

#include "sorvane/vprinter.hpp"
#include "zpl_text.hpp"

namespace sorvane_vprinter {

namespace {

// The `n` characters from `at` on, upper-cased; fewer when the bytes run out.
std::string letters(const std::string& text, std::size_t at, std::size_t n) {
    std::string out;
    for (std::size_t i = at; i < text.size() && out.size() < n; ++i) out += upper(text[i]);
    return out;
}

// A new prefix or delimiter must be a visible character.
bool usable(char c) { return c > ' ' && c < 0x7F; }

}  // namespace

void JobStream::flush_stray(std::vector<Event>& out) {
    if (stray_ == 0) return;
    out.emplace_back(std::in_place_type<Stray>, stray_);
    stray_ = 0;
}

std::vector<JobStream::Event> JobStream::feed(std::string_view bytes) {
    std::vector<Event> out;
    pending_.append(bytes);
    scan(out, false);
    return out;
}

std::vector<JobStream::Event> JobStream::finish() {
    std::vector<Event> out;
    scan(out, true);
    switch (mode_) {
        case Mode::SkippingOversized: out.emplace_back(std::in_place_type<Oversized>, skipped_ + pending_.size()); break;
        case Mode::InLabel: out.emplace_back(std::in_place_type<Unfinished>, pending_.size()); break;
        case Mode::BetweenLabels:
            stray_ += static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(),
                                                             [](char c) { return !is_space_or_nul(c); }));
            break;
    }
    flush_stray(out);
    pending_.clear();
    mode_ = Mode::BetweenLabels;
    skipped_ = label_scan_ = 0;
    return out;
}

void JobStream::scan(std::vector<Event>& out, bool at_end) {
    for (;;) {
        Step step = Step::NeedMore;
        switch (mode_) {
            case Mode::BetweenLabels: step = between_labels(out, at_end); break;
            case Mode::InLabel: step = in_label(out, at_end); break;
            case Mode::SkippingOversized: step = skipping_oversized(out); break;
        }
        if (step == Step::NeedMore) return;
    }
}

// Between labels. A cursor walks the bytes, which are dropped once, when the walk stops:
// noise full of prefixes must not cost a move of the whole buffer per byte.
JobStream::Step JobStream::between_labels(std::vector<Event>& out, bool at_end) {
    std::size_t head = 0;
    const auto count_stray = [&](std::size_t end) {
        for (; head < end; ++head)
            if (!is_space_or_nul(pending_[head])) ++stray_;
    };
    const auto stop = [&](Step step) {
        pending_.erase(0, head);
        return step;
    };
    for (;;) {
        std::size_t i = head;
        while (i < pending_.size() && pending_[i] != prefixes_.caret && pending_[i] != prefixes_.tilde) ++i;
        if (i == pending_.size()) {
            // The "CT" of the idiom below may be all that has come so far.
            std::size_t keep = 0;
            if (!at_end && i >= head + 1 && upper(pending_[i - 1]) == 'C') keep = 1;
            if (!at_end && i >= head + 2 && letters(pending_, i - 2, 2) == "CT") keep = 2;
            count_stray(i - keep);
            return stop(Step::NeedMore);
        }
        // "CT~~CD,~CC^~CT~", which our encoder and other drivers send before every label to
        // put the prefixes back, starts with "CT~": a no-op for a printer on the usual prefixes.
        if (i >= head + 2 && pending_[i] == prefixes_.tilde && letters(pending_, i - 2, 2) == "CT") {
            if (i + 1 >= pending_.size() && !at_end) {
                count_stray(i - 2);
                return stop(Step::NeedMore);
            }
            if (i + 1 < pending_.size() && pending_[i + 1] == prefixes_.tilde) {
                count_stray(i - 2);
                head += 3;
                continue;
            }
        }
        count_stray(i);
        const char c = pending_[head];
        const std::string name = letters(pending_, head + 1, 2);
        const bool changes_prefix = name == "CC" || name == "CT" || name == "CD";
        const std::size_t need = changes_prefix ? 4 : (c == prefixes_.tilde && name == "HQ") ? 5 : 3;
        if (pending_.size() - head < need) {
            if (at_end) {
                stray_ += pending_.size() - head;
                head = pending_.size();
            }
            return stop(Step::NeedMore);
        }
        if (c == prefixes_.caret && name == "XA") {
            flush_stray(out);
            mode_ = Mode::InLabel;
            label_prefixes_ = prefixes_;
            label_scan_ = 3;
            return stop(Step::GoOn);
        }
        head += act_between_labels(head, name, out);
    }
}

// The command at `at` (whole in pending_), which is not ^XA: how many bytes it takes.
std::size_t JobStream::act_between_labels(std::size_t at, const std::string& name, std::vector<Event>& out) {
    const char c = pending_[at];
    if (name == "CC" || name == "CT" || name == "CD") {
        const char value = pending_[at + 3];
        if (usable(value)) {
            if (name == "CC") prefixes_.caret = value;
            if (name == "CT") prefixes_.tilde = value;
            if (name == "CD") prefixes_.delimiter = value;
        }
        return 4;
    }
    if (c == prefixes_.tilde && name == "HS") {
        flush_stray(out);
        out.emplace_back(std::in_place_type<Query>, HostQuery::HostStatus);
        return 3;
    }
    if (c == prefixes_.tilde && name == "HQ" && letters(pending_, at + 3, 2) == "ES") {
        flush_stray(out);
        out.emplace_back(std::in_place_type<Query>, HostQuery::ErrorStatus);
        return 5;
    }
    // A command outside any format that we do not act on: the prefix counts as stray and the
    // scan goes on after it.
    ++stray_;
    return 1;
}

// Inside a label: looking for its ^XZ, answering queries on the way. A query is taken out of
// the label by moving the bytes after it down as the scan goes (`kept` trails `i`), so a label
// full of queries costs one pass, not a move of the rest of the label per query.
JobStream::Step JobStream::in_label(std::vector<Event>& out, bool at_end) {
    std::size_t i = label_scan_;
    std::size_t kept = label_scan_;
    const auto keep = [&](std::size_t n) {
        if (kept != i) std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(i),
                                 pending_.begin() + static_cast<std::ptrdiff_t>(i + n),
                                 pending_.begin() + static_cast<std::ptrdiff_t>(kept));
        kept += n;
        i += n;
    };
    while (i < pending_.size()) {
        const char c = pending_[i];
        if (c != prefixes_.caret && c != prefixes_.tilde) {
            keep(1);
            continue;
        }
        const std::string name = letters(pending_, i + 1, 2);
        const std::size_t need = c == prefixes_.tilde && name == "HQ" ? 5 : 3;
        if (i + need > pending_.size() && !at_end) break;
        if (c == prefixes_.caret && name == "XZ") {
            keep(3);
            // The label takes the buffer over; only what follows its ^XZ is copied.
            std::string rest = pending_.substr(i);
            pending_.resize(kept);
            out.emplace_back(std::in_place_type<Label>, std::move(pending_), label_prefixes_);
            pending_ = std::move(rest);
            mode_ = Mode::BetweenLabels;
            return Step::GoOn;
        }
        if (c == prefixes_.tilde && name == "HS") {
            out.emplace_back(std::in_place_type<Query>, HostQuery::HostStatus);
            i += 3;
            continue;
        }
        if (c == prefixes_.tilde && name == "HQ" && letters(pending_, i + 3, 2) == "ES") {
            out.emplace_back(std::in_place_type<Query>, HostQuery::ErrorStatus);
            i += 5;
            continue;
        }
        keep(1);
    }
    pending_.erase(kept, i - kept);
    label_scan_ = kept;
    if (pending_.size() > max_document_bytes) {
        mode_ = Mode::SkippingOversized;
        skipped_ = pending_.size();
        pending_.clear();
        return Step::GoOn;
    }
    return Step::NeedMore;
}

// Inside an oversized label: everything up to its ^XZ goes.
JobStream::Step JobStream::skipping_oversized(std::vector<Event>& out) {
    for (std::size_t i = 0; i + 2 < pending_.size(); ++i) {
        if (pending_[i] == prefixes_.caret && letters(pending_, i + 1, 2) == "XZ") {
            out.emplace_back(std::in_place_type<Oversized>, skipped_ + i + 3);
            pending_.erase(0, i + 3);
            mode_ = Mode::BetweenLabels;
            skipped_ = 0;
            return Step::GoOn;
        }
    }
    // The last two bytes may be the start of the ^XZ.
    const std::size_t keep = std::min<std::size_t>(pending_.size(), 2);
    skipped_ += pending_.size() - keep;
    pending_.erase(0, pending_.size() - keep);
    return Step::NeedMore;
}

}  // namespace sorvane_vprinter
