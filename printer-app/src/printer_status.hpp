#pragma once
// What each printer says of itself, asked in the background: its faults become the printer's
// printer-state-reasons, and a job waits while its printer reports one instead of sending
// labels the printer cannot print.

#include <pappl/pappl.h>

#include <chrono>

#include "status_board.hpp"

namespace sorvane_printer_app {

// Asks every socket:// printer of `system` each `interval`, on a thread of its own, so that
// neither the main loop nor an IPP request waits on a printer. A printer busy with a job is
// not asked (its job holds the connection) unless that job waits for it.
[[nodiscard]] bool start_status_polling(pappl_system_t* system, std::chrono::seconds interval);

// Waits, before a job sends anything, while the printer's last answer reports an error; the
// job's message says why it is held. False when the job was cancelled meanwhile.
[[nodiscard]] bool wait_for_printer(pappl_job_t* job);

}  // namespace sorvane_printer_app
