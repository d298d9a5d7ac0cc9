#pragma once
// Registration of the browser's native-messaging host: a launcher script in ~/.tq418-bridge that
// runs the registering sorvane-desk with "--native-host", and the host manifest that names the
// launcher and the extensions allowed to call it. The browser only starts hosts it finds through
// such a manifest, so the desktop rewrites both files on every environment snapshot.
//
// On Linux the manifest goes to both browsers' per-user folders,
// ~/.config/google-chrome/NativeMessagingHosts and ~/.config/chromium/NativeMessagingHosts,
// and installed extensions are looked up in the profiles under both user-data folders.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane_installer {

inline constexpr std::string_view MANIFEST_DESCRIPTION = "TQ418 Chrome printing bridge";
inline constexpr std::string_view APP_BUNDLE_ID = "com.sorvane.zebra";
// Written into the launcher when the registering executable has no usable file name.
inline constexpr std::string_view FALLBACK_EXECUTABLE_NAME = "sorvane-gui";
inline constexpr std::string_view EXTENSION_NAME = "Sorvane for Zebra";
inline constexpr std::string_view DEFAULT_EXTENSION_ID = "kbmcgjdnoaelfhpibijcdkmnoglepahc";
inline constexpr std::string_view EXTENSION_IDS_ENV = "TQ418_EXTENSION_IDS";

// A plain message for the user, with the system's own text behind it kept apart as the cause
// (never shown by the desktop, which displays message() only).
class InstallerError {
public:
    explicit InstallerError(std::string message, std::optional<std::string> cause = std::nullopt)
        : message_(std::move(message)), cause_(std::move(cause)) {}
    const std::string& message() const { return message_; }
    const std::optional<std::string>& cause() const { return cause_; }
    friend bool operator==(const InstallerError&, const InstallerError&) = default;

private:
    std::string message_;
    std::optional<std::string> cause_;
};

template <class T>
using InstallerResult = std::expected<T, InstallerError>;

struct RegistrationResult {
    std::filesystem::path launcher_path;
    // The Google Chrome manifest; every manifest written is in manifest_paths.
    std::filesystem::path manifest_path;
    // Allowed by the manifest: sorted in byte order, unique, never empty.
    std::vector<std::string> extension_ids;
    // Google Chrome's first, then Chromium's; all hold the same text.
    std::vector<std::filesystem::path> manifest_paths;
    friend bool operator==(const RegistrationResult&, const RegistrationResult&) = default;
};

// Registers the running executable (read from /proc/self/exe). Fails with
// "Could not determine the current app path." or any error of install_native_host_for_executable.
[[nodiscard]] InstallerResult<RegistrationResult> ensure_registered_for_current_executable();

// Removes older layouts, rewrites the launcher (mode 0755) and every manifest. Messages:
// "Could not remove PATH", "Could not create PATH", "Could not write PATH", "Could not read PATH",
// "Could not update PATH", "Could not encode the manifest JSON.". A failure leaves what earlier
// steps wrote.
[[nodiscard]] InstallerResult<RegistrationResult> install_native_host_for_executable(
    const std::filesystem::path& executable);

// HOME/.tq418-bridge, HOME taken as given (any bytes), "." when unset. Creates nothing.
std::filesystem::path support_dir();

// One POSIX shell word: 'text' with each ' written as '"'"'.
std::string shell_quote(std::string_view text);

// The manifest object: allowed_origins (one "chrome-extension://ID/" per ID, in the given order),
// description, name, path (the launcher as text), type "stdio".
nlohmann::json build_manifest(const std::filesystem::path& launcher_path, const std::vector<std::string>& extension_ids);

// Nothing to do on Linux: files carry no quarantine attribute, so a browser runs the launcher
// as written. Kept so the registration steps read the same on every platform.
void clear_quarantine(const std::filesystem::path& path);

// The default ID, installed "Sorvane for Zebra" extensions and TQ418_EXTENSION_IDS (split at ",",
// trimmed), sorted in byte order without duplicates or empty entries.
std::vector<std::string> configured_extension_ids();

// IDs of installed extensions whose manifest name equals expected_name exactly, from the
// profiles' preference files and Extensions folders; unreadable or malformed files are skipped.
// Sorted in byte order, unique.
std::vector<std::string> installed_extension_ids(std::string_view expected_name);

}  // namespace sorvane_installer
