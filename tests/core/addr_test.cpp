// Addresses: parsing address texts, IPv4 access lists and addresses as text; binding and
// connecting by a name from the hosts file.
#include <gtest/gtest.h>

#include <string>

#include "core/mgr.hpp"
#include "core/net.hpp"
#include "loop_helpers.hpp"
#include "support/hosts_file.hpp"

using namespace looptest;

namespace
{

TEST_F(HostsFile, ParseAddress)
{
    const std::string long_name(196, 'h'); // with ":80", 199 characters: still a host name
    const std::string too_long(197, 'h');  // 200 characters: never a host name
    struct Case {
        std::string text;
        int rc;
        int proto;
        const char *addr;
        int port;
        // Null skips the host check. The long row points into long_name, which has to outlive the
        // table.
        const char *host; // expected host buffer for rc 0
    } cases[] = {
        {"8000", 4, VN_SOCK_STREAM, "0.0.0.0", 8000, nullptr},
        {":8000", 5, VN_SOCK_STREAM, "0.0.0.0", 8000, nullptr},
        {"udp://5353", 4, VN_SOCK_DGRAM, "0.0.0.0", 5353, nullptr},
        {"tcp://127.0.0.1:80", 12, VN_SOCK_STREAM, "127.0.0.1", 80, nullptr},
        {"1.2.3.4:65534", 13, VN_SOCK_STREAM, "1.2.3.4", 65534, nullptr},
        {"1.2.3.4:80,more", 10, VN_SOCK_STREAM, "1.2.3.4", 80, nullptr},
        {"1.2.3.4:80 more", 10, VN_SOCK_STREAM, "1.2.3.4", 80, nullptr},
        {"1.2.3.300:80", 12, VN_SOCK_STREAM, "1.2.3.44", 80, nullptr}, // 300 is or-ed over 3
        {"udp://alpha:53", 8, VN_SOCK_DGRAM, "10.1.2.3", 53, nullptr},
        {"printer:631", 0, VN_SOCK_STREAM, "0.0.0.0", 631, "printer"},
        {long_name + ":80", 0, VN_SOCK_STREAM, "0.0.0.0", 80, long_name.c_str()},
        {"1.2.3.4:65535", -1, 0, nullptr, 0, nullptr},
        {"1.2.3.4:80x", -1, 0, nullptr, 0, nullptr},
        {"1.2.3.4", -1, 0, nullptr, 0, nullptr},
        {"localhost:80", -1, 0, nullptr, 0, nullptr},
        {"LOCALHOST.example:80", -1, 0, nullptr, 0, nullptr},
        {"printer:70000", -1, 0, nullptr, 0, nullptr}, // not cut to 16 bits
        {"printer:80x", -1, 0, nullptr, 0, nullptr},
        {too_long + ":80", -1, 0, nullptr, 0, nullptr},
        {"", -1, 0, nullptr, 0, nullptr},
        {"udp://", -1, 0, nullptr, 0, nullptr},
        {":", -1, 0, nullptr, 0, nullptr},
        {"abc", -1, 0, nullptr, 0, nullptr},
        {"1.2.3.4:", -1, 0, nullptr, 0, nullptr},
        {"http://1.2.3.4:80", -1, 0, nullptr, 0, nullptr},
    };
    for (const auto &c : cases) {
        // Cut to 30 characters so that the rows with nearly 200 characters keep the failure
        // message readable.
        SCOPED_TRACE(c.text.substr(0, 30));
        socket_address sa;
        // Starts at a value that is no socket type, so a parser that leaves proto unset fails the
        // comparison below.
        int proto = -5;
        char host[200] = "";
        int rc = vn_parse_address(c.text.c_str(), &sa, &proto, host, sizeof(host));
        EXPECT_EQ(rc, c.rc);
        // A refused row ends here: sa was never initialised by the test, and the row's addr is
        // null.
        if (c.rc < 0)
            continue;
        EXPECT_EQ(proto, c.proto);
        EXPECT_EQ(sa.sin_family, AF_INET);
        EXPECT_EQ(dotted(sa), c.addr);
        EXPECT_EQ(ntohs(sa.sin_port), c.port);
        if (c.host != nullptr) {
            EXPECT_STREQ(host, c.host);
        }
    }
}

void ignore(vn_connection *, int, void *)
{
}

// -100 stands for "no connect event yet"; the handler replaces it with the status the event
// carries, 0 on success.
int g_connected = -100;
void connect_handler(vn_connection *, int ev, void *ev_data)
{
    // ev_data is read as an int for this event only; other events pass through untouched.
    if (ev == VN_EV_CONNECT)
        g_connected = *static_cast<int *>(ev_data);
}

// Binding has to settle a name at once, so a name that would need a DNS lookup is refused, while
// one from the hosts file works for both binding and connecting.
TEST_F(HostsFile, BindAndConnectByName)
{
    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    const char *err = nullptr;
    vn_bind_opts bo{};
    bo.error_string = &err;
    EXPECT_EQ(vn_bind_opt(&mgr, "printer:631", ignore, bo), nullptr);
    EXPECT_STREQ(err, "cannot parse address");
    // Port 0 lets the system pick a free port; port_of reads it back for the connect below.
    vn_connection *listener = vn_bind_opt(&mgr, "loopname:0", ignore, bo);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(dotted(listener->sa), "127.0.0.1");

    vn_connect_opts co{};
    co.error_string = &err;
    // Cleared so that the text checked next can only come from the connect call, not from the
    // failed bind.
    err = nullptr;
    co.nameserver = "dns.example"; // refused by the resolver: no lookup starts
    EXPECT_EQ(vn_connect_opt(&mgr, "printer:631", ignore, co), nullptr);
    EXPECT_STREQ(err, "cannot schedule DNS lookup");

    g_connected = -100;
    std::string by_name = "loopname:" + std::to_string(port_of(listener));
    // co still carries the nameserver that was just refused, so success here shows that a hosts
    // file name needs no DNS lookup.
    vn_connection *nc = vn_connect_opt(&mgr, by_name.c_str(), connect_handler, co);
    ASSERT_NE(nc, nullptr);
    EXPECT_TRUE(poll_until(&mgr, [] { return g_connected != -100; }));
    EXPECT_EQ(g_connected, 0);
    vn_mgr_free(&mgr);
}

TEST(Acl, Decisions)
{
    struct Case {
        const char *acl;
        const char *ip;
        int expected;
    } cases[] = {
        {nullptr, "1.2.3.4", 1},
        {"", "1.2.3.4", 1},
        {"+10.0.0.0/8", "10.200.1.1", 1},
        {"+10.0.0.0/8", "11.0.0.1", 0}, // a non-empty list denies by default
        {"-0.0.0.0/0,+192.168.0.0/16", "192.168.1.5", 1},
        {"-0.0.0.0/0,+192.168.0.0/16", "10.0.0.1", 0},
        {"+192.168.0.0/16,-192.168.1.0/24", "192.168.1.9", 0}, // later entries win
        {"+192.168.0.0/16,-192.168.1.0/24", "192.168.2.9", 1},
        {"+10.1.2.3/8", "10.1.2.3", 0}, // the network is not masked
        {"+1.2.3.4", "1.2.3.4", 1},     // prefix 32 when absent
        {"+1.2.3.4", "1.2.3.5", 0},
        {"+0.0.0.0/0", "255.255.255.255", 1},
        {"+1.2.3.4/32junk", "1.2.3.4", 1}, // what follows the network is not examined
        {"x1.2.3.4", "1.2.3.4", -1},
        {"+300.1.1.1", "1.2.3.4", -1},
        {"+1.2.3", "1.2.3.4", -1},
        {"+1.2.3.4/33", "1.2.3.4", -1},
        {"+-1.2.3.4", "1.2.3.4", -1},
        {"+", "1.2.3.4", -1},
        {"1.2.3.4", "1.2.3.4", -1},
        {"+0.0.0.0/0,", "1.2.3.4", 1},
        {"+0.0.0.0/0,,", "1.2.3.4", -1},
        {"+0.0.0.0/0,bad", "1.2.3.4", -1}, // malformed later entries fail the whole list
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.acl ? c.acl : "(null)") + " " + c.ip);
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, c.ip, &a), 1);
        // The check takes the address in host byte order, whereas inet_pton stores it in network
        // order.
        EXPECT_EQ(vn_check_ip_acl(c.acl, ntohl(a.s_addr)), c.expected);
    }
}

TEST(AddrToStr, SockAddr)
{
    socket_address sa = loopback(8000);
    struct Case {
        int flags;
        size_t len;
        const char *text;
        int rc;
    } cases[] = {
        {VN_SOCK_STRINGIFY_IP | VN_SOCK_STRINGIFY_PORT, 32, "127.0.0.1:8000", 14},
        {VN_SOCK_STRINGIFY_PORT, 32, "8000", 4},
        {VN_SOCK_STRINGIFY_IP, 32, "127.0.0.1", 9},
        {0, 32, "", 0},
        {VN_SOCK_STRINGIFY_PORT, 3, "80", 2},
        // The port after an address gets the room left minus one byte.
        {VN_SOCK_STRINGIFY_IP | VN_SOCK_STRINGIFY_PORT, 12, "127.0.0.1:", 10},
        {VN_SOCK_STRINGIFY_IP | VN_SOCK_STRINGIFY_PORT, 5, "", 0}, // the address does not fit
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + "/" + std::to_string(c.len));
        char buf[64];
        // The filler makes a stray write visible at buf[c.len]; every len in the table is below
        // 64, so that index stays inside the buffer.
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(vn_sock_addr_to_str(&sa, buf, c.len, c.flags), c.rc);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(buf[c.len], 'Z'); // nothing written past len
    }
    // A null buffer or a zero size yields 0, and the old contents must survive.
    char buf[8] = "keep";
    EXPECT_EQ(vn_sock_addr_to_str(&sa, nullptr, 8, VN_SOCK_STRINGIFY_IP), 0);
    EXPECT_EQ(vn_sock_addr_to_str(&sa, buf, 0, VN_SOCK_STRINGIFY_IP), 0);
    EXPECT_STREQ(buf, "keep");
}

TEST(AddrToStr, ConnectionsAndSockets)
{
    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    vn_connection *listener = vn_bind(&mgr, "127.0.0.1:0", ignore);
    ASSERT_NE(listener, nullptr);
    int fd = tcp_client(port_of(listener));
    ASSERT_GE(fd, 0);
    // An accepted connection goes to the front of the list, so a head other than the listener
    // means the accept has happened.
    ASSERT_TRUE(poll_until(&mgr, [&] { return mgr.active_connections != listener; }));
    vn_connection *nc = mgr.active_connections;

    socket_address client{};
    socklen_t len = sizeof(client);
    // The client's port was chosen by the system; asking its socket gives the address the server
    // should report as remote.
    getsockname(fd, reinterpret_cast<sockaddr *>(&client), &len);
    const std::string server_text = "127.0.0.1:" + std::to_string(port_of(listener));
    const std::string client_text = "127.0.0.1:" + std::to_string(ntohs(client.sin_port));
    const int both = VN_SOCK_STRINGIFY_IP | VN_SOCK_STRINGIFY_PORT;

    char buf[60];
    EXPECT_EQ(vn_conn_addr_to_str(nc, buf, sizeof(buf), both), (int)server_text.size());
    EXPECT_EQ(buf, server_text);
    vn_conn_addr_to_str(nc, buf, sizeof(buf), both | VN_SOCK_STRINGIFY_REMOTE);
    EXPECT_EQ(buf, client_text);
    vn_conn_addr_to_str(listener, buf, sizeof(buf), both);
    EXPECT_EQ(buf, server_text);

    // fd is the client's end, so local and remote swap compared with nc.
    vn_sock_to_str(fd, buf, sizeof(buf), both);
    EXPECT_EQ(buf, client_text);
    vn_sock_to_str(fd, buf, sizeof(buf), both | VN_SOCK_STRINGIFY_REMOTE);
    EXPECT_EQ(buf, server_text);
    // An invalid socket still gives a well-formed text, that of an all-zero address.
    vn_sock_to_str(-1, buf, sizeof(buf), both);
    EXPECT_STREQ(buf, "0.0.0.0:0");

    // A UDP peer's remote address is the one it was created for.
    vn_connection *udp = vn_bind(&mgr, "udp://127.0.0.1:0", ignore);
    ASSERT_NE(udp, nullptr);
    int ufd = udp_client();
    ASSERT_EQ(send_to(ufd, port_of(udp), "x"), 1);
    // The TCP connections share this list, so the peer is recognised by its listener.
    ASSERT_TRUE(poll_until(&mgr, [&] {
        for (vn_connection *c = mgr.active_connections; c != nullptr; c = c->next)
            if (c->listener == udp)
                return true;
        return false;
    }));
    socket_address uc{};
    len = sizeof(uc);
    getsockname(ufd, reinterpret_cast<sockaddr *>(&uc), &len);
    // Relies on the newest connection being at the head of the list, as with the TCP accept above.
    vn_conn_addr_to_str(mgr.active_connections, buf, sizeof(buf), both | VN_SOCK_STRINGIFY_REMOTE);
    EXPECT_EQ(buf, "127.0.0.1:" + std::to_string(ntohs(uc.sin_port)));

    // Both client sockets were opened outside the manager, so the test closes them itself.
    close(ufd);
    close(fd);
    vn_mgr_free(&mgr);
}

TEST(Addr, ByteOrder)
{
    // htonl leaves 1 unchanged only on a big-endian machine.
    EXPECT_EQ(vn_is_big_endian(), htonl(1) == 1 ? 1 : 0);
    errno = EACCES;
    EXPECT_EQ(vn_get_errno(), EACCES);
}

} // namespace
