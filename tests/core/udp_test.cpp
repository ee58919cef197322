// UDP over loopback: listeners create a peer connection per sender and retire it once its
// reply is out; outgoing UDP connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "ifaces.hpp"
#include "loop_helpers.hpp"

using namespace looptest;

namespace
{

// Sends datagrams to a UDP listener and follows, through counters in the global g, the connections
// it makes for their senders. Those peers use the listener's own socket, which is why the tests
// watch descriptors as well as close events. The fixture's tests poll a manager over real sockets,
// while the last test swaps in a scripted receive operation and calls the receive callback
// directly. As in any use of g, it must be cleared before each run.
struct Counters {
    // connect starts at -99 so that the success value 0 can only come from a connect event.
    int accept = 0, close = 0, connect = -99;
    std::vector<std::string> received;
    std::vector<size_t> buffered_before; // recv_mbuf.len seen at each VN_EV_RECV
    bool reply = true;
    bool consume = true;
};
Counters g;

void udp_handler(vn_connection *nc, int ev, void *ev_data)
{
    switch (ev) {
    case VN_EV_ACCEPT:
        g.accept++;
        break;
    case VN_EV_CONNECT:
        g.connect = *static_cast<int *>(ev_data);
        break;
    case VN_EV_RECV: {
        int n = *static_cast<int *>(ev_data);
        // Taken after the datagram was added, so the length covers the new bytes and whatever was
        // left before them.
        g.buffered_before.push_back(nc->recv_mbuf.len);
        // The new bytes are the last n in the buffer. With "ab" kept and "cd" just in, the length
        // is 4 and n is 2, so the copy starts at offset 2.
        g.received.emplace_back(nc->recv_mbuf.buf + nc->recv_mbuf.len - n, (size_t)n);
        // The reply is built before the buffer is emptied, because it sends back everything in it:
        // "one" is answered with "re:one".
        if (g.reply) {
            vn_send(nc, "re:", 3);
            vn_send(nc, nc->recv_mbuf.buf, (int)nc->recv_mbuf.len);
        }
        if (g.consume)
            mbuf_remove(&nc->recv_mbuf, nc->recv_mbuf.len);
        break;
    }
    case VN_EV_CLOSE:
        g.close++;
        break;
    default:
        break;
    }
}

class Udp : public PerIface
{
  protected:
    void SetUp() override
    {
        g = Counters{};
        init_mgr_with(&mgr, vtable());
        listener = vn_bind(&mgr, "udp://127.0.0.1:0", udp_handler);
        ASSERT_NE(listener, nullptr);
        EXPECT_EQ(listener->flags & (VN_F_UDP | VN_F_LISTENING), VN_F_UDP | VN_F_LISTENING);
        port = port_of(listener);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }
    // Needs a valid listener: with a null one it would count the connections that have no listener
    // at all.
    int peers()
    {
        int n = 0;
        for (vn_connection *c = vn_next(&mgr, nullptr); c != nullptr; c = vn_next(&mgr, c))
            n += c->listener == listener;
        return n;
    }
    vn_mgr mgr;
    vn_connection *listener = nullptr;
    uint16_t port = 0;
};

TEST_P(Udp, PeersAreCreatedRepliedAndRetired)
{
    int a = udp_client();
    int b = udp_client();
    ASSERT_EQ(send_to(a, port, "one"), 3);
    ASSERT_EQ(send_to(b, port, "two"), 3);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.received.size() == 2; }));
    EXPECT_EQ(g.accept, 2);
    // Both peers must still exist here, with their replies queued; they retire in later polls.
    EXPECT_EQ(peers(), 2);
    for (vn_connection *c = vn_next(&mgr, nullptr); c != nullptr; c = vn_next(&mgr, c)) {
        if (c->listener == listener) {
            EXPECT_EQ(c->sock, listener->sock); // shared
            // Compared as a whole and not bit by bit, so that a flag carried over from the
            // listener, such as VN_F_LISTENING, would be noticed.
            EXPECT_EQ(c->flags, VN_F_UDP | VN_F_SEND_AND_CLOSE);
        }
    }
    EXPECT_EQ(listener->recv_mbuf.len, 0u); // the listener's own buffer is always emptied

    std::string ra, rb;
    for (int i = 0; i < 200 && (ra.empty() || rb.empty()); i++) {
        vn_mgr_poll(&mgr, 2);
        drain(a, &ra);
        drain(b, &rb);
    }
    EXPECT_EQ(ra, "re:one");
    EXPECT_EQ(rb, "re:two");
    // Peers carry the send-and-close flag from the start, so each one goes once its queue has been
    // sent.
    ASSERT_TRUE(poll_until(&mgr, [&] { return peers() == 0; }));
    EXPECT_EQ(g.close, 2);
    EXPECT_GE(listener->sock, 0); // the listener's socket survived its peers
    close(a);
    close(b);
}

TEST_P(Udp, EmptyDatagramCreatesPeerWithoutRecv)
{
    g.reply = false;
    int a = udp_client();
    // A result of 0 is success here: an empty datagram is still sent and still carries its
    // sender's address.
    ASSERT_EQ(send_to(a, port, ""), 0);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.accept == 1; }));
    EXPECT_TRUE(g.received.empty());
    close(a);
}

TEST_P(Udp, PeerKeepsUnconsumedBytesAcrossDatagrams)
{
    g.reply = false;
    g.consume = false;
    // Keep the peer alive: something queued holds off its send-and-close.
    int a = udp_client();
    ASSERT_EQ(send_to(a, port, "ab"), 2);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.received.size() == 1; }));
    vn_connection *peer = nullptr;
    for (vn_connection *c = vn_next(&mgr, nullptr); c != nullptr; c = vn_next(&mgr, c))
        if (c->listener == listener)
            peer = c;
    ASSERT_NE(peer, nullptr);
    // With no reply queued, the flag would let the next poll close the peer, and "cd" would then
    // create a new one with an empty buffer.
    peer->flags &= ~VN_F_SEND_AND_CLOSE;
    ASSERT_EQ(send_to(a, port, "cd"), 2);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.received.size() == 2; }));
    EXPECT_EQ(g.accept, 1); // the same peer
    EXPECT_EQ(std::string(peer->recv_mbuf.buf, peer->recv_mbuf.len), "abcd");
    // Without its send-and-close flag the peer no longer retires by itself, so it is marked for
    // closing explicitly.
    peer->flags |= VN_F_CLOSE_IMMEDIATELY;
    close(a);
}

TEST_P(Udp, OutgoingConnectCompletesAtTheFirstPoll)
{
    g.reply = false;
    g.consume = false;
    // An independent endpoint to talk to, which answers twice.
    int server = udp_client();
    socket_address sa = loopback(0);
    socklen_t len = sizeof(sa);
    // Binding to port 0 gives the endpoint a port of its own, which getsockname then reads for the
    // address to connect to.
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    getsockname(server, reinterpret_cast<sockaddr *>(&sa), &len);
    std::string addr = "udp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

    vn_connection *nc = vn_connect(&mgr, addr.c_str(), udp_handler);
    ASSERT_NE(nc, nullptr);
    EXPECT_TRUE(nc->flags & VN_F_UDP);
    vn_mgr_poll(&mgr, 50);
    // UDP has no handshake to wait for, so one poll is enough to report success.
    EXPECT_EQ(g.connect, 0);
    vn_send(nc, "query", 5);

    char buf[64];
    socket_address from{};
    socklen_t flen = sizeof(from);
    ssize_t n = -1;
    // recvfrom gives -1 while nothing has come, which keeps the loop going; from is filled with
    // the client's address for the answers.
    for (int i = 0; i < 200 && n < 0; i++) {
        vn_mgr_poll(&mgr, 2);
        n = recvfrom(server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &flen);
    }
    ASSERT_EQ(n, 5);
    sendto(server, "r1", 2, 0, reinterpret_cast<sockaddr *>(&from), flen);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.received.size() == 1; }));
    // Sent only after "r1" has been handled, so the two receives stay apart. Had "r1" been kept,
    // the second recorded length would be 4 instead of 2.
    sendto(server, "r2", 2, 0, reinterpret_cast<sockaddr *>(&from), flen);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.received.size() == 2; }));
    // A client's buffer holds one datagram at a time; what handlers left is discarded.
    EXPECT_EQ(g.buffered_before, (std::vector<size_t>{2, 2}));
    EXPECT_EQ(nc->recv_mbuf.len, 0u);
    close(server);
}

TEST_P(Udp, ClosingTheListenerRetiresItsPeers)
{
    g.consume = false;
    g.reply = false;
    int a = udp_client();
    ASSERT_EQ(send_to(a, port, "x"), 1);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.accept == 1; }));
    for (vn_connection *c = vn_next(&mgr, nullptr); c != nullptr; c = vn_next(&mgr, c))
        if (c->listener == listener) {
            // Otherwise the peer could retire on its own account, and its close would say nothing
            // about the listener's.
            c->flags &= ~VN_F_SEND_AND_CLOSE;
            vn_send(c, "late", 4); // would go out on the listener's socket
        }
    listener->flags |= VN_F_CLOSE_IMMEDIATELY;
    // Counted after every socket of the test is open and before the poll that acts on the flag.
    int fds_before = open_fd_count();
    ASSERT_TRUE(poll_until(&mgr, [] { return g.close == 2; }));
    // Two connections close, but the peer shares the listener's socket, so only one descriptor
    // goes away.
    EXPECT_EQ(open_fd_count(), fds_before - 1);
    // The record no longer exists after its close, so the fixture must not keep the pointer.
    listener = nullptr;
    close(a);
}

// What a UDP receive operation reports, played back by a scripted interface so that the
// listener's handling of each outcome can be seen on its own.
struct ScriptedRecv {
    int result;
    size_t sa_len; // address length reported back
    bool fill;     // whether the sender address is written
};
ScriptedRecv g_script;

// Stands in for the interface's receive operation and reports whatever g_script holds; no socket
// is read.
int scripted_udp_recv(vn_connection *, void *buf, size_t len, socket_address *sa, size_t *sa_len)
{
    if (g_script.result > 0)
        memset(buf, 'd', std::min(len, (size_t)g_script.result));
    // The address and its length are set independently, so a case can report 16 bytes of address
    // while leaving the caller's structure as it was.
    if (g_script.fill)
        *sa = loopback(999);
    *sa_len = g_script.sa_len;
    return g_script.result;
}

TEST(UdpListener, PeersComeOnlyFromAddressesTheReceiveFilledIn)
{
    // Each case pairs a scripted receive with the expected counts of peers, accepts and receives,
    // and with whether the listener is marked for closing. 16 is the size of an IPv4 socket
    // address, so 8 is too short to name a sender.
    struct Case {
        const char *name;
        ScriptedRecv recv;
        int peers, accepts, recvs;
        bool listener_closing;
    } cases[] = {
        {"nothing read, no address", {0, 0, false}, 0, 0, 0, false},
        {"nothing read, length kept but address untouched", {0, 16, false}, 0, 0, 0, false},
        {"empty datagram from a sender", {0, 16, true}, 1, 1, 0, false},
        {"datagram from a sender", {3, 16, true}, 1, 1, 1, false},
        {"datagram with a short address", {3, 8, true}, 0, 0, 0, false},
        {"receive error", {-1, 0, false}, 0, 0, 0, true},
    };
    // A copy of the real table with one entry replaced: binding and closing still work on an
    // actual socket.
    vn_iface_vtable scripted = vn_socket_iface_vtable;
    scripted.udp_recv = scripted_udp_recv;
    const vn_iface_vtable *tables[] = {&scripted};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g = Counters{};
        g.reply = false;
        vn_mgr mgr;
        vn_mgr_init_opts o{};
        o.num_ifaces = 1;
        o.ifaces = tables;
        vn_mgr_init_opt(&mgr, nullptr, o);
        vn_connection *listener = vn_bind(&mgr, "udp://127.0.0.1:0", udp_handler);
        ASSERT_NE(listener, nullptr);
        g_script = c.recv;
        // Called directly instead of through a poll, so exactly one receive event is handled and
        // no peer is retired before it is counted.
        vn_if_can_recv_cb(listener);
        int peers = 0;
        for (vn_connection *p = vn_next(&mgr, nullptr); p != nullptr; p = vn_next(&mgr, p))
            if (p->listener == listener) {
                peers++;
                EXPECT_EQ(p->sa.sin_port, htons(999));
            }
        EXPECT_EQ(peers, c.peers);
        EXPECT_EQ(g.accept, c.accepts);
        EXPECT_EQ((int)g.received.size(), c.recvs);
        // A receive error only marks the listener; no poll follows, so its record can still be
        // read here.
        EXPECT_EQ((listener->flags & VN_F_CLOSE_IMMEDIATELY) != 0, c.listener_closing);
        EXPECT_EQ(listener->recv_mbuf.len, 0u);
        vn_mgr_free(&mgr);
    }
}

VN_FOR_EACH_SOCKET_IFACE(Udp);

} // namespace
