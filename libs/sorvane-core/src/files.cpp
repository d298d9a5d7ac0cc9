#include "sorvane/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace sorvane_core {

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::expected<void, int> UniqueFd::close() noexcept {
    if (fd_ < 0) return {};
    // Linux releases the descriptor even when close fails (EINTR included): never retry.
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, int> write_all(int fd, std::span<const std::uint8_t> bytes) {
    return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// `expected` is the size a regular file reports, a first guess that saves regrowing.
std::expected<std::string, int> read_to_end(int fd, std::size_t limit, std::size_t expected) {
    try {
        std::string out;
        std::size_t used = 0;
        // One byte more than a regular file's size, so its end is seen without a second buffer.
        out.resize(expected < limit ? expected + 1 : 64 * 1024);
        for (;;) {
            if (used == out.size()) {
                if (used > limit) return std::unexpected(EFBIG);
                out.resize(out.size() * 2);
            }
            const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno);
            }
            if (n == 0) break;
            used += static_cast<std::size_t>(n);
        }
        if (used > limit) return std::unexpected(EFBIG);
        out.resize(used);
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(ENOMEM);
    } catch (const std::length_error&) {
        return std::unexpected(ENOMEM);
    }
}

}  // namespace

std::expected<std::string, int> read_all(int fd, std::size_t limit) { return read_to_end(fd, limit, 64 * 1024); }

std::expected<std::string, int> read_file(const std::filesystem::path& path, std::size_t limit) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) return std::unexpected(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(errno);
    if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(info.st_mode)) return std::unexpected(ENODEV);
    if (static_cast<std::uint64_t>(info.st_size) > limit) return std::unexpected(EFBIG);
    return read_to_end(file.get(), limit, static_cast<std::size_t>(info.st_size));
}

std::string read_error_text(int err) { return err == ENODEV ? "Not a regular file" : std::strerror(err); }

namespace {

// The paths a termination signal removes. A handler may call only async-signal-safe functions,
// so the paths are copied here, whole, when the files are made; the handler reads them as
// they stand and calls unlink(2) alone.
constexpr int listed_max = 16;
struct Listed {
    std::atomic<int> state{0};  // 0 free, 1 being filled or emptied, 2 holds a path
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);
Listed listed[listed_max];

// The slot used, or -1 when the table is full (the file is then left to its owner alone).
int list_for_signals(const std::string& path) noexcept {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < listed_max; ++i) {
        int free = 0;
        if (listed[i].state.compare_exchange_strong(free, 1, std::memory_order_acquire)) {
            std::memcpy(listed[i].path, path.c_str(), path.size() + 1);
            listed[i].state.store(2, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void unlist(int slot) noexcept {
    if (slot >= 0) listed[slot].state.store(0, std::memory_order_release);
}

void remove_listed_then_die(int sig) {
    for (auto& entry : listed) {
        if (entry.state.load(std::memory_order_acquire) == 2) ::unlink(entry.path);
    }
    // SA_RESETHAND has restored the default action; the signal stays blocked until this
    // handler returns, and then ends the process with the status its sender expects.
    ::raise(sig);
}

}  // namespace

void remove_temp_files_on_termination_signals() {
    struct sigaction action {};
    action.sa_handler = remove_listed_then_die;
    action.sa_flags = SA_RESETHAND;
    ::sigemptyset(&action.sa_mask);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&action.sa_mask, sig);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        // A signal the parent chose to ignore (nohup) stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &action, nullptr);
    }
}

std::filesystem::path temp_folder() {
    const char* env = std::getenv("TMPDIR");
    std::string folder = env != nullptr && *env != '\0' ? env : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::expected<TempFile, int> TempFile::create(std::string_view prefix, std::string_view suffix) {
    return create_in(temp_folder(), prefix, suffix);
}

std::expected<TempFile, int> TempFile::create_in(const std::filesystem::path& folder, std::string_view prefix,
                                                 std::string_view suffix) {
    std::string name = (folder / prefix).native();
    name += "XXXXXX";
    name += suffix;
    // A termination signal between creating the file and listing it would leave the file
    // behind: held off until it is listed.
    sigset_t termination, previous;
    ::sigemptyset(&termination);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&termination, sig);
    ::pthread_sigmask(SIG_BLOCK, &termination, &previous);
    // mkostemps opens with O_CREAT | O_EXCL and mode 0600, and retries taken names itself.
    const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    const int error = errno;
    const int slot = fd < 0 ? -1 : list_for_signals(name);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) return std::unexpected(error);
    return TempFile(std::move(name), fd, slot);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)), slot_(std::exchange(other.slot_, -1)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

TempFile::~TempFile() { remove(); }

void TempFile::keep() noexcept { forget(); }

void TempFile::remove() noexcept {
    fd_.reset();
    // Unlinked before it leaves the signal table, so no moment passes in which neither removes it.
    if (!path_.empty()) ::unlink(path_.c_str());
    forget();
}

void TempFile::forget() noexcept {
    unlist(std::exchange(slot_, -1));
    path_.clear();
}

namespace {

int abort_fd = -1;
char abort_message[256];
std::size_t abort_message_size = 0;

void remove_listed_then_exit(int) {
    for (auto& entry : listed) {
        if (entry.state.load(std::memory_order_acquire) == 2) ::unlink(entry.path);
    }
    if (abort_fd >= 0) (void)!::write(abort_fd, abort_message, abort_message_size);
    ::_exit(1);
}

}  // namespace

void exit_cleanly_on_abort(int fd, std::string_view message) {
#if defined(__SANITIZE_ADDRESS__)
    // Sanitizer builds run with abort_on_error: their reports must end the process as they are.
    (void)fd, (void)message;
    return;
#endif
    abort_message_size = std::min(message.size(), sizeof abort_message);
    std::memcpy(abort_message, message.data(), abort_message_size);
    abort_fd = fd;
    struct sigaction action {};
    action.sa_handler = remove_listed_then_exit;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGABRT, &action, nullptr);
}

namespace {

int page_time_fd = -1;
PageTimeAnswer page_time_answer = PageTimeAnswer::ErrorLine;
unsigned page_time_seconds = 0;
volatile std::sig_atomic_t page_being_rendered = 0;

// Appends the decimal digits of `n`; async-signal-safe.
char* put_number(char* at, std::uint64_t n) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) *at++ = digits[--count];
    return at;
}

char* put_text(char* at, const char* text) {
    while (*text != '\0') *at++ = *text++;
    return at;
}

void page_took_too_long(int) {
    for (auto& entry : listed) {
        if (entry.state.load(std::memory_order_acquire) == 2) ::unlink(entry.path);
    }
    char message[256];
    char* at = message + 4;  // room for a reply's length
    const bool reply = page_time_answer == PageTimeAnswer::HostReply;
    // The host's error reply, its members in key order as every reply of the host.
    at = put_text(at, reply ? "{\"error\":\"Page " : "ERROR: Page ");
    at = put_number(at, static_cast<std::uint64_t>(page_being_rendered));
    at = put_text(at, " took longer than ");
    at = put_number(at, page_time_seconds);
    at = put_text(at, reply ? " seconds to render.\",\"helperOk\":true,\"ok\":false}" : " seconds to render.\n");
    const auto body = static_cast<std::uint32_t>(at - (message + 4));
    std::memcpy(message, &body, 4);
    const char* from = reply ? message : message + 4;
    (void)!::write(page_time_fd, from, static_cast<std::size_t>(at - from));
    ::_exit(1);
}

std::optional<std::uint64_t> whole_number_from_env(const char* name) {
    const char* env = std::getenv(name);
    if (env == nullptr || *env == '\0') return std::nullopt;
    std::uint64_t value = 0;
    const char* end = env + std::strlen(env);
    if (const auto [ptr, ec] = std::from_chars(env, end, value); ec == std::errc() && ptr == end) return value;
    return std::nullopt;
}

}  // namespace

void limit_page_time(int fd, PageTimeAnswer answer, unsigned default_seconds) {
    const std::uint64_t seconds = whole_number_from_env("SORVANE_PAGE_SECONDS").value_or(default_seconds);
    if (seconds == 0 || seconds > 86400 * 7) return;
    page_time_fd = fd;
    page_time_answer = answer;
    page_time_seconds = static_cast<unsigned>(seconds);
    struct sigaction action {};
    action.sa_handler = page_took_too_long;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
}

PageWatch::PageWatch(std::uint64_t number) {
    if (page_time_seconds == 0) return;
    page_being_rendered = static_cast<std::sig_atomic_t>(std::min<std::uint64_t>(number, INT_MAX));
    ::alarm(page_time_seconds);
}

PageWatch::~PageWatch() {
    if (page_time_seconds != 0) ::alarm(0);
}

void limit_memory(std::uint64_t default_mib) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const std::uint64_t mib = whole_number_from_env("SORVANE_MEMORY_LIMIT_MB").value_or(default_mib);
    if (mib == 0 || mib > (RLIM_INFINITY >> 20)) return;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
    const rlim_t wanted = static_cast<rlim_t>(mib) << 20;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_AS, &limit);
#else
    (void)default_mib;
#endif
}

void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open(2) takes the lowest free number, which is `fd` itself: the ones below are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened != fd && opened >= 0) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

int quiet_library_diagnostics() {
    const int own = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return STDERR_FILENO;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) {
        if (null >= 0) ::close(null);
        ::close(own);
        return STDERR_FILENO;
    }
    ::close(null);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(own)));
#endif
    return own;
}

mode_t default_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

namespace {

// The file a chain of links ends at (the path itself when it is no link), so a link someone
// keeps (a dotfile pointing into a repository) stays a link and its target gets the content.
// Relative targets count from the link's own folder; a dangling link names the file to create.
std::expected<std::filesystem::path, int> final_target(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(current, ec);
        if (ec) return std::unexpected(ec.value());
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return std::unexpected(ELOOP);
}

}  // namespace

std::optional<std::string> replace_file_atomically(const std::filesystem::path& link_or_path, const std::string& text,
                                                   mode_t mode) {
    const auto resolved = final_target(link_or_path);
    if (!resolved) return std::string(std::strerror(resolved.error()));
    const std::filesystem::path& path = *resolved;
    auto temp = TempFile::create_in(path.parent_path(), "." + path.filename().native() + ".", "");
    if (!temp) return std::string(std::strerror(temp.error()));
    // The mode is set before the swap, so the file never appears with the temporary's 0600.
    if (::fchmod(temp->fd(), mode) != 0) return std::string(std::strerror(errno));
    if (auto written = write_all(temp->fd(), text); !written) return std::string(std::strerror(written.error()));
    if (::fsync(temp->fd()) != 0) return std::string(std::strerror(errno));
    if (auto closed = temp->finish(); !closed) return std::string(std::strerror(closed.error()));
    if (::rename(temp->path().c_str(), path.c_str()) != 0) return std::string(std::strerror(errno));
    temp->keep();
    return std::nullopt;
}

}  // namespace sorvane_core
