#include "sorvane/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sorvane_core {

mode_t default_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::optional<std::string> replace_file_atomically(const std::filesystem::path& path, const std::string& text,
                                                   mode_t mode) {
    std::string temp = (path.parent_path() / ("." + path.filename().native() + ".XXXXXX")).native();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return std::string(std::strerror(errno));
    const auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::optional<std::string>(std::strerror(err));
    };
    // The mode is set before the swap, so the file never appears with the temporary's 0600.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::string(std::strerror(err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::string(std::strerror(err));
    }
    return std::nullopt;
}

}  // namespace sorvane_core
