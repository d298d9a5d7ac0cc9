// Name lookup with a deadline. The system resolver has none of its own, and a host whose
// name server does not answer holds getaddrinfo for as long as resolv.conf allows (tens of
// seconds). So a name is looked up on a thread of its own whose whole state is shared with the
// caller: the caller waits until its deadline and then leaves; the thread finishes whenever
// the resolver lets it and frees what it shared when the last holder lets go. Nothing the
// system still touches is ever freed under it.

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "sorvane/printer.hpp"

namespace sorvane_printer {
namespace {

struct Found {
    int status = 0;        // getaddrinfo's
    int system_error = 0;  // errno, for EAI_SYSTEM
    SocketAddress address;
};

// One getaddrinfo call, its first address kept.
Found look_up(const std::string& host, const std::string& port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo* list = nullptr;
    Found found;
    found.status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    found.system_error = errno;
    if (found.status == 0) {
        if (list == nullptr || list->ai_addr == nullptr || list->ai_addrlen > sizeof(sockaddr_storage)) {
            found.status = EAI_NONAME;
        } else {
            std::memcpy(&found.address.storage, list->ai_addr, list->ai_addrlen);
            found.address.length = list->ai_addrlen;
        }
    }
    if (list != nullptr) ::freeaddrinfo(list);
    return found;
}

std::expected<SocketAddress, std::string> result_of(const Found& found) {
    if (found.status == 0) return found.address;
    if (found.status == EAI_SYSTEM) return std::unexpected(std::generic_category().message(found.system_error));
    return std::unexpected(std::string(::gai_strerror(found.status)));
}

// What the caller and the lookup's thread share; the last of the two to let go frees it.
struct Lookup {
    std::string host, port;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    Found found;
};

// Lookups whose thread still runs, abandoned ones included.
std::atomic<int> pending_lookups{0};

}  // namespace

std::expected<SocketAddress, std::string> resolve_within(std::string_view target, Clock::time_point deadline) {
    auto parts = split_target(target);
    if (!parts) return std::unexpected(parts.error());
    auto& [host, port] = *parts;
    // An empty name is no printer's, and no name server need be asked to know it.
    if (host.empty()) return std::unexpected(std::string(::gai_strerror(EAI_NONAME)));
    // Addresses written as numbers need no name server: read at once, on this thread.
    const auto numeric = look_up(host, port, AI_NUMERICHOST);
    if (numeric.status != EAI_NONAME) return result_of(numeric);

    if (pending_lookups.fetch_add(1) >= max_pending_lookups) {
        pending_lookups.fetch_sub(1);
        return std::unexpected(std::string("Too many name lookups under way"));
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->host = std::move(host);
    lookup->port = std::move(port);
    try {
        std::thread([lookup] {
            auto found = look_up(lookup->host, lookup->port, 0);
            {
                const std::lock_guard lock(lookup->mutex);
                lookup->found = found;
                lookup->done = true;
            }
            lookup->done_changed.notify_all();
            pending_lookups.fetch_sub(1);
        }).detach();
    } catch (const std::system_error& error) {
        pending_lookups.fetch_sub(1);
        return std::unexpected(error.code().message());
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done_changed.wait_until(lock, deadline, [&] { return lookup->done; })) {
        return std::unexpected(std::string("Name lookup timed out"));
    }
    return result_of(lookup->found);
}

}  // namespace sorvane_printer
