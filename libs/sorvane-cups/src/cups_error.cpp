#include <type_traits>

#include "sorvane/cups.hpp"

namespace sorvane_cups {

std::string CupsError::message() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, NoPrinters>) {
                return "No printers were found in macOS.";
            } else if constexpr (std::is_same_v<K, CommandFailed>) {
                return "Could not run " + k.command + ": " + k.details;
            } else if constexpr (std::is_same_v<K, AutoSelectionFailed>) {
                return "Could not choose a printer automatically. Enter the exact printer queue "
                       "name. Available printers: " +
                       k.available;
            } else if constexpr (std::is_same_v<K, PrinterNotFound>) {
                return "Printer \"" + k.requested + "\" was not found. Available printers: " +
                       k.available;
            } else if constexpr (std::is_same_v<K, PrintFailed>) {
                return "Could not print to \"" + k.printer + "\": " + k.details;
            } else {
                static_assert(std::is_same_v<K, NetworkConnectFailed>, "every kind has a message");
                return "Could not open a connection to " + k.target + ": " + k.details;
            }
        },
        kind_);
}

}  // namespace sorvane_cups
