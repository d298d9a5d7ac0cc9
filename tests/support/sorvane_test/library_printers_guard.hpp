#pragma once
// Tests that install the system driver write to /Library/Printers/Sorvane, one folder for the
// whole machine; this guard lets them take turns and leaves the folder as it found it.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace sorvane_test {

// /Library/Printers/Sorvane is one folder for the whole machine. Test processes (this suite's,
// or another checkout's) take turns through a lock on /tmp itself, which every checkout shares
// and nobody removes, so no lock file is left behind. What the test creates under /Library goes
// again; a Sorvane folder that was there before is moved aside and put back.
class LibraryPrintersGuard {
public:
    LibraryPrintersGuard() {
        lock_fd_ = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
        had_library_ = std::filesystem::exists(library);
        had_printers_ = std::filesystem::exists(printers);
        if (std::filesystem::exists(sorvane_folder)) {
            backup_ = printers / (".Sorvane.before-test-" + std::to_string(::getpid()));
            std::filesystem::rename(sorvane_folder, backup_);
        }
    }
    ~LibraryPrintersGuard() {
        std::error_code ec;
        std::filesystem::remove_all(sorvane_folder, ec);
        if (!backup_.empty()) std::filesystem::rename(backup_, sorvane_folder, ec);
        if (!had_printers_) std::filesystem::remove(printers, ec);  // only when empty
        if (!had_library_) std::filesystem::remove(library, ec);
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }
    LibraryPrintersGuard(const LibraryPrintersGuard&) = delete;
    LibraryPrintersGuard& operator=(const LibraryPrintersGuard&) = delete;

private:
    static inline const std::filesystem::path library = "/Library";
    static inline const std::filesystem::path printers = "/Library/Printers";
    static inline const std::filesystem::path sorvane_folder = "/Library/Printers/Sorvane";

    int lock_fd_ = -1;
    bool had_library_ = false, had_printers_ = false;
    std::filesystem::path backup_;
};

}  // namespace sorvane_test
