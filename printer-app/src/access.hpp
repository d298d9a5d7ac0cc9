#pragma once
// Who may do what to the server. Anyone who reaches it may print and look; changing it
// (printers, defaults, shutdown) is for root, the account the server runs as and the admin
// group's members, and only from this machine; a job is cancelled by its own client or an
// administrator. Printers are on the network (socket://) or USB; a file device only where the
// server was told to allow one, inside its own folder.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane_printer_app {

enum class PeerKind {
    Local,     // this machine's Unix socket: the kernel names the account
    Loopback,  // TCP from this machine: the account is read from the kernel's socket table
    Remote,    // another machine
};

struct Peer {
    PeerKind kind = PeerKind::Remote;
    std::optional<uid_t> uid;  // known for Local, and for Loopback when the table has it
    std::string address;       // the client's address as text (empty for Local)
};

// The client at the other end of a connected socket.
[[nodiscard]] Peer identify_peer(int fd);

// The account that owns the TCP connection from `client` to `server`, read from the text of
// /proc/net/tcp or /proc/net/tcp6 (the client's socket is the row whose local address is
// `client` and remote address `server`).
[[nodiscard]] std::optional<uid_t> tcp_owner(std::string_view table, const sockaddr_storage& client,
                                             const sockaddr_storage& server);

struct AccessRules {
    uid_t server_uid = 0;
    std::optional<gid_t> admin_gid;  // the admin group, when it exists
    std::string file_device_folder;  // where file devices may write; empty: none
};

// Fixed once the server's options are read, before it takes any request.
void set_access_rules(AccessRules rules);
[[nodiscard]] const AccessRules& access_rules();

// Whether `peer` may change the server.
[[nodiscard]] bool may_administer(const Peer& peer, const AccessRules& rules);

// Who a job belongs to, as far as the server can tell: the account on this machine, else the
// client's address.
[[nodiscard]] std::string owner_key(const Peer& peer);

// Why a device URI is refused, or nothing for one the server prints to.
[[nodiscard]] std::optional<std::string> device_refusal(std::string_view uri, const AccessRules& rules);

// Follows the bytes of an IPP request as the reader takes them and says when its collections
// nest deeper than `limit`: libcups reads each level with a recursive call, so a few hundred
// kilobytes of nesting would overflow the reading thread's stack and end the server.
class IppNesting {
public:
    static constexpr int limit = 16;

    // False once the request nests too deep or is no IPP request.
    [[nodiscard]] bool feed(const std::uint8_t* data, std::size_t size);
    [[nodiscard]] bool finished() const { return state_ == State::Done; }

private:
    enum class State { Header, Tag, ExtensionTag, NameLength, Name, ValueLength, Value, Done, Failed };
    void enter(State state, std::size_t count);

    State state_ = State::Header;
    std::size_t left_ = 8;  // bytes still to come in this state
    std::uint32_t number_ = 0;
    std::uint8_t tag_ = 0;
    int depth_ = 0;
};

}  // namespace sorvane_printer_app
