#include "sorvane/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "temp_list.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace sorvane_core {

namespace {

// ---------------------------------------------------------------------------------------------
// The TempFiles to remove when a guard ends the process. A handler may call only
// async-signal-safe functions, so the paths are copied here, whole, when the files are made;
// the handlers read them as they stand and call unlink(2) alone.

constexpr int listed_max = 16;
struct Listed {
    std::atomic<int> state{0};  // 0 free, 1 being filled or emptied, 2 holds a path
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);
Listed listed[listed_max];

// The one removal every handler makes before the process ends.
void unlink_listed() noexcept {
    for (auto& entry : listed) {
        if (entry.state.load(std::memory_order_acquire) == 2) ::unlink(entry.path);
    }
}

// ---------------------------------------------------------------------------------------------
// The answers, composed inside signal handlers: no allocation, only write(2).

int error_fd = STDERR_FILENO;
GuardAnswer answer_form = GuardAnswer::ErrorLine;
int reply_fd = STDOUT_FILENO;
unsigned page_seconds = 0;  // 0: no page clock
volatile std::sig_atomic_t page_being_drawn = 0;

char* put_number(char* at, std::uint64_t n) noexcept {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) *at++ = digits[--count];
    return at;
}

char* put_text(char* at, const char* text) noexcept {
    while (*text != '\0') *at++ = *text++;
    return at;
}

// `compose` writes the answer's sentence ("Out of memory."); the form around it is the
// program's: an ERROR line on its error descriptor, or the host's framed error reply on stdout.
template <class Compose>
void give_answer(Compose compose) noexcept {
    char message[320];
    char* const body = message + 4;  // room for a reply's length
    const bool reply = answer_form == GuardAnswer::HostReply;
    char* at = put_text(body, reply ? "{\"error\":\"" : "ERROR: ");
    at = compose(at);
    at = put_text(at, reply ? "\",\"helperOk\":true,\"ok\":false}" : "\n");
    const auto length = static_cast<std::uint32_t>(at - body);
    std::memcpy(message, &length, 4);
    const char* from = reply ? message : body;
    (void)!::write(reply ? reply_fd : error_fd, from, static_cast<std::size_t>(at - from));
}

void remove_then_die(int sig) {
    unlink_listed();
    // SA_RESETHAND has restored the default action; the signal stays blocked until this
    // handler returns, and then ends the process with the status its sender expects.
    ::raise(sig);
}

void remove_then_answer_out_of_memory(int) {
    unlink_listed();
    give_answer([](char* at) { return put_text(at, "Out of memory."); });
    ::_exit(1);
}

void remove_then_answer_page_time(int) {
    unlink_listed();
    give_answer([](char* at) {
        at = put_text(at, "Page ");
        at = put_number(at, static_cast<std::uint64_t>(page_being_drawn));
        at = put_text(at, " took longer than ");
        at = put_number(at, page_seconds);
        return put_text(at, " seconds to render.");
    });
    ::_exit(1);
}

// ---------------------------------------------------------------------------------------------

std::optional<std::uint64_t> whole_number_from_env(const char* name) {
    const char* env = std::getenv(name);
    if (env == nullptr || *env == '\0') return std::nullopt;
    std::uint64_t value = 0;
    const char* end = env + std::strlen(env);
    if (const auto [ptr, ec] = std::from_chars(env, end, value); ec == std::errc() && ptr == end) return value;
    return std::nullopt;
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

void remove_temp_files_on_termination_signals() {
    struct sigaction action {};
    action.sa_handler = remove_then_die;
    action.sa_flags = SA_RESETHAND;
    ::sigemptyset(&action.sa_mask);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&action.sa_mask, sig);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &action, nullptr);
    }
}

// Returns 2 when the copy cannot be made, leaving stderr as it was.
int quiet_library_stderr() {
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

void limit_memory(std::uint64_t asked_mib) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const std::uint64_t mib = whole_number_from_env("SORVANE_MEMORY_LIMIT_MB").value_or(asked_mib);
    if (mib == 0 || mib > (RLIM_INFINITY >> 20)) return;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return;
    const rlim_t wanted = static_cast<rlim_t>(mib) << 20;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_AS, &limit);
#else
    (void)asked_mib;
#endif
}

void answer_out_of_memory_on_abort() {
#if !defined(__SANITIZE_ADDRESS__)
    // Sanitizer builds run with abort_on_error: their reports must end the process as they are.
    struct sigaction action {};
    action.sa_handler = remove_then_answer_out_of_memory;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGABRT, &action, nullptr);
#else
    (void)remove_then_answer_out_of_memory;
#endif
}

void limit_page_time(unsigned asked_seconds) {
    const std::uint64_t seconds = whole_number_from_env("SORVANE_PAGE_SECONDS").value_or(asked_seconds);
    if (seconds == 0 || seconds > 86400 * 7) return;
    page_seconds = static_cast<unsigned>(seconds);
    struct sigaction action {};
    action.sa_handler = remove_then_answer_page_time;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
}

}  // namespace

namespace detail {

int list_temp_file(const std::string& path) noexcept {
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

void unlist_temp_file(int slot) noexcept {
    if (slot >= 0) listed[slot].state.store(0, std::memory_order_release);
}

}  // namespace detail

int guard_program(const ProgramGuards& guards) {
    open_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);
    if (guards.remove_temp_files_on_signals) remove_temp_files_on_termination_signals();
    if (guards.quiet_library_stderr) error_fd = quiet_library_stderr();
    answer_form = guards.answer;
    if (guards.reply_fd >= 0) reply_fd = guards.reply_fd;
    if (guards.memory_mib) limit_memory(*guards.memory_mib);
    if (guards.answer_out_of_memory_on_abort) answer_out_of_memory_on_abort();
    if (guards.page_seconds) limit_page_time(*guards.page_seconds);
    return error_fd;
}

PageBeingDrawn::PageBeingDrawn(std::uint64_t number) noexcept {
    if (page_seconds == 0) return;
    page_being_drawn = static_cast<std::sig_atomic_t>(std::min<std::uint64_t>(number, INT_MAX));
    ::alarm(page_seconds);
}

PageBeingDrawn::~PageBeingDrawn() {
    if (page_seconds != 0) ::alarm(0);
}

}  // namespace sorvane_core
