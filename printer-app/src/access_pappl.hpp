#pragma once
// The access rules where PAPPL decides. PAPPL 1.3 lets every client of its Unix socket
// administer, every client on the loopback too, and its web forms anyone at all when no
// password is set; it reads a request's collections with unbounded recursion and accepts any
// device scheme it knows. The program puts its own definitions of PAPPL's and libcups' deciding
// functions before the libraries' (printer-app/access_guard.cpp); these are their bodies.

#include <pappl/pappl.h>

#include <optional>
#include <string>

#include "access.hpp"

namespace sorvane_printer_app {

// Installs the rules for this server and its callbacks (a refused request's answer, the
// owners of new jobs, and the removal of a deleted printer's jobs from `spool`). Until then the definitions below act as PAPPL's own: the sub-commands
// run in this program too.
void enforce_access(pappl_system_t* system, AccessRules rules, std::string spool);
[[nodiscard]] bool access_enforced();

// ippRead: reads a request while bounding its nesting, then turns a Create-Printer for a
// refused device into a refusal that says why.
[[nodiscard]] ipp_state_t read_request(http_t* http, ipp_t* ipp);

// _papplClientIsAuthorizedForGroup: PAPPL asks with `allow_remote` false before a change to
// the server and true before an operation on a printer or a job.
[[nodiscard]] http_status_t authorize(pappl_client_t* client, bool allow_remote);

// papplClientHTMLAuthorize: the web pages that change things, or show the jobs and the log.
[[nodiscard]] bool authorize_web(pappl_client_t* client);

// papplDeviceIsSupported and papplPrinterCreate: whether printers may be made on `uri`.
[[nodiscard]] bool device_allowed(pappl_system_t* system, const char* uri);

}  // namespace sorvane_printer_app
