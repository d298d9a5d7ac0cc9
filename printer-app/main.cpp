// sorvane-printer-app: an IPP Everywhere printer application for ZPL label printers. Clients
// send PDF, PNG, JPEG, GIF, TIFF, PWG/Apple raster or ZPL; the labels go to the printer over
// socket://.

#include <cstdio>
#include <string>
#include <string_view>

#include "converter.hpp"
#include "printer_app.hpp"
#include "sorvane/version.hpp"

int main(int argc, char** argv) {
    // The server's own converter for one document (see converter.hpp), never PAPPL's loop.
    if (argc > 1 && std::string_view(argv[1]) == sorvane_printer_app::convert_argument)
        return sorvane_printer_app::run_converter(argc, argv);
    // PAPPL's main loop answers --version with the bare number.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("%s %s\n", sorvane_printer_app::app_name, std::string(sorvane_core::version).c_str());
        return 0;
    }
    static const std::string version(sorvane_core::version);
    static const std::string footer = "Sorvane " + version;
    // The main loop makes a system for `drivers` too; only the server's listens.
    sorvane_printer_app::SystemUse use{.serving = sorvane_printer_app::runs_server(argc, argv)};
    // PAPPL 1.3 looks the web pages' footer up in its translations without checking that
    // there is one, and a page with none crashes the server.
    return papplMainloop(argc, argv, version.c_str(), footer.c_str(), sorvane_printer_app::driver_count(),
                         sorvane_printer_app::drivers(), /*autoadd_cb=*/nullptr, sorvane_printer_app::driver_callback,
                         /*subcmd_name=*/nullptr, /*subcmd_cb=*/nullptr, sorvane_printer_app::system_callback,
                         /*usage_cb=*/nullptr, &use);
}
