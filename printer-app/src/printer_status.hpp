#pragma once
// What each printer says of itself, asked in the background: its faults become the printer's
// printer-state-reasons, and a job waits while its printer reports one instead of sending
// labels the printer cannot print.

#include <pappl/pappl.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "sorvane/cups/printer_report.hpp"

namespace sorvane_printer_app {

// How often a printer is asked when the server is not told otherwise.
inline constexpr std::chrono::seconds default_status_interval{5};

// The reasons this system sets and clears from a printer's report; PAPPL's own stay as PAPPL
// sets them.
inline constexpr unsigned status_reasons = PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_COVER_OPEN |
                                           PAPPL_PREASON_MARKER_SUPPLY_EMPTY | PAPPL_PREASON_OFFLINE |
                                           PAPPL_PREASON_MEDIA_LOW | PAPPL_PREASON_OTHER;

// The printer-state-reasons of a report. A printer that did not answer, or answered
// something that is no printer's status, is offline as far as anyone can tell.
[[nodiscard]] pappl_preason_t report_reasons(const sorvane_cups::PrinterReport& report);

// "host:port" of a socket:// device (port 9100 when it names none); nothing for any other.
[[nodiscard]] std::optional<std::string> socket_target(std::string_view device_uri);

// Asks every socket:// printer of `system` each `interval`, on a thread of its own, so that
// neither the main loop nor an IPP request waits on a printer. A printer busy with a job is
// not asked (its job holds the connection) unless that job waits for it.
[[nodiscard]] bool start_status_polling(pappl_system_t* system, std::chrono::seconds interval);

// Waits, before a job sends anything, while the printer's last answer reports an error; the
// job's message says why it is held. False when the job was cancelled meanwhile.
[[nodiscard]] bool wait_for_printer(pappl_job_t* job);

}  // namespace sorvane_printer_app
