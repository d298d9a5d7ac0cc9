// Cutting a raw job into label documents and host queries as its bytes arrive. A printer
// reads a network job as one stream: formats run from ^XA to ^XZ, and the "immediate" tilde
// commands (~HS, ~HQES, the prefix changes) act wherever they stand, even inside a format.

#include <algorithm>

#include "sorvane/vprinter.hpp"

namespace sorvane_vprinter {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\0'; }

// The two (or more) letters after position `at`, upper-cased; shorter when the bytes run out.
std::string letters(const std::string& text, std::size_t at, std::size_t n) {
    std::string out;
    for (std::size_t i = at; i < text.size() && out.size() < n; ++i) out += upper(text[i]);
    return out;
}

// A new prefix or delimiter must be a visible character.
bool usable(char c) { return c > ' ' && c < 0x7F; }

using Event = JobStream::Event;

Event stray_event(Event::Kind kind, std::size_t bytes) {
    Event e;
    e.kind = kind;
    e.bytes = bytes;
    return e;
}

Event query_event(HostQuery query) {
    Event e;
    e.kind = Event::Kind::Query;
    e.query = query;
    return e;
}

}  // namespace

void JobStream::flush_stray(std::vector<Event>& out) {
    if (stray_ == 0) return;
    out.push_back(stray_event(Event::Kind::Stray, stray_));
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
    if (skipping_) {
        out.push_back(stray_event(Event::Kind::Oversized, skipped_ + pending_.size()));
    } else if (in_label_) {
        out.push_back(stray_event(Event::Kind::Unfinished, pending_.size()));
    } else {
        stray_ += static_cast<std::size_t>(std::count_if(pending_.begin(), pending_.end(), [](char c) { return !is_space(c); }));
    }
    flush_stray(out);
    pending_.clear();
    in_label_ = skipping_ = false;
    skipped_ = label_scan_ = 0;
    return out;
}

void JobStream::scan(std::vector<Event>& out, bool at_end) {
    for (;;) {
        if (skipping_) {
            // Inside an oversized label: everything up to its ^XZ goes.
            std::size_t end = std::string::npos;
            for (std::size_t i = 0; i + 2 < pending_.size(); ++i) {
                if (pending_[i] == prefixes_.caret && letters(pending_, i + 1, 2) == "XZ") {
                    end = i + 3;
                    break;
                }
            }
            if (end == std::string::npos) {
                const std::size_t keep = std::min<std::size_t>(pending_.size(), 2);
                skipped_ += pending_.size() - keep;
                pending_.erase(0, pending_.size() - keep);
                return;
            }
            out.push_back(stray_event(Event::Kind::Oversized, skipped_ + end));
            pending_.erase(0, end);
            skipping_ = false;
            skipped_ = 0;
            continue;
        }
        if (in_label_) {
            std::size_t i = label_scan_;
            bool waiting = false;
            bool closed = false;
            while (i < pending_.size()) {
                const char c = pending_[i];
                if (c != prefixes_.caret && c != prefixes_.tilde) {
                    ++i;
                    continue;
                }
                const std::size_t need = c == prefixes_.tilde && letters(pending_, i + 1, 2) == "HQ" ? 5 : 3;
                if (i + need > pending_.size() && !at_end) {
                    waiting = true;
                    break;
                }
                const std::string name = letters(pending_, i + 1, 2);
                if (c == prefixes_.caret && name == "XZ") {
                    Event label;
                    label.document = pending_.substr(0, i + 3);
                    label.prefixes = label_prefixes_;
                    out.push_back(std::move(label));
                    pending_.erase(0, i + 3);
                    in_label_ = false;
                    closed = true;
                    break;
                }
                if (c == prefixes_.tilde && name == "HS") {
                    out.push_back(query_event(HostQuery::HostStatus));
                    pending_.erase(i, 3);
                    continue;
                }
                if (c == prefixes_.tilde && name == "HQ" && letters(pending_, i + 3, 2) == "ES") {
                    out.push_back(query_event(HostQuery::ErrorStatus));
                    pending_.erase(i, 5);
                    continue;
                }
                ++i;
            }
            if (closed) continue;
            label_scan_ = waiting ? i : pending_.size();
            if (pending_.size() > max_document_bytes) {
                skipping_ = true;
                skipped_ = pending_.size();
                pending_.clear();
                in_label_ = false;
                continue;
            }
            return;
        }
        // Between labels. A cursor walks the bytes, which are dropped once, when the walk stops:
        // noise full of prefixes must not cost a move of the whole buffer per byte.
        std::size_t head = 0;
        const auto drop_walked = [&] { pending_.erase(0, head); };
        for (;;) {
            std::size_t i = head;
            while (i < pending_.size() && pending_[i] != prefixes_.caret && pending_[i] != prefixes_.tilde) ++i;
            const auto count_stray = [&](std::size_t end) {
                for (std::size_t k = head; k < end; ++k)
                    if (!is_space(pending_[k])) ++stray_;
                head = end;
            };
            if (i == pending_.size()) {
                // The "CT" of the idiom below may be all that has come so far.
                std::size_t keep = 0;
                if (!at_end && i >= head + 1 && upper(pending_[i - 1]) == 'C') keep = 1;
                if (!at_end && i >= head + 2 && letters(pending_, i - 2, 2) == "CT") keep = 2;
                count_stray(i - keep);
                drop_walked();
                return;
            }
            // "CT~~CD,~CC^~CT~", which our encoder and other drivers send before every label to
            // put the prefixes back, starts with "CT~": a no-op for a printer on the usual prefixes.
            if (i >= head + 2 && pending_[i] == prefixes_.tilde && letters(pending_, i - 2, 2) == "CT") {
                if (i + 1 >= pending_.size() && !at_end) {
                    count_stray(i - 2);
                    drop_walked();
                    return;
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
                drop_walked();
                return;
            }
            if (c == prefixes_.caret && name == "XA") {
                flush_stray(out);
                drop_walked();
                in_label_ = true;
                label_prefixes_ = prefixes_;
                label_scan_ = 3;
                break;
            }
            if (changes_prefix) {
                const char value = pending_[head + 3];
                if (usable(value)) {
                    if (name == "CC") prefixes_.caret = value;
                    if (name == "CT") prefixes_.tilde = value;
                    if (name == "CD") prefixes_.delimiter = value;
                }
                head += 4;
                continue;
            }
            if (c == prefixes_.tilde && name == "HS") {
                flush_stray(out);
                out.push_back(query_event(HostQuery::HostStatus));
                head += 3;
                continue;
            }
            if (c == prefixes_.tilde && name == "HQ" && letters(pending_, head + 3, 2) == "ES") {
                flush_stray(out);
                out.push_back(query_event(HostQuery::ErrorStatus));
                head += 5;
                continue;
            }
            // A command outside any format that we do not act on: the prefix counts as stray and
            // the scan goes on after it.
            ++stray_;
            ++head;
        }
    }
}

}  // namespace sorvane_vprinter
