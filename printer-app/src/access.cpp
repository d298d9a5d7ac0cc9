/*
 * Works out who is at the other end of a connection, what that peer may do, which device URIs a
 * printer may use and how deeply a request's collections nest. identify_peer turns a socket into a
 * Peer, asking the kernel for a Unix socket's user and searching its TCP table for a loopback
 * client's; may_administer and owner_key then judge by that Peer alone. The rules are passed in as
 * arguments, while one shared copy is kept for callers to set and fetch. The nesting check stands
 * apart: it is a byte-by-byte state machine that keeps its place between calls.
 */
#include "access.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace sorvane_printer_app {

namespace {

// Written by set_access_rules without a lock and handed out by reference, so the rules must be in
// place before other threads read them.
AccessRules rules_in_force;

// An IPv4 client reaching an IPv6 socket shows as ::ffff:a.b.c.d; its own socket is IPv4.
sockaddr_storage unmapped(const sockaddr_storage& address) {
    // Anything that is not a mapped address comes back unchanged, so this can be applied to every
    // address without a check first.
    if (address.ss_family != AF_INET6) return address;
    const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) return address;
    sockaddr_storage four{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(four);
    v4.sin_family = AF_INET;
    v4.sin_port = six.sin6_port;
    std::memcpy(&v4.sin_addr, &six.sin6_addr.s6_addr[12], 4);
    return four;
}

bool is_loopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
    if (address.ss_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return false;
}

std::string address_text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    // Other address families leave the buffer as it began, giving an empty string.
    return text;
}

// An address and port as the kernel's socket table writes them: the address as 32-bit words
// in the machine's byte order, each as 8 hex digits, then the port in hex.
std::string table_address(const sockaddr_storage& address) {
    std::ostringstream out;
    out << std::uppercase << std::hex;
    const auto words = [&](const void* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t word = 0;
            std::memcpy(&word, static_cast<const std::uint8_t*>(bytes) + 4 * i, 4);
            // A stream's width lapses after one output, so it is set again for each word.
            out.width(8);
            out.fill('0');
            out << word;
        }
    };
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        words(&v4.sin_addr, 1);
        // The table prints the port as a plain number, unlike the address, so only the port is
        // converted from network order.
        port = ntohs(v4.sin_port);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        words(&v6.sin6_addr, 4);
        port = ntohs(v6.sin6_port);
    }
    out << ':';
    out.width(4);
    out.fill('0');
    out << port;
    return out.str();
}

std::string read_text(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Answers false when the user is unknown or the lookup fails, so an error never grants membership.
bool in_group(uid_t uid, gid_t group) {
    std::array<char, 16384> buffer;
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    if (found->pw_gid == group) return true;
    std::vector<gid_t> groups(64);
    int count = int(groups.size());
    // A negative result means the list was too small; count then holds the size needed, and the
    // second call uses it.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(std::size_t(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
    }
    // Only the first count entries were filled in. The rest of the vector is zeros, and searching
    // those would put everyone in group 0.
    return std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

bool is_number(std::string_view text, unsigned long max) {
    // At most five digits keeps stoul far from overflow, so it cannot throw. Signs and spaces are
    // refused too.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long value = std::stoul(std::string(text));
    return value >= 1 && value <= max;
}

// A file device's path may only lead into the folder it was allowed in (the folder itself: a
// file for each job), even through links.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code ec;
    // The folder must exist for canonical to succeed, whereas the file itself need not:
    // weakly_canonical resolves the part that exists and keeps the remainder.
    const auto real_folder = std::filesystem::canonical(folder, ec);
    if (ec) return false;
    const auto real_path = std::filesystem::weakly_canonical(path, ec);
    if (ec) return false;
    // Compared component by component, not as text: with the folder /srv/labels, /srv/labels/a.zpl
    // is inside but /srv/labels2/a.zpl is not, since the second component differs.
    const auto [end, _] = std::mismatch(real_folder.begin(), real_folder.end(), real_path.begin(), real_path.end());
    return end == real_folder.end();
}

}  // namespace

Peer identify_peer(int fd) {
    Peer peer;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return peer;
    if (local.ss_family == AF_UNIX) {
        peer.kind = PeerKind::Local;
        ucred credentials{};
        socklen_t size = sizeof credentials;
        // If the kernel gives no credentials the uid stays unset, and may_administer refuses such
        // a peer.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) peer.uid = credentials.uid;
        return peer;
    }
    sockaddr_storage remote{};
    length = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0) return peer;
    // Both ends are unmapped together, since tcp_owner needs them in the same family and in the
    // form the IPv4 table uses.
    remote = unmapped(remote);
    local = unmapped(local);
    peer.address = address_text(remote);
    // Only loopback clients get an owner looked up. A program on this machine that connects from
    // its network address is treated like any other host.
    if (!is_loopback(remote)) return peer;
    peer.kind = PeerKind::Loopback;
    peer.uid = tcp_owner(read_text(remote.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6"), remote, local);
    return peer;
}

// Returns the user owning the client's end of a connection, or nothing when no row matches or the
// uid is unreadable.
std::optional<uid_t> tcp_owner(std::string_view table, const sockaddr_storage& client, const sockaddr_storage& server) {
    if (client.ss_family != server.ss_family || (client.ss_family != AF_INET && client.ss_family != AF_INET6))
        return std::nullopt;
    // A loopback connection has a row for each end. In the client's own row the client is the
    // local address; swapping the two would find the server's socket and report the server's user
    // instead.
    const std::string want_local = table_address(client);
    const std::string want_remote = table_address(server);
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (local != want_local || remote != want_remote) continue;
        std::uint32_t owner = 0;
        const auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
        // The whole field must be a number that fits; a partly read uid could name another user.
        if (error != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
        return uid_t(owner);
    }
    return std::nullopt;
}

void set_access_rules(AccessRules rules) { rules_in_force = std::move(rules); }
const AccessRules& access_rules() { return rules_in_force; }

// An unknown user is refused before the uid is read. Root and the server's own user pass without a
// group lookup; others need the administrators' group, if one is set.
bool may_administer(const Peer& peer, const AccessRules& rules) {
    if (peer.kind == PeerKind::Remote || !peer.uid) return false;
    if (*peer.uid == 0 || *peer.uid == rules.server_uid) return true;
    return rules.admin_gid && in_group(*peer.uid, *rules.admin_gid);
}

// The prefixes keep the two kinds of key apart. A loopback client whose user was not found falls
// back to its address, so it shares a key with others in that position.
std::string owner_key(const Peer& peer) {
    if (peer.kind != PeerKind::Remote && peer.uid) return "uid:" + std::to_string(*peer.uid);
    return "address:" + peer.address;
}

// Returns nothing when the device is allowed, otherwise a full sentence saying why not. Schemes
// are matched exactly, in lower case, and one not listed is refused.
std::optional<std::string> device_refusal(std::string_view uri, const AccessRules& rules) {
    const std::string quoted = "\"" + std::string(uri) + "\"";
    const std::string allowed =
        rules.file_device_folder.empty()
            ? "printers are socket://HOST[:PORT] or usb:// devices"
            : "printers are socket://HOST[:PORT] or usb:// devices, or files in " + rules.file_device_folder;
    const auto refuse = [&](const std::string& why) { return "Device " + quoted + " is refused: " + why + "."; };
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return refuse(allowed);
    const std::string_view scheme = uri.substr(0, colon);
    std::string_view rest = uri.substr(colon + 1);
    if (scheme == "socket") {
        if (!rest.starts_with("//")) return refuse(allowed);
        rest.remove_prefix(2);
        // The authority ends at the first slash, question mark or hash: "//printer:9100/x" leaves
        // "printer:9100".
        const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        std::string_view host = authority;
        std::string_view port;
        // An IPv6 address has colons of its own, so the port is sought only after the closing
        // bracket: "[::1]:9100" splits into "[::1]" and "9100".
        if (authority.starts_with("[")) {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return refuse("its host is not a valid address");
            host = authority.substr(0, close + 1);
            if (close + 1 < authority.size()) {
                if (authority[close + 1] != ':') return refuse("its host is not a valid address");
                port = authority.substr(close + 2);
                if (port.empty()) return refuse("its port is not a number from 1 to 65535");
            }
        } else if (const auto at = authority.rfind(':'); at != std::string_view::npos) {
            host = authority.substr(0, at);
            port = authority.substr(at + 1);
            if (port.empty()) return refuse("its port is not a number from 1 to 65535");
        }
        if (host.empty() || host == "[]") return refuse("it names no printer");
        if (host.find('@') != std::string_view::npos) return refuse("its host is not a valid address");
        // A colon with nothing after it was refused above, so an empty port here means none was
        // given, which is allowed.
        if (!port.empty() && !is_number(port, 65535)) return refuse("its port is not a number from 1 to 65535");
        return std::nullopt;
    }
    if (scheme == "usb") {
        if (!rest.starts_with("//") || rest.size() <= 2) return refuse(allowed);
        return std::nullopt;
    }
    if (scheme == "file" && !rules.file_device_folder.empty()) {
        if (rest.starts_with("//")) rest.remove_prefix(2);
        const std::string_view path = rest.substr(0, rest.find('?'));
        if (!path.starts_with("/")) return refuse("a file device names an absolute path");
        const std::filesystem::path file{std::string(path)};
        // Refused even where the path would lead back into the folder; links are left to inside.
        for (const auto& part : file)
            if (part == "..") return refuse("a file device's path may not climb with \"..\"");
        if (!inside(file, rules.file_device_folder)) return refuse("a file device writes only inside " + rules.file_device_folder);
        return std::nullopt;
    }
    return refuse(allowed);
}

// Starts a state that will consume count bytes. It also clears number_, so a length must be copied
// out before the call.
void IppNesting::enter(State state, std::size_t count) {
    state_ = state;
    left_ = count;
    number_ = 0;
}

// The request's bytes: an 8-byte header, then attributes, each a tag (0x7f: four more bytes
// name the tag), a 2-byte name length, the name, a 2-byte value length and the value, until
// the end-of-attributes tag (3). Tags below 0x10 open a group and carry nothing else; a
// collection opens with tag 0x34 and closes with tag 0x37. The document data after it is not
// the reader's.
bool IppNesting::feed(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = data[i];
        switch (state_) {
            case State::Done:
            // Once the attributes have ended, document bytes are ignored; after a failure every
            // further byte is refused.
            case State::Failed: return state_ == State::Done;
            case State::Header:
                if (--left_ == 0) enter(State::Tag, 1);
                break;
            case State::Tag:
                tag_ = byte;
                if (byte == 0x03) enter(State::Done, 0);
                else if (byte < 0x10) enter(State::Tag, 1);
                else if (byte == 0x7f) enter(State::ExtensionTag, 4);
                else enter(State::NameLength, 2);
                break;
            case State::ExtensionTag:
                if (--left_ == 0) enter(State::NameLength, 2);
                break;
            case State::NameLength:
            case State::ValueLength:
                // Lengths arrive high byte first: 01 then 02 gives 258.
                number_ = (number_ << 8) | byte;
                if (--left_ == 0) {
                    const std::size_t length = number_;
                    if (state_ == State::ValueLength) {
                        // Depth is counted when the opening tag's value length is complete.
                        // Nesting exactly limit deep passes; one level more fails for good.
                        if (tag_ == 0x34 && ++depth_ > limit) {
                            state_ = State::Failed;
                            return false;
                        }
                        if (tag_ == 0x37) --depth_;
                        // An empty value skips the Value state, which would otherwise wait for a
                        // byte that does not belong to it.
                        if (length == 0) enter(State::Tag, 1);
                        else enter(State::Value, length);
                    } else if (length == 0) {
                        enter(State::ValueLength, 2);
                    } else {
                        enter(State::Name, length);
                    }
                }
                break;
            case State::Name:
                if (--left_ == 0) enter(State::ValueLength, 2);
                break;
            case State::Value:
                // Whole values at once: they may be long.
                {
                    // A value may span calls: with 10 bytes left and 4 in hand, 4 are taken and 6
                    // wait for the next feed. The loop's own step accounts for the last byte,
                    // hence take - 1.
                    const std::size_t take = std::min(left_, size - i);
                    left_ -= take;
                    i += take - 1;
                    if (left_ == 0) enter(State::Tag, 1);
                }
                break;
        }
    }
    // True means only that the limit has not been passed so far; the attributes may still be
    // incomplete.
    return state_ != State::Failed;
}

}  // namespace sorvane_printer_app
