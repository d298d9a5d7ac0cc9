#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "access_pappl.hpp"
#include "documents.hpp"
#include "printer_app.hpp"
#include "printer_status.hpp"
#include "sorvane/home.hpp"

namespace sorvane_printer_app {

namespace {

std::optional<pappl_loglevel_t> log_level(std::string_view name) {
    if (name == "fatal") return PAPPL_LOGLEVEL_FATAL;
    if (name == "error") return PAPPL_LOGLEVEL_ERROR;
    if (name == "warn") return PAPPL_LOGLEVEL_WARN;
    if (name == "info") return PAPPL_LOGLEVEL_INFO;
    if (name == "debug") return PAPPL_LOGLEVEL_DEBUG;
    return std::nullopt;
}

// PAPPL's server options that make sense for a label printer on this machine. TLS is off
// unless asked for: the server listens on the loopback, where it protects nothing.
std::optional<pappl_soptions_t> server_options(std::string_view text) {
    unsigned options = PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE | PAPPL_SOPTIONS_NO_TLS;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto word = text.substr(0, comma);
        if (word == "none") options = PAPPL_SOPTIONS_NO_TLS;
        else if (word == "web-log") options |= PAPPL_SOPTIONS_WEB_LOG;
        else if (word == "web-security") options |= PAPPL_SOPTIONS_WEB_SECURITY;
        else if (word == "no-web-interface") options &= ~unsigned(PAPPL_SOPTIONS_WEB_INTERFACE);
        else if (word == "no-multi-queue") options &= ~unsigned(PAPPL_SOPTIONS_MULTI_QUEUE);
        else if (word == "tls") options = (options & ~unsigned(PAPPL_SOPTIONS_NO_TLS)) | PAPPL_SOPTIONS_WEB_TLS;
        else if (!word.empty()) return std::nullopt;
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return pappl_soptions_t(options);
}

// A whole number from `min` to `max` written as digits alone, or nothing.
std::optional<long> whole_number(const char* value, long min, long max) {
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || errno == ERANGE || parsed < min || parsed > max) return std::nullopt;
    return parsed;
}

// A name that means every address of the machine.
bool is_wildcard(std::string_view host) { return host == "*" || host == "0.0.0.0" || host == "::" || host == "[::]"; }

// Where jobs wait, as PAPPL's own servers keep them: the system spool folder for root, the
// user's configuration folder otherwise.
std::string default_spool_directory() {
    if (::getuid() == 0) return std::string("/var/spool/") + app_name;
    if (const auto home = sorvane_core::home_if_set()) return (*home / ".config" / (std::string(app_name) + ".d")).string();
    return std::string(papplGetTempDir()) + "/" + app_name + std::to_string(::getuid()) + ".d";
}

// The main loop says only that the system could not be made; this says why.
pappl_system_t* complain(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", app_name, message.c_str());
    return nullptr;
}

constexpr const char* default_admin_group = "lpadmin";

// Administrators are root, the server's own account and this group's members (`lpadmin`, as
// for CUPS, unless -o admin-group= names another). A file device, for tests and
// demonstrations, is allowed only inside a folder the server's account owns, when named.
std::expected<AccessRules, std::string> access_rules_from(const char* admin_group, const char* file_folder) {
    AccessRules rules;
    rules.server_uid = ::geteuid();
    const char* group_name = admin_group ? admin_group : default_admin_group;
    std::array<char, 16384> buffer;
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(group_name, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        rules.admin_gid = found->gr_gid;
    else if (admin_group != nullptr)
        return std::unexpected(std::string("There is no group '") + admin_group + "' to administer the server.");
    if (file_folder != nullptr) {
        struct stat folder {};
        if (file_folder[0] != '/' || ::stat(file_folder, &folder) != 0 || !S_ISDIR(folder.st_mode) ||
            folder.st_uid != ::geteuid())
            return std::unexpected(std::string("allow-file-devices ") + file_folder +
                                   " must be an absolute path to a folder this server's account owns.");
        rules.file_device_folder = std::filesystem::path(file_folder).lexically_normal().string();
        while (rules.file_device_folder.size() > 1 && rules.file_device_folder.ends_with('/'))
            rules.file_device_folder.pop_back();
    }
    return rules;
}

bool save_state(pappl_system_t* system, void* file) {
    return papplSystemSaveState(system, static_cast<const char*>(file));
}

}  // namespace

bool runs_server(int argc, char** argv) {
    // PAPPL's options that take the next argument as their value.
    constexpr std::string_view with_value = "dhjmnotuv";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.size() == 2 && arg[0] == '-' && with_value.find(arg[1]) != std::string_view::npos) {
            ++i;
        } else if (!arg.starts_with("-")) {
            if (arg == "server") return true;
        }
    }
    return false;
}

pappl_system_t* system_callback(int num_options, cups_option_t* options, void* data) {
    const bool serving = data != nullptr && static_cast<const SystemUse*>(data)->serving;
    const auto option = [&](const char* name) -> const char* {
        return cupsGetOption(name, num_options, options);
    };

    pappl_loglevel_t level = PAPPL_LOGLEVEL_WARN;
    if (const char* value = option("log-level")) {
        const auto parsed = log_level(value);
        if (!parsed) return complain(std::string("Bad log-level value '") + value + "'.");
        level = *parsed;
    }
    const auto soptions = server_options(option("server-options") ? option("server-options") : "");
    if (!soptions) return complain(std::string("Bad server-options value '") + option("server-options") + "'.");

    int port = 0;
    if (const char* value = option("server-port")) {
        const auto parsed = whole_number(value, 0, 65535);
        if (!parsed) return complain(std::string("Bad server-port value '") + value + "'.");
        port = int(*parsed);
    }

    // Only this machine's own clients reach the printers unless a name says otherwise, and
    // never every network at once.
    const char* listen = option("listen-hostname") ? option("listen-hostname") : "localhost";
    if (is_wildcard(listen))
        return complain(std::string("listen-hostname ") + listen +
                        " would open the printers to every network; name the address to listen on.");

    // A second local socket, for a server whose own user may not write where the sub-commands
    // look for it (the service: /run is root's). The path is taken as it stands, so it must
    // be absolute.
    const char* listen_socket = option("listen-socket");
    if (listen_socket && listen_socket[0] != '/')
        return complain(std::string("Bad listen-socket value '") + listen_socket + "' (an absolute path).");

    auto status_interval = default_status_interval;
    if (const char* value = option("status-interval")) {
        const auto parsed = whole_number(value, 1, 3600);
        if (!parsed) return complain(std::string("Bad status-interval value '") + value + "' (seconds, 1 to 3600).");
        status_interval = std::chrono::seconds(*parsed);
    }

    if (const char* value = option("page-seconds")) {
        const auto parsed = whole_number(value, 0, 86400);
        if (!parsed) return complain(std::string("Bad page-seconds value '") + value + "' (seconds, 0 to 86400).");
        converter_page_seconds = unsigned(*parsed);
    }

    // Jobs, the state and the log are the server's alone: a document sent to a printer is
    // nobody else's to read.
    if (serving) ::umask(077);
    const std::string spool = option("spool-directory") ? option("spool-directory") : default_spool_directory();
    std::error_code ec;
    std::filesystem::create_directories(spool, ec);
    if (ec) return complain("Could not make the spool folder " + spool + ": " + ec.message());
    if (struct stat folder {}; serving && ::stat(spool.c_str(), &folder) == 0 && folder.st_uid == ::geteuid())
        ::chmod(spool.c_str(), 0700);

    pappl_system_t* system = papplSystemCreate(*soptions, option("system-name") ? option("system-name") : app_name, port,
                                               "_print,_universal", spool.c_str(),
                                               option("log-file") ? option("log-file") : "-", PAPPL_LOGLEVEL_FATAL,
                                               option("auth-service"), /*tls_only=*/false);
    if (system == nullptr) return nullptr;
    // PAPPL 1.3 turns its log over when the file behind it passes a size (1 MiB unless set):
    // standard error cannot be renamed, so it reopens it, finds it as full, and turns it over
    // again under the log lock it already holds, stopping the whole server for good. A log
    // on standard error (a file it was redirected to included) grows instead, for the journal
    // or logrotate's copytruncate to keep in bounds. The system's creation writes a line, so
    // it is made logging nothing short of fatal, and given its level after.
    if (!option("log-file") || std::string_view(option("log-file")) == "-") papplSystemSetMaxLogSize(system, 0);
    papplSystemSetLogLevel(system, level);

    if (serving) {
        auto rules = access_rules_from(option("admin-group"), option("allow-file-devices"));
        if (!rules) {
            complain(rules.error());
            papplSystemDelete(system);
            return nullptr;
        }
        if (const char* group = option("admin-group") ? option("admin-group") : default_admin_group;
            rules->admin_gid)
            papplSystemSetAdminGroup(system, group);
        enforce_access(system, std::move(*rules), spool);
    } else if (const char* group = option("admin-group")) {
        papplSystemSetAdminGroup(system, group);
    }
    if (const char* host = option("server-hostname")) papplSystemSetHostName(system, host);
    if (serving && !option("private-server") && !papplSystemAddListeners(system, listen)) {
        complain(std::string("Could not listen on ") + listen + ".");
        papplSystemDelete(system);
        return nullptr;
    }
    if (serving && listen_socket && !papplSystemAddListeners(system, listen_socket)) {
        complain(std::string("Could not listen on ") + listen_socket + ".");
        papplSystemDelete(system);
        return nullptr;
    }
    // A timer PAPPL drops is never freed, so this one stays, hourly, and does nothing again.
    if (serving) papplSystemAddTimerCallback(system, std::time(nullptr), 3600, watch_for_stop, nullptr);
    if (serving && !start_status_polling(system, status_interval)) {
        complain("Could not start asking the printers for their state.");
        papplSystemDelete(system);
        return nullptr;
    }

    papplSystemSetMIMECallback(system, detect_format, nullptr);
    papplSystemAddMIMEFilter(system, "application/pdf", zpl_mime_type, print_pdf, nullptr);
    papplSystemAddMIMEFilter(system, "image/png", zpl_mime_type, print_image, nullptr);
    papplSystemAddMIMEFilter(system, "image/jpeg", zpl_mime_type, print_image, nullptr);
    papplSystemAddMIMEFilter(system, "image/gif", zpl_mime_type, print_image, nullptr);
    papplSystemAddMIMEFilter(system, "image/tiff", zpl_mime_type, print_image, nullptr);

    // The drivers come before the state, whose printers are dropped when their driver is
    // not known yet.
    papplSystemSetPrinterDrivers(system, driver_count(), drivers(), /*autoadd_cb=*/nullptr, /*create_cb=*/nullptr,
                                 driver_callback, /*data=*/nullptr);
    // A state file of the caller's own; without one the main loop keeps it where PAPPL's
    // servers do (XDG_CONFIG_HOME, ~/.config, or /var/lib for root).
    if (const char* state = option("state"); state && serving) {
        static std::string state_file;
        state_file = state;
        papplSystemLoadState(system, state_file.c_str());
        papplSystemSetSaveCallback(system, save_state, state_file.data());
    }
    return system;
}

}  // namespace sorvane_printer_app
