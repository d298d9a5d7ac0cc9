#pragma once
// The POSIX file chores, written once: descriptor ownership, whole writes and reads, private
// temporary files, and whole-file replacement that readers never see half done. Errors are
// errno values unless a function says otherwise; nothing here throws.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace sorvane_core {

// Owns one file descriptor and closes it once, when dropped or on close(). Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor held (if any) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and reports close(2)'s error: a full disk may show only there. Closed
    // either way, so it is never closed twice.
    [[nodiscard]] std::expected<void, int> close() noexcept;

private:
    int fd_ = -1;
};

// Writes every byte, retrying after EINTR and short writes.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

// Reads until end of input, refusing more than `limit` bytes (EFBIG); ENOMEM when memory runs out.
[[nodiscard]] std::expected<std::string, int> read_all(int fd, std::size_t limit);
// The whole of a regular file, refusing more than `limit` bytes (EFBIG, checked from the size
// before reading), folders (EISDIR) and anything else that is not a regular file (ENODEV):
// a FIFO would hang the reader and a device like /dev/zero never ends. Never blocks on opening.
// Links are followed.
[[nodiscard]] std::expected<std::string, int> read_file(const std::filesystem::path& path, std::size_t limit);

// strerror's text, except ENODEV from read_file: "Not a regular file".
std::string read_error_text(int err);

// $TMPDIR, or /tmp when it is unset or empty; trailing slashes dropped.
std::filesystem::path temp_folder();

// A private temporary file: prefix + six letters or digits + suffix, created with O_EXCL and
// O_CLOEXEC, mode 0600 (mkostemps), so no one else made it, can read it, or planted a link
// at its name. Unlinked when dropped unless kept, and on a termination signal in programs that
// asked for that (remove_temp_files_on_termination_signals). Move-only.
class TempFile {
public:
    // In temp_folder().
    [[nodiscard]] static std::expected<TempFile, int> create(std::string_view prefix, std::string_view suffix);
    // In `folder`, for a file that is to be renamed within that folder's file system.
    [[nodiscard]] static std::expected<TempFile, int> create_in(const std::filesystem::path& folder,
                                                                std::string_view prefix, std::string_view suffix);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    // -1 once finished.
    int fd() const { return fd_.get(); }
    // Closes the file, reporting close(2)'s error, before its path is handed to another
    // program: that program must not get a cut file.
    [[nodiscard]] std::expected<void, int> finish() noexcept { return fd_.close(); }
    // Leaves the path alone when dropped: a rename has taken the file over.
    void keep() noexcept;

private:
    TempFile(std::filesystem::path path, int fd, int slot) : path_(std::move(path)), fd_(fd), slot_(slot) {}
    void remove() noexcept;
    void forget() noexcept;

    std::filesystem::path path_;
    UniqueFd fd_;
    int slot_ = -1;  // in the signal handler's table; -1 when not listed there
};

// For programs (never called by a library): SIGTERM, SIGINT and SIGHUP first remove every
// TempFile the process holds, then end the process as the signal would have (default action,
// re-raised). CUPS cancels a job with SIGTERM, and a browser ends its host the same way.
// Covers up to 16 temporary files at once; the handler only unlinks pre-computed paths.
void remove_temp_files_on_termination_signals();

// For programs, first thing in main: descriptors 0, 1 and 2 are made open, so that no file
// opened later takes one of their numbers (a job copy on descriptor 1 would swallow the
// output, and success would be reported). A closed one gets /dev/null opened the other way
// round: reading the output streams or writing standard input fails, so nothing is lost silently.
void open_standard_descriptors();

// For programs that speak on stderr in a set form (CUPS reads "ERROR:" lines from the filter):
// descriptor 2 then leads to /dev/null, so what libraries print on their own (image decoders,
// fonts, PDF warnings) never reaches the reader; the program's own lines go to the returned
// descriptor, a copy of the old stderr. Sanitizer reports go there too. Returns 2 when the
// copy cannot be made, leaving stderr as it was.
int quiet_library_diagnostics();

// For programs: when the process aborts (Poppler, for one, calls abort() when an allocation
// fails, which a memory cap makes possible), the TempFiles listed for termination signals are
// removed, `message` goes to `fd`, and the process exits with status 1 instead of dumping
// core. `message` is copied (up to 256 bytes). Not in AddressSanitizer builds, whose reports
// end in abort().
void exit_cleanly_on_abort(int fd, std::string_view message);

// The address-space cap of limit_memory when SORVANE_MEMORY_LIMIT_MB does not say otherwise:
// far above any real label (a 4 x 6 inch page at 600 dpi renders to about 35 MB, the largest
// label a printer takes to well under 1 GiB), far below what a hostile document would take
// the machine down with.
inline constexpr std::uint64_t default_memory_limit_mib = 4096;

// For programs: caps the address space (RLIMIT_AS) at $SORVANE_MEMORY_LIMIT_MB MiB when that
// is a whole number (0: no cap of ours), else at `default_mib`, so that an allocation a
// hostile document asks for fails (and becomes an error) before the machine swaps. A lower
// cap already set by the parent (ulimit -v) stays. Nothing under AddressSanitizer or
// ThreadSanitizer, which reserve terabytes of address space for their shadow memory.
void limit_memory(std::uint64_t default_mib = default_memory_limit_mib);

// How a program that gives up on a slow page says so.
enum class PageTimeAnswer {
    ErrorLine,    // "ERROR: Page N took longer than S seconds to render.\n", as CUPS reads it
    HostReply,    // one framed {"error":"Page N took ...","helperOk":true,"ok":false} reply, as a browser reads it
};

// For programs: a page that renders for longer than $SORVANE_PAGE_SECONDS seconds (a whole
// number; 0: no bound), else `default_seconds`, ends the process: the TempFiles are removed,
// the answer goes to `fd`, the status is 1. Some PDFs of a few hundred bytes (a pattern with a
// microscopic step, forms drawing forms) render for hours, and Poppler has no way to stop a
// page from outside. PageWatch marks the page being rendered.
void limit_page_time(int fd, PageTimeAnswer answer, unsigned default_seconds);

// While it lives, page `number` (from 1) is being rendered and the clock of limit_page_time
// runs. Nothing when no program asked for a bound.
class PageWatch {
public:
    explicit PageWatch(std::uint64_t number);
    ~PageWatch();
    PageWatch(const PageWatch&) = delete;
    PageWatch& operator=(const PageWatch&) = delete;
};

// 0666 less the process's file-creation mask: what a plain create would give.
mode_t default_file_mode();
// Writes `text` to a temporary file beside `path` with `mode`, then renames it over `path`:
// a reader (another process, or after a crash) sees the old content or the new, never a cut
// one. When `path` is a symbolic link, the file it leads to is replaced (in its own folder)
// and the link stays. Returns the system's error text on failure, leaving `path` as it was.
std::optional<std::string> replace_file_atomically(const std::filesystem::path& path, const std::string& text,
                                                   mode_t mode);

}  // namespace sorvane_core
