// A job with a back-channel to the virtual printer's own replies: what goes out on the
// stream, and which "STATE:" lines reach CUPS for each thing the printer says, or does not.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "filter.hpp"
#include "printer_watch.hpp"
#include "sorvane/files.hpp"
#include "sorvane/vprinter.hpp"
#include "sorvane_test/pdf_writer.hpp"
#include "sorvane_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvane_core::UniqueFd;
using sorvane_vprinter::PrinterState;

// Both commands go out together and count as one query; the tests compare the output byte for byte
// against this text.
constexpr std::string_view request = "~HQES\r\n~HS\r\n";
// The order matters: states_line removes one reason from this list and expects the others in the
// same sequence.
constexpr std::string_view cleared_all =
    "media-empty-error,marker-supply-empty-error,cover-open-error,paused-error,cutter-error,"
    "printhead-too-hot-error,printhead-too-cold-error,media-low-warning";

// Each end has its own owner, so a test can close one end early while the other stays open.
struct Pipe {
    UniqueFd read, write;
    static Pipe make() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        return {UniqueFd(fds[0]), UniqueFd(fds[1])};
    }
};

std::string read_back(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

struct Job {
    std::string output;  // what the printer received
    std::string status;  // what CUPS was told
    std::chrono::steady_clock::duration took{};
};

// Silent keeps the back-channel's write end open, so the filter has to wait out its deadline.
// Closed gives end of file at once, and None passes -1 as the descriptor.
enum class Channel { Answers, Silent, Closed, None };

// Runs one job whose printer answers each query in the next of `states`, says nothing, or
// whose back-channel is closed or absent.
Job run_job(const fs::path& pdf, Channel channel, std::vector<PrinterState> states = {}, const char* copies = "1") {
    auto out = Pipe::make();
    auto back = Pipe::make();
    UniqueFd status(::memfd_create("status", MFD_CLOEXEC));
    if (channel == Channel::Closed) back.write = UniqueFd();
    // The printer thread fills the output while the filter runs, so it may be read only after the
    // join below.
    Job job;
    std::jthread printer([&] {
        char buffer[65536];
        std::size_t answered = 0;
        for (ssize_t got; (got = ::read(out.read.get(), buffer, sizeof buffer)) > 0;) {
            job.output.append(buffer, static_cast<std::size_t>(got));
            // The whole output is searched again after each read, because a request can be split
            // across two reads. `seen` counts requests from the start and `answered` those already
            // dealt with: once one reply is sent, the first request is skipped and the second gets
            // states[1].
            for (std::size_t at = 0, seen = 0; (at = job.output.find(request, at)) != std::string::npos;
                 at += request.size()) {
                if (++seen <= answered || answered >= states.size() || channel != Channel::Answers) continue;
                const auto state = states[answered++];
                const std::string reply =
                    sorvane_vprinter::host_query_reply(sorvane_vprinter::HostQuery::ErrorStatus, state, 1218) +
                    sorvane_vprinter::host_query_reply(sorvane_vprinter::HostQuery::HostStatus, state, 1218);
                EXPECT_TRUE(sorvane_core::write_all(back.write.get(), reply));
            }
        }
    });
    sorvane_filter::JobEnvironment environment;
    environment.back_channel = channel == Channel::None ? -1 : back.read.get();
    environment.status_fd = status.get();
    // Keeps the silent case short, as the filter waits this long for a reply that does not come.
    environment.report_deadline = 300ms;
    const auto started = std::chrono::steady_clock::now();
    // The arguments follow the CUPS filter order: job, user, title, copies, options, file. The
    // options are empty, so the label settings are the defaults.
    const auto done = sorvane_filter::run_filter({"sorvane-filter", "1", "u", "t", copies, "", pdf.string()}, -1,
                                                 out.write.get(), environment);
    job.took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(done) << (done ? "" : done.error());
    // The printer thread reads until end of file, so the write end must be closed before the join,
    // or the join would wait for ever.
    out.write = UniqueFd();
    printer.join();
    job.status = read_back(status.get());
    return job;
}

// Builds the lines expected for one report: the reason that is set, then the others cleared in
// list order. An empty `set` gives no "+" line and clears all the reasons.
std::string states_line(std::string_view set) {
    std::string cleared;
    for (std::string_view rest = cleared_all; !rest.empty();) {
        const auto comma = rest.find(',');
        const auto reason = rest.substr(0, comma);
        if (reason != set) cleared += std::string(cleared.empty() ? "" : ",") + std::string(reason);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return (set.empty() ? "" : "STATE: +" + std::string(set) + "\n") + "STATE: -" + cleared + "\n";
}

class PrinterWatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The pages measure 288 by 432 points, which is 4x6 inches, the default label.
        sorvane_test::write_file(pdf_, sorvane_test::make_pdf({{288, 432, 0, {{20, 20, 100, 100}}},
                                                               {288, 432, 0, {{100, 200, 50, 50}}}}));
        // A run without a back-channel gives the plain label stream, which the tests then expect
        // to find unchanged between the queries.
        labels_ = run_job(pdf_, Channel::None).output;
        ASSERT_TRUE(labels_.starts_with("CT~~CD,~CC^~CT~\n^XA")) << "no back-channel: the labels alone, not " << labels_.substr(0, 40);
    }
    sorvane_test::TempDir work_;
    // Built from work_, which must therefore be declared before it.
    fs::path pdf_ = work_.path() / "two.pdf";
    std::string labels_;
};

TEST_F(PrinterWatch, ReportsWhatThePrinterSaysBeforeTheFirstLabelAndAfterTheLast) {
    struct Case {
        const char* name;
        std::vector<PrinterState> states;
        std::string status;
    };
    const std::string paper_out = states_line("media-empty-error") + "WARNING: The printer reports: paper out.\n";
    // The two states answer the query before the labels and the one after them, so each expected
    // status is two reports in a row. A lasting fault is reported both times, and a mended one is
    // cleared by the second report.
    const Case cases[] = {
        {"ready", {PrinterState::Ready, PrinterState::Ready}, states_line("") + states_line("")},
        {"out of paper throughout", {PrinterState::PaperOut, PrinterState::PaperOut}, paper_out + paper_out},
        {"paper loaded during the job", {PrinterState::PaperOut, PrinterState::Ready}, paper_out + states_line("")},
        {"paused", {PrinterState::Paused, PrinterState::Paused},
         states_line("paused-error") + "WARNING: The printer reports: paused.\n" + states_line("paused-error") +
             "WARNING: The printer reports: paused.\n"},
        {"head opened during the job", {PrinterState::Ready, PrinterState::HeadOpen},
         states_line("") + states_line("cover-open-error") + "WARNING: The printer reports: head open.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto job = run_job(pdf_, Channel::Answers, c.states);
        EXPECT_EQ(job.output, std::string(request) + labels_ + std::string(request));
        EXPECT_EQ(job.status, c.status);
    }
}

TEST_F(PrinterWatch, CopiesComeBetweenTheTwoQueries) {
    const auto job = run_job(pdf_, Channel::Answers, {PrinterState::Ready, PrinterState::Ready}, "2");
    // The label stream is repeated for each copy, and the second query waits until the last copy
    // has gone out.
    EXPECT_EQ(job.output, std::string(request) + labels_ + labels_ + std::string(request));
}

TEST_F(PrinterWatch, APrinterThatCannotAnswerLeavesTheQueueAlone) {
    for (const auto channel : {Channel::Silent, Channel::Closed}) {
        SCOPED_TRACE(channel == Channel::Silent ? "silent" : "closed");
        const auto job = run_job(pdf_, channel);
        // Asked once, never again, and nothing said to CUPS.
        EXPECT_EQ(job.output, std::string(request) + labels_);
        EXPECT_EQ(job.status, "");
        // The one wait is the first query's deadline (300 ms here), not a wait per query.
        EXPECT_LT(job.took, 5s);
    }
}

}  // namespace
