/*
 * Turns a CupsError into English text, chosen by the kind of failure it holds; the strings stored
 * in that kind go in unchanged, so the code that builds the error words the details.
 */
#include "sorvane/cups.hpp"
#include "sorvane/overloaded.hpp"

namespace sorvane_cups {

// A CommandFailed of "install-driver" and "Administrator authorization was cancelled." reads
// "Could not run install-driver: Administrator authorization was cancelled."
std::string CupsError::message() const {
    // There is no catch-all lambda, so a new kind without its own text fails to compile; the
    // lambdas must also share one return type.
    return std::visit(
        sorvane_core::overloaded{
            [](const NoPrinters&) -> std::string { return "No printers were found in CUPS."; },
            [](const CommandFailed& k) -> std::string { return "Could not run " + k.command + ": " + k.details; },
            [](const AutoSelectionFailed& k) -> std::string {
                return "Could not choose a printer automatically. Enter the exact printer queue name. "
                       "Available printers: " +
                       k.available;
            },
            [](const PrinterNotFound& k) -> std::string {
                return "Printer \"" + k.requested + "\" was not found. Available printers: " + k.available;
            },
            [](const PrintFailed& k) -> std::string {
                return "Could not print to \"" + k.printer + "\": " + k.details;
            },
            [](const NetworkConnectFailed& k) -> std::string {
                return "Could not open a connection to " + k.target + ": " + k.details;
            },
        },
        kind_);
}

}  // namespace sorvane_cups
