#include "filter.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>

#include "printer_watch.hpp"
#include "sorvane/files.hpp"
#include "sorvane/text.hpp"

namespace sorvane_filter {

namespace {

std::string error_text(int err) { return std::strerror(err); }

std::expected<void, std::string> write_out(int fd, std::string_view data) {
    if (auto written = sorvane_core::write_all(fd, data); !written) return std::unexpected(error_text(written.error()));
    return {};
}

// The whole of `from` (a spool file of ours) from its start, to `to`.
std::expected<void, std::string> copy_out(int from, int to) {
    if (::lseek(from, 0, SEEK_SET) != 0) return std::unexpected(error_text(errno));
    std::string buffer(std::size_t(1) << 16, '\0');
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(error_text(errno));
        if (n == 0) return {};
        if (auto w = write_out(to, std::string_view(buffer.data(), std::size_t(n))); !w) return w;
    }
}

std::expected<std::string, std::string> read_input(const std::vector<std::string>& args, int in_fd) {
    constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();
    if (args.size() == 6 || args[6].empty() || args[6] == "-") {
        auto data = sorvane_core::read_all(in_fd, no_limit);
        if (!data) return std::unexpected("Could not read PDF from stdin: " + error_text(data.error()));
        return std::move(*data);
    }
    const std::string& name = args[6];
    auto data = sorvane_core::read_file(name, no_limit);
    if (!data) return std::unexpected("Could not read " + name + ": " + sorvane_core::read_error_text(data.error()));
    return std::move(*data);
}

// The queue's defaults, or none when there is no PPD or it cannot be read: a missing default
// must not stop a job that prints fine on the built-in ones.
std::map<std::string, std::string> queue_defaults(const std::optional<std::filesystem::path>& ppd) {
    constexpr std::size_t ppd_limit = 4 << 20;
    if (!ppd || ppd->empty()) return {};
    const auto text = sorvane_core::read_file(*ppd, ppd_limit);
    if (!text) return {};
    return read_ppd_defaults(*text);
}

// The pages the job asks for, or nothing for every page. No filter before this one applies
// them: a PDF job comes straight here, and text and PostScript jobs come through converters
// (texttopdf, gstopdf) that print every page.
std::optional<std::vector<PageRange>> page_ranges(const std::map<std::string, std::string>& options) {
    const auto it = options.find("page-ranges");
    if (it == options.end()) return std::nullopt;
    return read_page_ranges(it->second);
}

// The job's title as CUPS passes it, or the job's number when it has none.
std::string job_title(const std::vector<std::string>& args) {
    const std::string_view title = sorvane_core::trim_unicode(args[3]);
    if (!title.empty()) return sorvane_core::lossy_utf8(title);
    return "job " + sorvane_core::lossy_utf8(args[1]);
}

}  // namespace

bool room_to_overlap_pages() {
    constexpr rlim_t roomy = rlim_t(1) << 30;
    struct rlimit space {};
    const bool room = ::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY || space.rlim_cur >= roomy;
    return room && std::thread::hardware_concurrency() != 1;
}

bool wants_help(const std::vector<std::string>& args) { return args.size() == 2 && args[1] == "--help"; }

bool wants_version(const std::vector<std::string>& args) { return args.size() == 2 && args[1] == "--version"; }

std::expected<void, std::string> run_filter(const std::vector<std::string>& args, int in_fd, int out_fd,
                                            const JobEnvironment& environment) {
    if (args.size() < 6) return std::unexpected(usage);
    const std::uint32_t copies = read_copies(args[4]);
    const auto options = with_queue_defaults(parse_job_options(args[5]), queue_defaults(environment.ppd));
    const sorvane_job::PrintConfig config = config_from_options(options);
    const auto ranges = page_ranges(options);

    auto input = read_input(args, in_fd);
    if (!input) return std::unexpected(input.error());
    if (input->size() < 4 || !input->starts_with("%PDF")) {
        return std::unexpected("Sorvane filter expects PDF input from CUPS.");
    }

    // Removed when this function returns, on every path, and on a cancel (see main).
    auto temp = sorvane_core::TempFile::create("sorvane-filter-", ".pdf");
    if (!temp) return std::unexpected(error_text(temp.error()));
    if (auto written = write_out(temp->fd(), *input); !written) return written;
    if (auto closed = temp->finish(); !closed) return std::unexpected(error_text(closed.error()));
    input->clear();
    input->shrink_to_fit();

    auto labels = sorvane_job::PdfLabelStream::open(temp->path(), {sorvane_job::PageSelection::All{}}, config);
    // The spool copy is ours and gone when the user reads the job's state: the message names
    // the job's title (the document's name as it was printed) instead.
    if (!labels) return std::unexpected(labels.error().for_file(job_title(args)).message());
    // A batch of labels then costs about what rendering its pages does.
    labels->overlap_pages(environment.overlap_pages);
    if (ranges) {
        labels->keep_pages([&](std::uint64_t index) { return selects_page(*ranges, index + 1); });
        // An empty job printed as success would leave the user waiting for labels that never come.
        if (labels->printed_pages() == 0) {
            return std::unexpected("Page range " + options.at("page-ranges") + " selects no page of this " +
                                   std::to_string(labels->page_count()) + "-page PDF.");
        }
    }

    // The printer is asked before the first label, so its answer (a few milliseconds on a
    // network) is read while pages convert, and once more after the last.
    PrinterWatch printer(environment.back_channel, environment.status_fd, environment.report_deadline);
    if (auto asked = printer.ask(out_fd); !asked) return std::unexpected(error_text(asked.error()));

    // Each label leaves as soon as it is encoded, so the printer starts on the first while
    // the rest are converted. Copies 2..N repeat the whole set after the first, read back from
    // a private spool file (removed however the job ends, a cancel included): a batch of
    // thousands of labels is never held in memory. Every label document ends in a line feed
    // (the encoder's tests hold it to that), so copies never run into each other.
    std::optional<sorvane_core::TempFile> spool;
    if (copies > 1) {
        auto made = sorvane_core::TempFile::create("sorvane-filter-", ".zpl");
        if (!made) return std::unexpected(error_text(made.error()));
        spool = std::move(*made);
    }
    for (std::uint64_t page = 0; !labels->done(); ++page) {
        const auto document = labels->next();
        if (!document) return std::unexpected(document.error().message());
        const std::string_view separator = page > 0 ? "\n" : "";
        if (auto w = write_out(out_fd, separator); !w) return w;
        if (auto w = write_out(out_fd, *document); !w) return w;
        if (spool) {
            if (auto w = write_out(spool->fd(), separator); !w) return w;
            if (auto w = write_out(spool->fd(), *document); !w) return w;
        }
        printer.collect();
    }
    for (std::uint32_t i = 1; i < copies; ++i) {
        if (auto w = copy_out(spool->fd(), out_fd); !w) return w;
        printer.collect();
    }
    if (auto asked = printer.finish(out_fd); !asked) return std::unexpected(error_text(asked.error()));
    // Output goes out with write(2), unbuffered: a failed write is the flush failure.
    return {};
}

}  // namespace sorvane_filter
