#pragma once
// What a program promises about itself when hostile input arrives, said in one place: each
// main calls guard_program once, first thing, and a reader sees at a glance which program has
// which bound. Libraries never call anything here except the page marks (PageBeingDrawn),
// which do nothing unless a program asked for a page time bound.

#include <cstdint>
#include <optional>

namespace sorvane_core {

// The address-space cap a program asks for when $SORVANE_MEMORY_LIMIT_MB does not say
// otherwise: far above any real label (a 4 x 6 inch page at 600 dpi renders to about 35 MB,
// the largest label a printer takes to well under 1 GiB), far below what a hostile document
// would take the machine down with.
inline constexpr std::uint64_t default_memory_limit_mib = 4096;

// How a program that a guard ends (a page that took too long, an abort for memory) says so.
enum class GuardAnswer {
    // "ERROR: Out of memory.\n" or "ERROR: Page N took longer than S seconds to render.\n" on
    // the program's error descriptor, as CUPS reads a filter's stderr.
    ErrorLine,
    // One framed {"error":"...","helperOk":true,"ok":false} reply on stdout, as a browser reads
    // a native host: the host's error reply, its members in key order.
    HostReply,
};

struct ProgramGuards {
    // SIGTERM, SIGINT and SIGHUP first remove every TempFile the process holds, then end the
    // process as the signal would have (default action, re-raised). CUPS cancels a job with
    // SIGTERM, and a browser ends its host the same way. A signal the parent chose to ignore
    // (nohup) stays ignored.
    bool remove_temp_files_on_signals = true;
    // For programs that speak on stderr in a set form (CUPS reads "ERROR:" lines from the
    // filter): descriptor 2 then leads to /dev/null, so what libraries print on their own
    // (image decoders, fonts, PDF warnings) never reaches the reader; the program's own lines
    // go to the descriptor guard_program returns, a copy of the old stderr. Sanitizer reports
    // go there too.
    bool quiet_library_stderr = false;
    // RLIMIT_AS in MiB, so that an allocation a hostile document asks for fails (and becomes
    // an error) before the machine swaps. $SORVANE_MEMORY_LIMIT_MB overrides it when a whole
    // number (0: no cap of ours). A lower cap already set by the parent (ulimit -v) stays.
    // Nothing under AddressSanitizer or ThreadSanitizer, whose shadow memory needs terabytes.
    std::optional<std::uint64_t> memory_mib{};
    // A page drawn for longer than this ends the process with the page time answer, after the
    // temporary files are removed; status 1. $SORVANE_PAGE_SECONDS overrides it when a whole
    // number (0: no bound). Some PDFs of a few hundred bytes (a pattern with a microscopic
    // step, forms drawing forms) render for hours, and Poppler cannot stop a page from outside.
    std::optional<unsigned> page_seconds{};
    // When the process aborts (Poppler, for one, calls abort() when an allocation fails, which
    // a memory cap makes possible): the temporary files are removed, the out-of-memory answer
    // goes out and the status is 1 instead of a core dump. Not in AddressSanitizer builds, whose
    // reports end in abort().
    bool answer_out_of_memory_on_abort = false;
    GuardAnswer answer = GuardAnswer::ErrorLine;
    // Where a HostReply answer goes when not on stdout: a program whose replies travel on a
    // descriptor of their own (the window's document worker keeps its children off its reply
    // pipe) names it here.
    int reply_fd = -1;
};

// First thing in main: makes descriptors 0, 1 and 2 open (a closed one gets /dev/null, opened
// the other way round, so that no file opened later takes its number: a job copy on
// descriptor 1 would swallow the output, and success would be reported), ignores SIGPIPE (a
// reader that hangs up becomes a write error, not a silent death), then installs what `guards`
// asks for. Returns the descriptor for the program's own error lines: stderr, or its copy when
// library stderr is quieted. Once per process.
int guard_program(const ProgramGuards& guards);

// While it lives, page `number` (from 1) is being drawn. A library that draws pages marks them
// so; the clock behind it belongs to the program: only a program that asked for page_seconds
// runs one (alarm(2), process-wide), and a library alone never arms a timer. The program's
// page time answer names this page.
class PageBeingDrawn {
public:
    explicit PageBeingDrawn(std::uint64_t number) noexcept;
    ~PageBeingDrawn();
    PageBeingDrawn(const PageBeingDrawn&) = delete;
    PageBeingDrawn& operator=(const PageBeingDrawn&) = delete;
};

}  // namespace sorvane_core
