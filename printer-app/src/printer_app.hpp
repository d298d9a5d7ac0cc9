#pragma once
// The printer application's PAPPL side: the drivers, the system object with its document
// filters, and the job callbacks that turn documents into labels with Sorvane's converter.

#include <pappl/pappl.h>

namespace sorvane_printer_app {

inline constexpr const char* app_name = "sorvane-printer-app";
// The printer's own language: raw jobs in it go to the printer untouched.
inline constexpr const char* zpl_mime_type = "application/vnd.zebra-zpl";

// PAPPL's driver list for papplMainloop (the three ZPL resolutions).
int driver_count();
pappl_pr_driver_t* drivers();

// papplMainloop's driver callback: one ZPL printer at the driver's resolution.
bool driver_callback(pappl_system_t* system, const char* driver_name, const char* device_uri, const char* device_id,
                     pappl_pr_driver_data_t* data, ipp_t** attrs, void* cbdata);

// papplMainloop's system callback: the system on the options of `server -o ...` (PAPPL's
// own, and state=FILE for a state file of the caller's), with its drivers and document
// filters. Nothing, and a line on standard error, for an option it cannot use.
pappl_system_t* system_callback(int num_options, cups_option_t* options, void* data);

}  // namespace sorvane_printer_app
