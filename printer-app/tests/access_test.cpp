/*
 * Checks access decisions against tables of cases and live sockets: which device URIs are refused,
 * who may administer, which account owns a TCP connection, and how deeply an IPP request may nest
 * collections. Both the URI and the administrator checks take an AccessRules, so those tests vary
 * its fields and compare verdicts. The administrator check also needs a Peer, built by hand in one
 * test and obtained from connected sockets in another. The nesting test builds a request in memory
 * and feeds it in pieces until the checker refuses it or finishes.
 */
#include "access.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sorvane/files.hpp"

namespace sorvane_printer_app {
namespace {

using sorvane_core::UniqueFd;

TEST(DeviceRefusal, NetworkAndUsbPrintersOnlyUnlessFilesAreAllowedInAFolder) {
    const auto folder = std::filesystem::temp_directory_path() / ("sorvane-access-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "inner");
    // This link makes a path that starts with the allowed folder but leads to /etc, so the
    // "escape" case is refused only if links are resolved. The ".." case leaves the folder in the
    // same way without a link.
    std::filesystem::create_symlink("/etc", folder / "escape");
    AccessRules closed;
    AccessRules files;
    files.file_device_folder = folder.string();
    // Neither labels.zpl nor inner/x.zpl is ever created, so a file path must be accepted before
    // the file exists.
    const std::string in_folder = "file://" + (folder / "labels.zpl").string();
    const struct {
        std::string uri;
        bool closed_ok, files_ok;
    } cases[] = {
        {"socket://192.168.1.20", true, true},
        {"socket://192.168.1.20:9100", true, true},
        {"socket://[fe80::1]:9100/", true, true},
        {"socket://printer.example", true, true},
        {"usb://Zebra/ZD421?serial=1234", true, true},
        {"socket://", false, false},
        {"socket://:9100", false, false},
        {"socket://host:0", false, false},
        {"socket://host:65536", false, false},
        {"socket://host:", false, false},
        {"socket://user@host", false, false},
        {"socket:host", false, false},
        {"usb://", false, false},
        {"ipp://localhost:8000/ipp/print/Zebra", false, false},
        {"dnssd://Zebra._pdl-datastream._tcp.local/", false, false},
        {"snmp://10.0.0.5", false, false},
        {"file:///etc/passwd", false, false},
        {"file:///tmp", false, false},
        {in_folder, false, true},
        {"file://" + (folder / "inner" / "x.zpl").string() + "?opt=1", false, true},
        {"file://" + folder.string(), false, true},
        {"file://" + (folder / ".." / "x").string(), false, false},
        {"file://" + (folder / "escape" / "passwd").string(), false, false},
        {"file:relative", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        // device_refusal returns a reason when it refuses and nothing when it accepts, hence the
        // negation.
        EXPECT_EQ(!device_refusal(c.uri, closed), c.closed_ok);
        EXPECT_EQ(!device_refusal(c.uri, files), c.files_ok);
    }
    EXPECT_EQ(device_refusal("file:///etc/passwd", closed).value_or(""),
              "Device \"file:///etc/passwd\" is refused: printers are socket://HOST[:PORT] or usb:// devices.");
    // Removing the tree deletes the "escape" link itself and does not follow it into /etc.
    std::filesystem::remove_all(folder);
}

// A uid counts only together with the kind of peer: uid 0 is refused when the peer is Remote, and
// a Loopback peer whose uid is unknown is refused too.
TEST(MayAdminister, RootTheServersAccountAndLocalClientsOnly) {
    AccessRules rules;
    rules.server_uid = 4242;
    const uid_t stranger = 4243;
    const struct {
        Peer peer;
        bool allowed;
    } cases[] = {
        {{PeerKind::Local, 0, ""}, true},
        {{PeerKind::Local, 4242, ""}, true},
        {{PeerKind::Loopback, 4242, "127.0.0.1"}, true},
        {{PeerKind::Local, stranger, ""}, false},
        {{PeerKind::Loopback, stranger, "127.0.0.1"}, false},
        {{PeerKind::Loopback, std::nullopt, "127.0.0.1"}, false},
        {{PeerKind::Remote, 0, "10.0.0.5"}, false},
        {{PeerKind::Remote, std::nullopt, "10.0.0.5"}, false},
    };
    for (const auto& c : cases) {
        // uid_t is unsigned, so a missing uid shows in the trace as the largest value, 4294967295
        // for 32 bits, rather than -1.
        SCOPED_TRACE(c.peer.address + " " + std::to_string(c.peer.uid.value_or(-1)));
        EXPECT_EQ(may_administer(c.peer, rules), c.allowed);
    }
    // Group membership: the account's own primary group stands for the admin group here.
    rules.server_uid = 4242;
    // The server uid stays at 4242, so for an ordinary account only the group can grant access.
    // Run as root, the check passes on the uid alone.
    rules.admin_gid = ::getgid();
    EXPECT_TRUE(may_administer({PeerKind::Local, ::getuid(), ""}, rules));
}

sockaddr_storage v4(const char* address, int port) {
    // Zeroing the storage leaves no stray bytes in the parts that an IPv4 address does not fill.
    sockaddr_storage storage{};
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET, address, &in.sin_addr);
    return storage;
}

TEST(TcpOwner, FindsTheClientsRowInTheKernelsTable) {
    // Rows as Linux writes them on a little-endian machine: both ends of one connection, and a
    // listener.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
        "   1: 0100007F:1F40 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0\n"
        "   2: 0100007F:D431 0100007F:1F40 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0\n";
    const auto client = v4("127.0.0.1", 0xD431);
    const auto server = v4("127.0.0.1", 0x1F40);
    if (htonl(1) == 1) GTEST_SKIP() << "the fixture is written in little-endian order";
    // The client's own row has the client as local and the server as remote address, which is row
    // 2 with uid 1000. Swapping the arguments asks for the server's end and gives uid 0.
    EXPECT_EQ(tcp_owner(table, client, server), uid_t(1000));
    EXPECT_EQ(tcp_owner(table, server, client), uid_t(0));
    EXPECT_EQ(tcp_owner(table, v4("127.0.0.1", 1), server), std::nullopt);
    EXPECT_EQ(tcp_owner("", client, server), std::nullopt);
}

TEST(IdentifyPeer, NamesTheAccountOfALoopbackClient) {
    const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
    // address, which connect then needs.
    auto address = v4("127.0.0.1", 0);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the connection into the listen backlog, so connect returns before
    // accept4 is called and one thread can play both ends.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)), 0);
    const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    const Peer peer = identify_peer(accepted.get());
    EXPECT_EQ(peer.kind, PeerKind::Loopback);
    EXPECT_EQ(peer.address, "127.0.0.1");
    // This process opened the client socket too, so the owner found must be its own effective uid.
    // The client must stay open until then to keep its row in the kernel's table.
    EXPECT_EQ(peer.uid, ::geteuid());

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd one(pair[0]), two(pair[1]);
    const Peer local = identify_peer(one.get());
    EXPECT_EQ(local.kind, PeerKind::Local);
    EXPECT_EQ(local.uid, ::geteuid());
}

// An IPP request: header, an operation group, `depth` collections each in the one before, and
// the end tag; then a few bytes of document.
std::vector<std::uint8_t> nested_request(int depth) {
    std::vector<std::uint8_t> bytes = {2, 0, 0, 0x0B, 0, 0, 0, 1, 0x01};
    // Lengths go out as two bytes, high byte first; the cast keeps the low eight bits. A value of
    // 40000 bytes gets 0x9C, 0x40.
    const auto attribute = [&](std::uint8_t tag, const std::string& name, const std::string& value) {
        bytes.push_back(tag);
        bytes.push_back(std::uint8_t(name.size() >> 8));
        bytes.push_back(std::uint8_t(name.size()));
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.push_back(std::uint8_t(value.size() >> 8));
        bytes.push_back(std::uint8_t(value.size()));
        bytes.insert(bytes.end(), value.begin(), value.end());
    };
    attribute(0x47, "attributes-charset", "utf-8");
    // A length above 32767 would turn negative if it were read as a signed 16-bit number. With
    // small reads the value also spans many feed calls.
    attribute(0x44, "long-value", std::string(40000 % 65536, 'x'));
    for (int i = 0; i < depth; ++i) {
        // Only the outermost collection carries an attribute name. Each inner one is the value of
        // the member named just before it, so its own name is empty.
        attribute(0x34, i == 0 ? "media-col" : "", "");
        attribute(0x4A, "", "member");
    }
    attribute(0x21, "", "\x01\x02\x03\x04");
    // One end tag per opened collection brings the depth back to zero before the request ends.
    for (int i = 0; i < depth; ++i) attribute(0x37, "", "");
    bytes.push_back(0x7F);  // an extension tag takes four more bytes before its name
    // Read as ordinary lengths, these bytes would mean an empty name and a value of 0x4000, or
    // 16384, bytes, which would swallow the end tag. The next line holds the real lengths, with a
    // one-byte name and an empty value.
    for (const int b : {0, 0, 0x40, 0}) bytes.push_back(std::uint8_t(b));
    for (const int b : {0, 1, int('e'), 0, 0}) bytes.push_back(std::uint8_t(b));
    bytes.push_back(0x03);
    for (const char b : {'%', 'P', 'D', 'F'}) bytes.push_back(std::uint8_t(b));
    return bytes;
}

TEST(IppNesting, RefusesCollectionsDeeperThanTheLimitWhateverTheReadSizes) {
    for (const int depth : {0, 2, IppNesting::limit, IppNesting::limit + 1, 8000}) {
        // One-byte reads split every multi-byte field, seven-byte reads cut at shifting places,
        // and the largest step delivers even the 8000-deep request in a single call.
        for (const std::size_t step : {std::size_t(1), std::size_t(7), std::size_t(1) << 20}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(step) + " bytes a read");
            const auto request = nested_request(depth);
            IppNesting nesting;
            bool accepted = true;
            // Feeding stops at the first refusal or once the end tag is seen, so with small steps
            // the document bytes are never fed. With the largest step they arrive in the same call
            // as the end tag and must not be taken for more attributes.
            for (std::size_t at = 0; at < request.size() && accepted && !nesting.finished(); at += step)
                accepted = nesting.feed(request.data() + at, std::min(step, request.size() - at));
            EXPECT_EQ(accepted, depth <= IppNesting::limit);
            // A refused request must not count as finished either.
            EXPECT_EQ(nesting.finished(), depth <= IppNesting::limit);
        }
    }
}

}  // namespace
}  // namespace sorvane_printer_app
