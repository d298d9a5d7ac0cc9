/*
 * Turns a `DeskError` into the sentence the page shows. `std::visit` picks the lambda for the
 * alternative held: some return fixed text, some append the stored path or target, and the rest
 * pass on text or a wrapped error's own message.
 */
#include "sorvane/desk.hpp"
#include "sorvane/overloaded.hpp"

namespace sorvane_desk_lib {

std::string DeskError::message() const {
    // Each alternative of `Kind` needs a lambda here, or the visit does not compile. The explicit
    // `std::string` return types matter too, since `std::visit` requires one common type and bare
    // literals would yield `const char*`.
    return std::visit(
        sorvane_core::overloaded{
            [](const HomeNotSet&) -> std::string { return "Could not resolve HOME."; },
            [](const UnsupportedChoice&) -> std::string {
                return "Open a PDF, image file, or TXT file containing a data:image base64 label.";
            },
            [](const UnsupportedContent&) -> std::string {
                // Lists the accepted formats by hand, so it must change with them.
                return "This file is not supported. Use PDF, GIF, PNG, JPG, TIFF, or TXT containing data:image base64.";
            },
            [](const DataUrlMissingPayload&) -> std::string {
                return "The TXT image data URL is missing its base64 payload.";
            },
            [](const DataUrlNotBase64&) -> std::string { return "The TXT image data URL must be base64 encoded."; },
            [](const DataUrlBadPayload&) -> std::string { return "The TXT image payload is not valid base64."; },
            [](const NoSuchFile& k) -> std::string { return "No such file: " + k.path; },
            [](const CouldNotOpen& k) -> std::string { return "Could not open " + k.target; },
            [](const NotAWebAddress&) -> std::string { return "Only https:// web addresses can be opened."; },
            [](const System& k) -> std::string { return k.text; },
            [](const Base64& k) -> std::string { return k.text; },
            [](const Image& k) -> std::string { return k.inner.message(); },
            [](const Pdf& k) -> std::string { return k.inner.message(); },
        },
        kind_);
}

}  // namespace sorvane_desk_lib
