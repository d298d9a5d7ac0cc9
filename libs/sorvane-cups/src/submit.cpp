#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cups_internal.hpp"
#include "sorvane/cups.hpp"
#include "text.hpp"

namespace sorvane_cups {
namespace {

// The payload file handed to lp: created exclusively with a fresh random name, readable by its
// owner only, and unlinked when this object goes, on every road out of print_raw_payload.
class PayloadFile {
public:
    PayloadFile() = default;
    PayloadFile(const PayloadFile&) = delete;
    PayloadFile& operator=(const PayloadFile&) = delete;
    ~PayloadFile() {
        close_fd();
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // The error is errno.
    std::expected<void, int> create() {
        const char* env = std::getenv("TMPDIR");
        std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        std::string name = dir + "/sorvane-job-XXXXXX";
        // mkostemp opens with O_CREAT | O_EXCL and mode 0600: no one else can have made or can
        // read the file, and a planted link at that name makes it fail rather than follow.
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return std::unexpected(errno);
        fd_ = fd;
        path_ = std::move(name);
        return {};
    }

    std::expected<void, int> write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        // A full disk may only show at close on some file systems; lp must not get a cut file.
        if (close_fd() != 0) return std::unexpected(errno);
        return {};
    }

    const std::string& path() const { return path_; }

private:
    int close_fd() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

    int fd_ = -1;
    std::string path_;
};

}  // namespace

CupsResult<void> print_raw_payload(const CommandRunner& runner, std::string_view payload,
                                   std::string_view printer, std::uint32_t copies) {
    auto devices = printer_devices(runner);
    if (!devices) return std::unexpected(devices.error());
    auto queue = resolve_printer_name(printer, *devices);
    if (!queue) return std::unexpected(queue.error());

    const auto failed = [&](std::string details) {
        return std::unexpected(CupsError(CupsError::PrintFailed{*queue, std::move(details)}));
    };

    PayloadFile file;
    if (auto created = file.create(); !created) return failed(detail::system_error_text(created.error()));
    if (auto written = file.write_all(payload); !written) {
        return failed(detail::system_error_text(written.error()));
    }

    const std::vector<std::string> args = {"-d", *queue, "-n", std::to_string(std::max(copies, 1u)),
                                           "-o", "raw", file.path()};
    // lp has handed the bytes to the spooler when it exits, so the file may go right after.
    auto result = runner.run("lp", args);
    if (!result) return failed(result.error());
    if (result->signalled || result->exit_code != 0) {
        std::string details(text::trim(text::utf8_lossy(result->err)));
        if (details.empty()) details = text::trim(text::utf8_lossy(result->out));
        if (details.empty()) details = "lp exited with status " + detail::exit_status_text(*result);
        return failed(std::move(details));
    }
    return {};
}

}  // namespace sorvane_cups
