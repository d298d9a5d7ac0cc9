// PAPPL 1.3 decides who may administer, which devices printers may use and how a request is
// read in functions of its own and of libcups that it calls through the dynamic linker. This
// program's definitions come first for both libraries (the link exports them: see
// CMakeLists.txt) and apply the server's rules (src/access_pappl.hpp); in the sub-commands,
// which run no server, they hand over to the libraries' own.

#include <dlfcn.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "access_pappl.hpp"

namespace {

template <class Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

using sorvane_printer_app::access_enforced;

extern "C" {

ipp_state_t ippRead(http_t* http, ipp_t* ipp) {
    static const auto libcups = next_definition<ipp_state_t (*)(http_t*, ipp_t*)>("ippRead");
    if (!access_enforced()) return libcups(http, ipp);
    return sorvane_printer_app::read_request(http, ipp);
}

http_status_t _papplClientIsAuthorizedForGroup(pappl_client_t* client, bool allow_remote, const char* group,
                                                gid_t group_id) {
    using Check = http_status_t (*)(pappl_client_t*, bool, const char*, gid_t);
    static const auto pappl = next_definition<Check>("_papplClientIsAuthorizedForGroup");
    if (!access_enforced()) return pappl(client, allow_remote, group, group_id);
    const http_status_t status = sorvane_printer_app::authorize(client, allow_remote);
    // A printer's own print group, where one is set, still applies to those it lets through.
    if (status != HTTP_STATUS_CONTINUE || !allow_remote) return status;
    return pappl(client, allow_remote, group, group_id);
}

bool papplClientHTMLAuthorize(pappl_client_t* client) {
    static const auto pappl = next_definition<bool (*)(pappl_client_t*)>("papplClientHTMLAuthorize");
    if (!access_enforced()) return pappl(client);
    return sorvane_printer_app::authorize_web(client);
}

bool papplDeviceIsSupported(const char* uri) {
    static const auto pappl = next_definition<bool (*)(const char*)>("papplDeviceIsSupported");
    if (access_enforced() && !sorvane_printer_app::device_allowed(nullptr, uri)) return false;
    return pappl(uri);
}

pappl_printer_t* papplPrinterCreate(pappl_system_t* system, int printer_id, const char* printer_name,
                                    const char* driver_name, const char* device_id, const char* device_uri) {
    using Create = pappl_printer_t* (*)(pappl_system_t*, int, const char*, const char*, const char*, const char*);
    static const auto pappl = next_definition<Create>("papplPrinterCreate");
    // Every way to a printer passes here: IPP, the web form, and the saved state.
    if (access_enforced() && !sorvane_printer_app::device_allowed(system, device_uri)) {
        errno = EPERM;
        return nullptr;
    }
    if (!access_enforced() || printer_id != 0)
        return pappl(system, printer_id, printer_name, driver_name, device_id, device_uri);
    // PAPPL writes a new printer's printer-id attribute before it numbers the printer, so a
    // printer made while the server runs says 0 until a restart (and `delete` cannot name it).
    // Numbered here, it is right from the start; PAPPL then no longer counts, so the next
    // number is past every printer's.
    static std::mutex numbering;
    static int next_id = 1;
    std::lock_guard lock(numbering);
    int id = std::max(next_id, papplSystemGetNextPrinterID(system));
    papplSystemIteratePrinters(
        system, [](pappl_printer_t* printer, void* data) {
            int& past = *static_cast<int*>(data);
            past = std::max(past, papplPrinterGetID(printer) + 1);
        },
        &id);
    pappl_printer_t* printer = pappl(system, id, printer_name, driver_name, device_id, device_uri);
    if (printer != nullptr) next_id = id + 1;
    return printer;
}

}  // extern "C"
