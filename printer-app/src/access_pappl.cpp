#include "access_pappl.hpp"

#include "label_media.hpp"

#include <pwd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace sorvane_printer_app {

namespace {

// A request turned into this operation is answered by `answer_refusal` with the reason kept
// in `refusal`: PAPPL hands operations it does not know to the system's operation callback,
// in the thread that read the request.
constexpr ipp_op_t refused_operation = ipp_op_t(0x7FF0);
struct Refusal {
    ipp_status_t status = IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES;
    std::string message;    // the answer's words, or
    std::string attribute;  // the request's attribute whose value the server does not take
};
thread_local Refusal refusal;
// The client whose request this thread handles, for the jobs it creates.
thread_local std::optional<Peer> current_peer;

std::atomic<bool> enforced{false};

// Who sent each job that is not done yet, by printer and job number.
std::mutex owners_mutex;
std::map<std::pair<int, int>, std::string> owners;

// A client that reads slowly is given this long for each part of its request.
constexpr int read_wait_ms = 10000;

struct RequestSource {
    http_t* http = nullptr;
    IppNesting nesting;
};

// libcups' own reader for a request on a connection, less the reads into its private fields,
// and with the nesting followed as the bytes pass.
ssize_t read_from_client(void* context, ipp_uchar_t* buffer, std::size_t length) {
    auto& source = *static_cast<RequestSource*>(context);
    std::size_t total = 0;
    ssize_t got = 0;
    while (total < length) {
        if (httpGetState(source.http) == HTTP_STATE_WAITING) break;
        if (httpGetReady(source.http) == 0 && !httpWait(source.http, read_wait_ms)) {
            got = -1;
            break;
        }
        got = httpRead2(source.http, reinterpret_cast<char*>(buffer) + total, length - total);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        if (got == 0) break;
        total += std::size_t(got);
    }
    if (total > 0 && !source.nesting.feed(buffer, total)) return -1;
    return total == 0 && got < 0 ? -1 : ssize_t(total);
}

Peer client_peer(pappl_client_t* client) { return identify_peer(httpGetFd(papplClientGetHTTP(client))); }

bool answer_refusal(pappl_client_t* client, void*) {
    if (papplClientGetOperation(client) != refused_operation) return false;
    ipp_attribute_t* attr = refusal.attribute.empty()
                                ? nullptr
                                : ippFindAttribute(papplClientGetRequest(client), refusal.attribute.c_str(), IPP_TAG_ZERO);
    if (attr != nullptr) papplClientRespondIPPUnsupported(client, attr);
    else papplClientRespondIPP(client, refusal.status, "%s", refusal.message.c_str());
    return true;
}

void refuse(ipp_t* request, Refusal why) {
    refusal = std::move(why);
    ippSetOperation(request, refused_operation);
}

// The first of this system's own settings in `request` whose value the converter does not
// take: it would read such a value as its default, and the job would print otherwise than
// asked without a word.
std::optional<std::string> unsupported_setting(ipp_t* request, bool defaults) {
    for (const VendorSetting* setting : vendor_settings) {
        const std::string name = std::string(setting->name) + (defaults ? "-default" : "");
        ipp_attribute_t* attr = ippFindAttribute(request, name.c_str(), IPP_TAG_ZERO);
        if (attr == nullptr) continue;
        if (ippGetCount(attr) != 1) return name;
        if (setting->choice_count == 0) {
            const int value = ippGetInteger(attr, 0);
            if (ippGetValueTag(attr) != IPP_TAG_INTEGER || value < 0 || value > 255) return name;
            continue;
        }
        const ipp_tag_t tag = ippGetValueTag(attr);
        if (tag != IPP_TAG_KEYWORD && tag != IPP_TAG_NAME && tag != IPP_TAG_TEXT) return name;
        const char* value = ippGetString(attr, 0, nullptr);
        const auto choices = std::span(setting->choices.data(), setting->choice_count);
        if (value == nullptr || std::find(choices.begin(), choices.end(), value) == choices.end()) return name;
    }
    return std::nullopt;
}

// Why a document the client did not name cannot print, from its first bytes; nothing for a
// kind this server prints (sniff_document_format's), or when nothing has come yet.
std::optional<std::string> unprintable(const std::string_view header) {
    if (header.empty() || sniff_document_format(header) != nullptr) return std::nullopt;
    const auto refusal = [](const std::string& kind) {
        return "The document is " + kind + ", which this printer does not print: send PDF, PNG, JPEG, GIF, TIFF, " +
               "PWG or Apple raster, or ZPL.";
    };
    if (header.starts_with("%!")) return refusal("PostScript");
    const bool text = std::all_of(header.begin(), header.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 || c == '\n' || c == '\r' || c == '\t' || c == '\f';
    });
    return refusal(text ? "text" : "in a format this server does not know");
}

std::string spool_directory;

// PAPPL forgets a deleted printer's jobs but leaves their documents in the spool, named
// "pPPPPPjJJJJJJJJJ-NAME.EXT" by printer and job.
void remove_spooled_jobs(int printer_id) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "p%05dj", printer_id);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(spool_directory, ec)) {
        if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove(entry.path(), ec);
    }
}

void note_event(pappl_system_t*, pappl_printer_t* printer, pappl_job_t* job, pappl_event_t event, void*) {
    if (printer != nullptr && (event & PAPPL_EVENT_PRINTER_DELETED)) remove_spooled_jobs(papplPrinterGetID(printer));
    if (printer == nullptr || job == nullptr) return;
    const std::pair key{papplPrinterGetID(printer), papplJobGetID(job)};
    std::lock_guard lock(owners_mutex);
    if ((event & PAPPL_EVENT_JOB_CREATED) && current_peer) owners[key] = owner_key(*current_peer);
    if (event & PAPPL_EVENT_JOB_COMPLETED) owners.erase(key);
}

std::string user_name(uid_t uid) {
    std::array<char, 16384> buffer;
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

bool owns(const Peer& peer, pappl_job_t* job) {
    if (job == nullptr) return false;
    {
        std::lock_guard lock(owners_mutex);
        const auto found = owners.find({papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job)});
        if (found != owners.end()) return found->second == owner_key(peer);
    }
    // A job this server did not see arrive: an account of this machine may still name it.
    if (peer.kind == PeerKind::Remote || !peer.uid) return false;
    const char* user = papplJobGetUsername(job);
    return user != nullptr && user_name(*peer.uid) == user;
}

}  // namespace

void enforce_access(pappl_system_t* system, AccessRules rules, std::string spool) {
    set_access_rules(std::move(rules));
    spool_directory = std::move(spool);
    papplSystemSetOperationCallback(system, answer_refusal, nullptr);
    papplSystemSetEventCallback(system, note_event, nullptr);
    enforced = true;
}

bool access_enforced() { return enforced; }

ipp_state_t read_request(http_t* http, ipp_t* ipp) {
    RequestSource source{http, {}};
    const ipp_state_t state = ippReadIO(&source, read_from_client, 1, nullptr, ipp);
    if (state != IPP_STATE_DATA) return state;
    const ipp_op_t op = ippGetOperation(ipp);
    // Who the client is costs a read of the kernel's connection table on the loopback: it is
    // asked only where a job gets its owner or a printer its device.
    const bool creates = op == IPP_OP_CREATE_PRINTER || op == IPP_OP_PRINT_JOB || op == IPP_OP_CREATE_JOB;
    current_peer = creates ? std::optional(identify_peer(httpGetFd(http))) : std::nullopt;
    if (op == IPP_OP_CREATE_PRINTER && may_administer(*current_peer, access_rules())) {
        ipp_attribute_t* device = ippFindAttribute(ipp, "smi55357-device-uri", IPP_TAG_ZERO);
        const char* uri = device ? ippGetString(device, 0, nullptr) : nullptr;
        if (uri != nullptr) {
            if (auto why = device_refusal(uri, access_rules())) refuse(ipp, {.status = IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, .message = std::move(*why), .attribute = {}});
        }
        return state;
    }
    if (op == IPP_OP_PRINT_JOB || op == IPP_OP_CREATE_JOB || op == IPP_OP_VALIDATE_JOB || op == IPP_OP_SET_PRINTER_ATTRIBUTES) {
        if (auto name = unsupported_setting(ipp, op == IPP_OP_SET_PRINTER_ATTRIBUTES)) {
            refuse(ipp, {.status = IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES, .message = {}, .attribute = std::move(*name)});
            return state;
        }
    }
    if (op == IPP_OP_PRINT_JOB || op == IPP_OP_SEND_DOCUMENT) {
        ipp_attribute_t* format = ippFindAttribute(ipp, "document-format", IPP_TAG_MIMETYPE);
        const char* named = format ? ippGetString(format, 0, nullptr) : nullptr;
        if (named == nullptr || std::string_view(named) == "application/octet-stream") {
            // PAPPL looks at the same bytes next; nothing is taken from the document.
            std::array<char, 512> header{};
            const int peeked = httpPeek(http, header.data(), header.size());
            if (auto why = unprintable(std::string_view(header.data(), std::size_t(std::max(peeked, 0)))))
                refuse(ipp, {.status = IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, .message = std::move(*why), .attribute = {}});
        }
    }
    return state;
}

http_status_t authorize(pappl_client_t* client, bool allow_remote) {
    const Peer peer = client_peer(client);
    if (may_administer(peer, access_rules())) return HTTP_STATUS_CONTINUE;
    if (!allow_remote) return HTTP_STATUS_FORBIDDEN;
    switch (papplClientGetOperation(client)) {
        // PAPPL lets anyone who may print stop and start a printer.
        case IPP_OP_DISABLE_PRINTER:
        case IPP_OP_ENABLE_PRINTER:
        case IPP_OP_PAUSE_PRINTER:
        case IPP_OP_RESUME_PRINTER:
        case IPP_OP_HOLD_NEW_JOBS:
        case IPP_OP_RELEASE_HELD_NEW_JOBS:
        // Whichever job is printing is no one's to stop but its owner's.
        case IPP_OP_CANCEL_CURRENT_JOB: return HTTP_STATUS_FORBIDDEN;
        case IPP_OP_CANCEL_JOB:
        case IPP_OP_CLOSE_JOB:
        case IPP_OP_HOLD_JOB:
        case IPP_OP_RELEASE_JOB:
        case IPP_OP_SEND_DOCUMENT:
        case IPP_OP_CANCEL_DOCUMENT:
        case IPP_OP_SET_JOB_ATTRIBUTES:
            return owns(peer, papplClientGetJob(client)) ? HTTP_STATUS_CONTINUE : HTTP_STATUS_FORBIDDEN;
        default: return HTTP_STATUS_CONTINUE;
    }
}

bool authorize_web(pappl_client_t* client) {
    if (may_administer(client_peer(client), access_rules())) return true;
    papplClientRespond(client, HTTP_STATUS_FORBIDDEN, nullptr, nullptr, 0, 0);
    return false;
}

bool device_allowed(pappl_system_t* system, const char* uri) {
    const auto why = device_refusal(uri ? uri : "", access_rules());
    if (!why) return true;
    if (system != nullptr) papplLog(system, PAPPL_LOGLEVEL_ERROR, "%s", why->c_str());
    return false;
}

}  // namespace sorvane_printer_app
