// Cutting a job stream into labels, queries and stray bytes, whatever the pieces it arrives in.

#include <gtest/gtest.h>

#include "sorvane/overloaded.hpp"
#include "sorvane/vprinter.hpp"

using namespace sorvane_vprinter;

namespace {

// Events as short texts: "label:<document>", "query:HS", "stray:N", ...
std::vector<std::string> describe(const std::vector<JobStream::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        out.push_back(std::visit(
            sorvane_core::overloaded{
                [](const JobStream::Label& l) -> std::string {
                    return "label:" + l.document + (l.prefixes == Prefixes{} ? "" : " with prefixes");
                },
                [](const JobStream::Query& q) -> std::string {
                    return q.query == HostQuery::HostStatus ? "query:HS" : "query:HQES";
                },
                [](const JobStream::Stray& s) -> std::string { return "stray:" + std::to_string(s.bytes); },
                [](const JobStream::Oversized& o) -> std::string { return "oversized:" + std::to_string(o.bytes); },
                [](const JobStream::Unfinished& u) -> std::string { return "unfinished:" + std::to_string(u.bytes); },
            },
            e));
    }
    return out;
}

std::vector<std::string> run(const std::string& stream, std::size_t piece) {
    JobStream js;
    std::vector<JobStream::Event> all;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        auto events = js.feed(std::string_view(stream).substr(at, piece));
        all.insert(all.end(), events.begin(), events.end());
    }
    auto rest = js.finish();
    all.insert(all.end(), rest.begin(), rest.end());
    return describe(all);
}

}  // namespace

TEST(JobStream, CutsTheSameEventsWhateverThePieces) {
    const std::string ours = "CT~~CD,~CC^~CT~\n^XA\n^PW8\n^XZ\n";
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"our encoder's documents, twice", ours + ours, {"label:^XA\n^PW8\n^XZ", "label:^XA\n^PW8\n^XZ"}},
        {"host queries outside and inside a label", "~HS^XA^PW8~HQES^XZ~hqes",
         {"query:HS", "query:HQES", "label:^XA^PW8^XZ", "query:HQES"}},
        {"queries among a label's data", "^XA^GFA,2,2,1,F~HS0~hqesF~HS~HS0^XZ",
         {"query:HS", "query:HQES", "query:HS", "query:HS", "label:^XA^GFA,2,2,1,F0F0^XZ"}},
        {"garbage between labels", "^XA^XZhello ^XA^XZ\n", {"label:^XA^XZ", "stray:5", "label:^XA^XZ"}},
        {"a command outside a label", "^FO1,1^XA^XZ", {"stray:6", "label:^XA^XZ"}},
        {"cut inside a label", "^XA^PW8^GFA,1,1,1,F", {"unfinished:19"}},
        {"changed prefixes", "~CC#~CT!#XA#PW8!HS#XZ^XA", {"query:HS", "label:#XA#PW8#XZ with prefixes", "stray:3"}},
        {"lower-case commands", "^xa^pw8^xz", {"label:^xa^pw8^xz"}},
        {"binary noise", std::string("\x01\xff\x00\x7f", 4) + "^XA^XZ", {"stray:3", "label:^XA^XZ"}},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(1000)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(run(c.stream, piece), c.events);
        }
    }
}

TEST(JobStream, AnswersAQueryBeforeTheConnectionEnds) {
    JobStream js;
    EXPECT_EQ(describe(js.feed("~HS")), std::vector<std::string>{"query:HS"});
    EXPECT_EQ(describe(js.feed("~HQ")), std::vector<std::string>{});
    EXPECT_EQ(describe(js.feed("ES")), std::vector<std::string>{"query:HQES"});
    EXPECT_EQ(describe(js.feed("^XA^PW8^XZ")), std::vector<std::string>{"label:^XA^PW8^XZ"});
    EXPECT_TRUE(js.finish().empty());
}

TEST(JobStream, SkipsALabelLongerThanTheBoundAndGoesOn) {
    JobStream js;
    std::vector<std::string> events;
    const auto add = [&](const std::vector<JobStream::Event>& e) {
        const auto d = describe(e);
        events.insert(events.end(), d.begin(), d.end());
    };
    add(js.feed("^XA^GFA,1,1,1,"));
    const std::string chunk(1 << 20, 'F');
    for (std::size_t sent = 0; sent <= max_document_bytes; sent += chunk.size()) add(js.feed(chunk));
    add(js.feed("^FS^XZ^XA^PW8^XZ"));
    add(js.finish());
    const std::size_t total = 14 + (max_document_bytes / chunk.size() + 1) * chunk.size() + 6;
    EXPECT_EQ(events, (std::vector<std::string>{"oversized:" + std::to_string(total), "label:^XA^PW8^XZ"}));
}
