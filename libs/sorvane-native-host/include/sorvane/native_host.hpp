#pragma once
// The browser's native-messaging host: one framed JSON request on stdin, one framed JSON
// reply on stdout, per process. Requests print documents, preview labels and read or change
// the shared settings.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/cups.hpp"
#include "sorvane/files.hpp"
#include "sorvane/image.hpp"
#include "sorvane/image_codecs.hpp"
#include "sorvane/job.hpp"

namespace sorvane_native_host {

using json = nlohmann::json;  // members kept sorted, so every reply comes out in key order

// Tells the extension which implementation answers; constant across runs.
inline constexpr const char* engine = "sorvane-cpp";
// Frames larger than this are refused before any buffer is allocated.
inline constexpr std::uint32_t max_message_length = 64u * 1024 * 1024;

// --- transport ---------------------------------------------------------------------------

// Serves one exchange on the given streams. Fails only when the reply cannot be written.
[[nodiscard]] std::expected<void, std::string> run_native_host(const std::vector<std::string>& args, int in_fd,
                                                               int out_fd, const sorvane_cups::CommandRunner& runner);
// Writes one frame: the 4-byte native-order length, then the compact JSON.
[[nodiscard]] std::expected<void, std::string> send_message(const json& message, int out_fd);
// Appends one line to the host log; never fails.
void log_line(std::string_view text);
// The host log beside the window's: state_folder()/sorvane-native-host.log (sorvane/xdg.hpp).
std::filesystem::path log_path();
// The command line as a bracketed list of quoted, escaped strings.
std::string render_args(const std::vector<std::string>& args);

// --- requests ----------------------------------------------------------------------------

// Answers one request; every fault becomes an error reply.
json handle_request(const json& request, const sorvane_cups::CommandRunner& runner);

// --- document intake ---------------------------------------------------------------------

struct DecodedImageData {
    std::string media_type;
    std::vector<std::uint8_t> bytes;
};

struct DocumentData {
    std::vector<std::uint8_t> bytes;
    std::string suffix;  // ".pdf", ".png", ".jpg", ".gif" or ".tiff"
    // An image's pixels and stated resolution, decoded once to prove the bytes make an image,
    // for the conversion.
    std::optional<sorvane_zpl::DecodedImage> image;
};

struct IntakeDocument {
    std::filesystem::path path;
    // Present when the document was written out: ".tmp" + six letters or digits + suffix in
    // the temporary folder, deleted when dropped.
    std::optional<sorvane_core::TempFile> temporary;
    // An image document's pixels when the intake has already decoded them.
    std::optional<sorvane_zpl::DecodedImage> image;
    // What messages call the document when it was written out: the user's path or the
    // payload's file name, never the temporary copy.
    std::string shown;
};

using IntakeResult = std::expected<IntakeDocument, std::string>;

// HOME, or "." when HOME is unset or not valid UTF-8.
std::filesystem::path home_dir();
// "~" and "~/..." under the home folder; anything else unchanged.
std::filesystem::path expanded_path(std::string_view text);
[[nodiscard]] std::expected<void, std::string> ensure_document_path(const std::filesystem::path& path);
std::optional<std::string> image_suffix_from_bytes(const std::vector<std::uint8_t>& bytes);
[[nodiscard]] std::expected<DecodedImageData, std::string> decode_image_data_url(std::string_view text);
// Takes the bytes: a large picture's data is not held twice.
[[nodiscard]] std::expected<DocumentData, std::string> document_data_from_bytes(std::string_view name,
                                                                              std::vector<std::uint8_t> bytes);
// The member must be a string that is not blank once trimmed; the untrimmed text is returned.
[[nodiscard]] std::expected<std::string, std::string> required_str(const json& request, const char* key,
                                                                   const char* message);
[[nodiscard]] IntakeResult document_by_path(const json& request, const char* missing_message);
[[nodiscard]] IntakeResult document_by_payload(const json& request);
sorvane_job::PrintConfig print_config_from_request(const json& request);
sorvane_job::PageSelection page_selection_from_request(const json& request);
std::uint64_t preview_page_from_request(const json& request);

}  // namespace sorvane_native_host
