#pragma once
// The document filters (PDF, pictures, ZPL) and the job helpers the raster callbacks share:
// a job's choices in the converter's terms, its failure, and what it sends to the printer.

#include <pappl/pappl.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "sorvane/job.hpp"

namespace sorvane_printer_app {

// The job's print options, given back to PAPPL however the job ends.
struct OptionsDeleter {
    void operator()(pappl_pr_options_t* options) const { papplJobDeletePrintOptions(options); }
};
using JobOptions = std::unique_ptr<pappl_pr_options_t, OptionsDeleter>;

// The job's choices in the converter's terms: the label is the media the job asked for (or
// the printer's loaded one), at the driver's resolution.
sorvane_job::PrintConfig job_config(pappl_job_t* job, const pappl_pr_options_t& options);

// A job that cannot print says why in its message and in the log, and ends aborted.
bool fail(pappl_job_t* job, const std::string& message);

// Sends one label (or a piece of a raw job) and pushes it out, so the printer starts on it
// while the next one is made.
bool send(pappl_job_t* job, pappl_device_t* device, std::string_view data);

// Runs a job callback so that no C++ exception reaches PAPPL's C code.
template <class Body>
bool guarded(pappl_job_t* job, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(job, "Out of memory.");
    } catch (const std::exception& e) {
        return fail(job, e.what());
    } catch (...) {
        return fail(job, "The job failed.");
    }
}

// The job's document, or null once the job has none to print. PAPPL picks a pending job and
// starts its thread before it marks the job processing; a Cancel-Job in between cancels it as
// pending, removing its file, and the thread still calls the format's callback.
const char* job_file(pappl_job_t* job);

// The time one page of a PDF or picture may take in the converter: the server's option
// page-seconds (0: no bound), else the filter's two minutes.
extern std::atomic<unsigned> converter_page_seconds;

// PAPPL's filters from PDF and from PNG and JPEG to the printer's language.
bool print_pdf(pappl_job_t* job, pappl_device_t* device, void* data);
bool print_image(pappl_job_t* job, pappl_device_t* device, void* data);
// The print-file callback for documents already in the printer's language.
bool print_raw(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
// A timer callback for the server's first beat: from then on a SIGTERM or SIGINT also ends
// the writes of jobs whose printers stopped reading, so the server stops within seconds.
bool watch_for_stop(pappl_system_t* system, void* data);
// PAPPL's MIME callback: ZPL, GIF and TIFF sent as "application/octet-stream".
const char* detect_format(const unsigned char* header, std::size_t size, void* data);

}  // namespace sorvane_printer_app
