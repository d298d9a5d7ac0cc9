#pragma once
// The POSIX file chores, written once: descriptor ownership, whole writes and reads, private
// temporary files, and whole-file replacement that readers never see half done. Errors are
// errno values unless a function says otherwise; nothing here throws.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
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

// Milliseconds from now until `deadline` for poll(2): 0 once it has passed, rounded up so
// that a wait never ends just short of the deadline and spins, at most INT_MAX.
[[nodiscard]] int poll_timeout(std::chrono::steady_clock::time_point deadline);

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
// at its name. Unlinked when dropped unless kept, and when a program guard ends the process
// (sorvane/program.hpp: a termination signal, an abort, a page that took too long). Move-only.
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
    int slot_ = -1;  // in the program guards' table; -1 when not listed there
};

// 0666 less the process's file-creation mask: what a plain create would give.
mode_t default_file_mode();
// Writes `text` to a temporary file beside `path` with `mode`, then renames it over `path`:
// a reader (another process, or after a crash) sees the old content or the new, never a cut
// one. When `path` is a symbolic link, the file it leads to is replaced (in its own folder)
// and the link stays. Fails with the system's error text, leaving `path` as it was.
[[nodiscard]] std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path,
                                                                     const std::string& text, mode_t mode);

}  // namespace sorvane_core
