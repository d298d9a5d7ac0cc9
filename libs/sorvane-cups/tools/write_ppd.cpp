// sorvane-write-ppd FILE: writes the driver's shared PPD, the file `cmake --install` puts in the
// system PPD folder, so that it is byte for byte what the window's installer writes there.

#include <fcntl.h>

#include <cstdio>
#include <string>

#include "driver_internal.hpp"
#include "sorvane/files.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: sorvane-write-ppd FILE\n", stderr);
        return 2;
    }
    const std::string ppd = sorvane_cups::driver::detail::render_ppd(SORVANE_VERSION);
    sorvane_core::UniqueFd out(::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out || !sorvane_core::write_all(out.get(), ppd) || !out.close()) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
