#include "sorvane/files.hpp"

#include "temp_list.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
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

int poll_timeout(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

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
    const int slot = fd < 0 ? -1 : detail::list_temp_file(name);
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
    detail::unlist_temp_file(std::exchange(slot_, -1));
    path_.clear();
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

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& link_or_path,
                                                        const std::string& text, mode_t mode) {
    const auto failed = [](int err) { return std::unexpected(std::string(std::strerror(err))); };
    const auto resolved = final_target(link_or_path);
    if (!resolved) return failed(resolved.error());
    const std::filesystem::path& path = *resolved;
    auto temp = TempFile::create_in(path.parent_path(), "." + path.filename().native() + ".", "");
    if (!temp) return failed(temp.error());
    // The mode is set before the swap, so the file never appears with the temporary's 0600.
    if (::fchmod(temp->fd(), mode) != 0) return failed(errno);
    if (auto written = write_all(temp->fd(), text); !written) return failed(written.error());
    if (::fsync(temp->fd()) != 0) return failed(errno);
    if (auto closed = temp->finish(); !closed) return failed(closed.error());
    if (::rename(temp->path().c_str(), path.c_str()) != 0) return failed(errno);
    temp->keep();
    return {};
}

}  // namespace sorvane_core
