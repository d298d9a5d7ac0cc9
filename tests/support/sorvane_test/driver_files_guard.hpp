#pragma once
// The system driver's files are one set for the whole machine: the filter in CUPS' filter
// folder, the PPD folder under the system PPD folder, and the folder earlier versions used
// under /Library. Test processes (one suite's, another suite's, or another checkout's) take
// turns through a lock on /tmp itself, which every checkout shares and nobody removes, so no
// lock file is left behind. What a test creates goes again, with the parent folders it made;
// what was there before is moved aside and put back.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "sorvane/cups/driver.hpp"

namespace sorvane_test {

class DriverFilesGuard {
public:
    DriverFilesGuard() {
        lock_fd_ = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
        namespace driver = sorvane_cups::driver;
        for (const auto& path : {driver::system_filter_path(), driver::system_ppd_path().parent_path(),
                                 std::filesystem::path(driver::legacy_driver_folder)}) {
            Held held{path, {}, {}};
            for (auto parent = path.parent_path(); parent != parent.root_path(); parent = parent.parent_path()) {
                if (!std::filesystem::exists(parent)) held.made_parents.push_back(parent);
            }
            if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
                held.backup = path.parent_path() / ("." + path.filename().string() + ".before-test-" +
                                                    std::to_string(::getpid()));
                std::filesystem::rename(path, held.backup);
            }
            held_.push_back(std::move(held));
        }
    }
    ~DriverFilesGuard() {
        std::error_code ec;
        for (const auto& held : held_) {
            std::filesystem::remove_all(held.path, ec);
            if (!held.backup.empty()) std::filesystem::rename(held.backup, held.path, ec);
            for (const auto& parent : held.made_parents) std::filesystem::remove(parent, ec);  // only when empty
        }
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }
    DriverFilesGuard(const DriverFilesGuard&) = delete;
    DriverFilesGuard& operator=(const DriverFilesGuard&) = delete;

private:
    struct Held {
        std::filesystem::path path;
        std::filesystem::path backup;                    // where what was there waits, or empty
        std::vector<std::filesystem::path> made_parents;  // missing before, innermost first
    };
    int lock_fd_ = -1;
    std::vector<Held> held_;
};

}  // namespace sorvane_test
