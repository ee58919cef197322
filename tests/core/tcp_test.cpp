// TCP over loopback: accept and echo, receive steps, the receive limit, send-and-close,
// refused connects, peer close and closing order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "ifaces.hpp"
#include "loop_helpers.hpp"
#include "util/mbuf.hpp"

using namespace looptest;

namespace
{

// Drives TCP connections over real loopback sockets, on the interface table that vtable()
// supplies. The handler runs inside the manager's polls and notes what it sees in the global g; a
// test polls until a counter reaches the awaited value and then checks the rest. SetUp clears g
// and binds a listener, and TearDown frees the manager, so a test that frees it earlier must set
// it up again.
struct Counters {
    int accept = 0, connect = 0, close = 0, poll_after_sac = 0;
    // Neither 0 nor ECONNREFUSED, so a check on the result cannot pass unless a connect event has
    // stored one.
    int connect_result = 12345;
    std::vector<int> recv_sizes, send_sizes;
    bool close_saw_self_in_list = false;
    int close_sock = 0;
    // When false, received bytes stay in recv_mbuf and nothing is echoed, which the tests of
    // buffering and limits need.
    bool consume = true;
};
Counters g;

// The listener, its accepted connections and outgoing ones all use this handler, so the counters
// are totals for the manager and not for one connection.
void echo_handler(vn_connection *nc, int ev, void *ev_data)
{
    switch (ev) {
    case VN_EV_ACCEPT:
        g.accept++;
        break;
    case VN_EV_RECV:
        g.recv_sizes.push_back(*static_cast<int *>(ev_data));
        if (g.consume)
            vn_forward(nc, nc);
        break;
    case VN_EV_SEND:
        g.send_sizes.push_back(*static_cast<int *>(ev_data));
        break;
    case VN_EV_CONNECT:
        g.connect++;
        g.connect_result = *static_cast<int *>(ev_data);
        break;
    case VN_EV_POLL:
        if (nc->flags & VN_F_SEND_AND_CLOSE)
            g.poll_after_sac++;
        break;
    case VN_EV_CLOSE:
        g.close++;
        // Copied during the event because the record must not be read once it is closed;
        // AcceptAndEcho expects -1 here.
        g.close_sock = nc->sock;
        // The list is walked from inside the close event to learn whether the connection has
        // already been unlinked at that moment.
        for (vn_connection *c = vn_next(nc->mgr, nullptr); c != nullptr; c = vn_next(nc->mgr, c))
            if (c == nc)
                g.close_saw_self_in_list = true;
        break;
    default:
        break;
    }
}

// Port 0 lets the kernel choose a free port, so tests do not depend on a fixed one; port_of then
// finds the number for clients.
class Tcp : public PerIface
{
  protected:
    void SetUp() override
    {
        // g outlives the fixture, and the closes made by the previous TearDown are counted in it
        // too, so stale counts could end a wait before anything happened.
        g = Counters{};
        init_mgr_with(&mgr, vtable());
        listener = vn_bind(&mgr, "127.0.0.1:0", echo_handler);
        ASSERT_NE(listener, nullptr);
        port = port_of(listener);
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }
    // Returns the first match in list order, or null when there is none, so tests that call it
    // keep one accepted connection open at a time.
    vn_connection *accepted()
    {
        for (vn_connection *c = vn_next(&mgr, nullptr); c != nullptr; c = vn_next(&mgr, c))
            if (c != listener && c->listener == listener)
                return c;
        return nullptr;
    }
    vn_mgr mgr;
    vn_connection *listener = nullptr;
    uint16_t port = 0;
};

TEST_P(Tcp, AcceptAndEcho)
{
    int fd = tcp_client(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.accept == 1; }));
    vn_connection *nc = accepted();
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->sa.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(nc->handler, &echo_handler);

    ASSERT_EQ(send(fd, "hello", 5, 0), 5);
    EXPECT_EQ(read_n(&mgr, fd, 5), "hello");
    close(fd);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.close == 1; }));
    EXPECT_FALSE(g.close_saw_self_in_list);
    EXPECT_EQ(g.close_sock, -1);
    EXPECT_EQ(accepted(), nullptr);
}

TEST_P(Tcp, ReceiveStepsAreAtMost1460Bytes)
{
    g.consume = false;
    int fd = tcp_client(port);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.accept == 1; }));
    std::string data(5000, 'x');
    ASSERT_EQ(send(fd, data.data(), data.size(), 0), 5000);
    ASSERT_TRUE(wait_queued(accepted()->sock, data.size())); // so that one poll reads them all
    vn_mgr_poll(&mgr, 50);
    // Three full steps take 4380 of the 5000 bytes and leave 620 for the last.
    EXPECT_EQ(g.recv_sizes, (std::vector<int>{1460, 1460, 1460, 620}));
    EXPECT_EQ(accepted()->recv_mbuf.len, 5000u);
    close(fd);
}

TEST_P(Tcp, ReceiveLimitPausesReading)
{
    g.consume = false;
    // Set before the client connects, because the accepted connection takes its limit over from
    // the listener.
    listener->recv_mbuf_limit = 100;
    int fd = tcp_client(port);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.accept == 1; }));
    vn_connection *nc = accepted();
    EXPECT_EQ(nc->recv_mbuf_limit, 100u); // inherited
    std::string data(300, 'y');
    ASSERT_EQ(send(fd, data.data(), data.size(), 0), 300);
    // A fixed number of polls, since the point is that nothing more arrives, and no event would
    // announce that.
    for (int i = 0; i < 20; i++)
        vn_mgr_poll(&mgr, 2);
    EXPECT_EQ(nc->recv_mbuf.len, 100u);
    // Consuming makes room: reading resumes, 100 bytes at a time.
    mbuf_remove(&nc->recv_mbuf, 60);
    for (int i = 0; i < 20; i++)
        vn_mgr_poll(&mgr, 2);
    EXPECT_EQ(nc->recv_mbuf.len, 100u);
    size_t total = 0;
    for (int s : g.recv_sizes)
        total += (size_t)s;
    // The first 100 bytes fill the buffer; removing 60 leaves 40, so 60 more fit. That makes 160
    // of the 300 sent, and the other 140 are still waiting in the socket.
    EXPECT_EQ(total, 160u);
    close(fd);
}

TEST_P(Tcp, SendAndCloseDrainsALargeQueue)
{
    int fd = tcp_client(port);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.accept == 1; }));
    vn_connection *nc = accepted();
    // The repeating alphabet makes lost or reordered pieces show up in the comparison at the end.
    std::string data(300000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)('a' + i % 26);
    vn_send(nc, data.data(), (int)data.size());
    nc->flags |= VN_F_SEND_AND_CLOSE;

    std::string got;
    // Polling and reading must alternate: if the client did not read, the socket buffers could
    // fill and the sender would stall. The cap of 5000 rounds ends the test if the close never
    // comes.
    for (int i = 0; i < 5000 && g.close == 0; i++) {
        vn_mgr_poll(&mgr, 1);
        drain(fd, &got);
    }
    EXPECT_EQ(g.close, 1);
    // The close event can come while bytes are still in the socket buffers, so the client reads on
    // until it has them all or the stream ends.
    while (drain(fd, &got) && got.size() < data.size())
        usleep(1000);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    for (int s : g.send_sizes)
        EXPECT_LE(s, 1460);
    // At 1460 bytes a step, 300000 bytes need at least 206 sends; the integer division gives the
    // slightly looser bound of 205.
    EXPECT_GE(g.send_sizes.size(), data.size() / 1460);
    EXPECT_GT(g.poll_after_sac, 0); // polls kept coming while it drained
    close(fd);
}

TEST_P(Tcp, CloseFlagsWithNothingQueuedCloseAtTheNextPoll)
{
    for (uint64_t flag : {VN_F_SEND_AND_CLOSE, VN_F_CLOSE_IMMEDIATELY}) {
        SCOPED_TRACE(flag);
        // Both rounds share one fixture. An accept count left at 1 would end the next wait before
        // the second client was accepted, and accepted() would return null.
        g.close = 0;
        g.accept = 0;
        int fd = tcp_client(port);
        ASSERT_TRUE(poll_until(&mgr, [] { return g.accept == 1; }));
        vn_connection *nc = accepted();
        // These bytes show that immediate closing does not wait for the send queue; with the other
        // flag the queue stays empty, so it has nothing to wait for.
        if (flag == VN_F_CLOSE_IMMEDIATELY)
            vn_send(nc, "dropped", 7);
        nc->flags |= flag;
        vn_mgr_poll(&mgr, 0);
        EXPECT_EQ(g.close, 1);
        close(fd);
    }
}

TEST_P(Tcp, PeerCloseSetsSendAndClose)
{
    g.consume = false;
    int fd = tcp_client(port);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.accept == 1; }));
    vn_connection *nc = accepted();
    shutdown(fd, SHUT_WR);
    // The wait stops as soon as the flag is seen. The next poll closes the connection, after which
    // nc must not be touched.
    ASSERT_TRUE(poll_until(
        &mgr, [&] { return (nc->flags & VN_F_SEND_AND_CLOSE) != 0; }, 100));
    EXPECT_EQ(g.close, 0);
    vn_mgr_poll(&mgr, 0);
    EXPECT_EQ(g.close, 1);
    close(fd);
}

// Bytes followed at once by the peer's end of stream: every byte is received and echoed
// before the connection closes, whether the last read step comes back short or full.
TEST_P(Tcp, BytesThenPeerCloseAreAllAnsweredBeforeTheClose)
{
    // 5 bytes are a short step, 1460 and 2920 are one and two full steps, and 3000 is two full
    // steps and 80 bytes. After a full last step the size alone does not tell the reader that no
    // bytes are left.
    for (size_t size : {5u, 1460u, 2920u, 3000u}) {
        SCOPED_TRACE(size);
        // Without a reset for each size, the accept and close counts of the previous round would
        // satisfy the waits at once.
        g = Counters{};
        int fd = tcp_client(port);
        ASSERT_TRUE(poll_until(&mgr, [] { return g.accept == 1; }));
        std::string data(size, 'y');
        ASSERT_EQ(send(fd, data.data(), size, 0), (ssize_t)size);
        shutdown(fd, SHUT_WR);
        // Bytes and end of stream are both queued before the first read.
        ASSERT_TRUE(wait_queued(accepted()->sock, size, true));
        std::string echoed = read_n(&mgr, fd, size);
        EXPECT_EQ(echoed, data);
        ASSERT_TRUE(poll_until(&mgr, [] { return g.close == 1; }));
        size_t received = 0;
        for (int n : g.recv_sizes)
            received += (size_t)n;
        EXPECT_EQ(received, size);
        std::string rest;
        bool ended = false;
        // A false result from drain is taken as the end of the stream; up to 100 tries, 1 ms
        // apart, give it time to arrive.
        for (int i = 0; i < 100 && !ended; i++) {
            ended = !drain(fd, &rest);
            if (!ended)
                usleep(1000);
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(rest, ""); // the end of stream follows the echo, nothing else
        close(fd);
    }
}

TEST_P(Tcp, RefusedConnectReportsTheErrorThenCloses)
{
    // A port with nobody listening: bind one, learn its number, close it.
    int tmp = socket(AF_INET, SOCK_STREAM, 0);
    socket_address sa = loopback(0);
    socklen_t len = sizeof(sa);
    ASSERT_EQ(bind(tmp, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    getsockname(tmp, reinterpret_cast<sockaddr *>(&sa), &len);
    close(tmp);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

    vn_connection *nc = vn_connect(&mgr, addr.c_str(), echo_handler);
    ASSERT_NE(nc, nullptr);
    // The refusal is not known to the caller at this point: the connection is returned as pending
    // and the result comes through the handler.
    EXPECT_TRUE(nc->flags & VN_F_CONNECTING);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.connect == 1; }));
    EXPECT_EQ(g.connect_result, ECONNREFUSED);
    // The error and the close belong to different polls, so the handler learns the reason while
    // the connection still exists.
    EXPECT_EQ(g.close, 0);
    vn_mgr_poll(&mgr, 0);
    EXPECT_EQ(g.close, 1);
    EXPECT_EQ(g.connect, 1);
}

TEST_P(Tcp, OutgoingConnectSucceedsAndCarriesData)
{
    std::string addr = "tcp://127.0.0.1:" + std::to_string(port);
    vn_connection *nc = vn_connect(&mgr, addr.c_str(), echo_handler);
    ASSERT_NE(nc, nullptr);
    // Queued while the connect may still be pending, so the bytes have to be kept until the
    // connection is up.
    vn_printf(nc, "%s-%d", "ping", 7);
    // Both ends echo: the client gets its bytes back and echoes them again; stop at one.
    ASSERT_TRUE(poll_until(&mgr, [] { return g.connect == 1 && g.accept == 1; }));
    EXPECT_EQ(g.connect_result, 0);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.recv_sizes.size() >= 2; }));
    // Both ends record into the same vector: the accepted side receives first, and "ping-7" is 6
    // bytes long.
    EXPECT_EQ(g.recv_sizes[0], 6);
}

TEST_P(Tcp, MgrFreeClosesEveryConnectionOnce)
{
    int fd1 = tcp_client(port);
    int fd2 = tcp_client(port);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.accept == 2; }));
    // The clients are still open here, so the closes counted below come from the free and not from
    // peers that ended their streams.
    vn_mgr_free(&mgr);
    EXPECT_EQ(g.close, 3);         // the listener and both accepted connections
    init_mgr_with(&mgr, vtable()); // for TearDown
    close(fd1);
    close(fd2);
}

TEST_P(Tcp, BindErrors)
{
    const char *err = nullptr;
    vn_bind_opts o{};
    o.error_string = &err;
    EXPECT_EQ(vn_bind_opt(&mgr, "127.0.0.1:0", nullptr, o), nullptr);
    EXPECT_STREQ(err, "handler is required");
    // This address has no port; in the connect case below, the port is followed by a stray letter.
    EXPECT_EQ(vn_bind_opt(&mgr, "1.2.3.4", echo_handler, o), nullptr);
    EXPECT_STREQ(err, "cannot parse address");
    EXPECT_EQ(vn_bind_opt(&mgr, "no-such-host-for-tests.invalid:80", echo_handler, o), nullptr);
    EXPECT_STREQ(err, "cannot parse address");
    // The fixture's listener is already listening on this port, and SO_REUSEADDR does not let a
    // second socket take it on Linux.
    std::string taken = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(vn_bind_opt(&mgr, taken.c_str(), echo_handler, o), nullptr);
    EXPECT_STREQ(err, "failed to open listener");

    vn_connect_opts co{};
    co.error_string = &err;
    EXPECT_EQ(vn_connect_opt(&mgr, "1.2.3.4:80x", echo_handler, co), nullptr);
    EXPECT_STREQ(err, "cannot parse address");
    // A lookup the resolver refuses (its server is not an address) fails the connect at once;
    // nothing goes out to any name server.
    co.nameserver = "dns.example";
    EXPECT_EQ(vn_connect_opt(&mgr, "no-such-host-for-tests.invalid:80", echo_handler, co), nullptr);
    EXPECT_STREQ(err, "cannot schedule DNS lookup");
    EXPECT_EQ(g.close, 0); // failed creations give no events
}

TEST_P(Tcp, ListenerIsReusableAddressAndCloseOnExec)
{
    int flags = fcntl(listener->sock, F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(listener->sock, F_GETFL) & O_NONBLOCK);
    // Starts at 0 so that a failed getsockopt cannot pass for a set option.
    int on = 0;
    socklen_t len = sizeof(on);
    getsockopt(listener->sock, SOL_SOCKET, SO_REUSEADDR, &on, &len);
    EXPECT_NE(on, 0);
}

TEST_P(Tcp, AddSockAdoptsASocket)
{
    int sv[2];
    // The pair is made without SOCK_CLOEXEC, so the flag found below must have been set by the
    // adoption.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    vn_connection *nc = vn_add_sock(&mgr, sv[0], echo_handler);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->sock, sv[0]);
    EXPECT_TRUE(fcntl(sv[0], F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    // The test's end is read on the same thread that runs the manager, so a blocking read could
    // keep the echo from ever being sent.
    set_nonblock(sv[1]);
    EXPECT_EQ(read_n(&mgr, sv[1], 3), "abc");
    // Only the test's own end is closed here; sv[0] now belongs to the connection and goes with
    // the manager.
    close(sv[1]);
}

VN_FOR_EACH_SOCKET_IFACE(Tcp);

} // namespace
