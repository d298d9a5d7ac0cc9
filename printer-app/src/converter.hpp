#pragma once
// The converter the server runs for each PDF or picture job: the printer application itself,
// started again through /proc/self/exe with a hidden first argument, so that it is always the
// server's own version and needs no filter installed anywhere. It runs the CUPS filter's job
// (sorvane_filter::run_filter: page ranges, copies, render-ahead) under the filter's guards,
// reading the document on standard input and writing labels on standard output as they are
// made; a failure is one "ERROR: " line on standard error and status 1.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "printer_app.hpp"
#include "sorvane/job.hpp"

namespace sorvane_printer_app {

// The hidden first argument that makes the program the converter instead of PAPPL's main loop.
inline constexpr const char* convert_argument = "--convert-document";
// The time one page may take, as the filter's: a real label renders in well under a second.
inline constexpr unsigned default_page_seconds = 120;

enum class DocumentKind { Pdf, Picture };

// The CUPS filter's job options (argument 5) for `config` and, for a PDF, the job's one page
// range (1-based, inclusive). Values the converter would read apart are left out: it then
// takes its default for them, as for any word it does not know.
std::string converter_options(const sorvane_job::PrintConfig& config, std::optional<std::pair<int, int>> pages);

// The converter's command line, program name first.
std::vector<std::string> converter_arguments(DocumentKind kind, unsigned page_seconds, int job_id,
                                             const std::string& title, int copies, const std::string& options);

// main's call when argv[1] is convert_argument; returns the exit status.
int run_converter(int argc, char** argv);

}  // namespace sorvane_printer_app
