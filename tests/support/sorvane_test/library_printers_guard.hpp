#pragma once
// /Library/Printers/Sorvane is one folder for the whole machine, written by the system driver's
// install script. Test processes (one suite's, another suite's, or another checkout's) take
// turns through a lock on /tmp itself, which every checkout shares and nobody removes, so no
// lock file is left behind. What a test creates under /Library goes again; a Sorvane folder
// that was there before is moved aside and put back.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace sorvane_test {

class LibraryPrintersGuard {
public:
    LibraryPrintersGuard() {
        lock_fd_ = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
        had_library_ = std::filesystem::exists(library_);
        had_printers_ = std::filesystem::exists(printers_);
        if (std::filesystem::exists(sorvane_folder_)) {
            backup_ = printers_ / (".Sorvane.before-test-" + std::to_string(::getpid()));
            std::filesystem::rename(sorvane_folder_, backup_);
        }
    }
    ~LibraryPrintersGuard() {
        std::error_code ec;
        std::filesystem::remove_all(sorvane_folder_, ec);
        if (!backup_.empty()) std::filesystem::rename(backup_, sorvane_folder_, ec);
        if (!had_printers_) std::filesystem::remove(printers_, ec);  // only when empty
        if (!had_library_) std::filesystem::remove(library_, ec);
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }
    LibraryPrintersGuard(const LibraryPrintersGuard&) = delete;
    LibraryPrintersGuard& operator=(const LibraryPrintersGuard&) = delete;

private:
    const std::filesystem::path library_ = "/Library";
    const std::filesystem::path printers_ = "/Library/Printers";
    const std::filesystem::path sorvane_folder_ = "/Library/Printers/Sorvane";
    int lock_fd_ = -1;
    bool had_library_ = false, had_printers_ = false;
    std::filesystem::path backup_;
};

}  // namespace sorvane_test
