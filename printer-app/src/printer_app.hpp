#pragma once
// The printer application's entry: what main hands PAPPL's main loop. The system and its
// options are in system.cpp, the drivers and their raster callbacks in driver.cpp, the
// document filters in documents.cpp.

#include <pappl/pappl.h>

#include "label_media.hpp"

namespace sorvane_printer_app {

inline constexpr const char* app_name = "sorvane-printer-app";

// PAPPL's driver list for papplMainloop (the three ZPL resolutions).
int driver_count();
pappl_pr_driver_t* drivers();

// papplMainloop's driver callback: one ZPL printer at the driver's resolution.
bool driver_callback(pappl_system_t* system, const char* driver_name, const char* device_uri, const char* device_id,
                     pappl_pr_driver_data_t* data, ipp_t** attrs, void* cbdata);

// What the main loop makes a system for: the server, or a sub-command that only reads it
// (`drivers`), which must neither listen nor load the state.
struct SystemUse {
    bool serving = false;
};
// Whether the command line's sub-command is `server`: PAPPL's main loop takes the first
// argument that is neither an option nor an option's value and names a sub-command.
bool runs_server(int argc, char** argv);

// papplMainloop's system callback (`data` is a SystemUse): the system on the options of
// `server -o ...` (PAPPL's own, and state=FILE for a state file of the caller's), with its
// drivers and document filters. Nothing, and a line on standard error, for an option it
// cannot use.
pappl_system_t* system_callback(int num_options, cups_option_t* options, void* data);

}  // namespace sorvane_printer_app
