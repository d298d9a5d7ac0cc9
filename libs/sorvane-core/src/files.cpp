#include "sorvane/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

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
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::unexpected(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return std::unexpected(errno);
    if (S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(info.st_mode)) return read_to_end(file.get(), limit, 64 * 1024);
    if (static_cast<std::uint64_t>(info.st_size) > limit) return std::unexpected(EFBIG);
    return read_to_end(file.get(), limit, static_cast<std::size_t>(info.st_size));
}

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
    // mkostemps opens with O_CREAT | O_EXCL and mode 0600, and retries taken names itself.
    const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    const int slot = list_for_signals(name);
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

mode_t default_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::optional<std::string> replace_file_atomically(const std::filesystem::path& path, const std::string& text,
                                                   mode_t mode) {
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
