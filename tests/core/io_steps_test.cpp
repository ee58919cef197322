// Reading and writing steps per readiness: a writable connection takes steps of at most 1460
// bytes while the socket takes all it is given, a readable one reads until a short read,
// both at most 64 steps; steps of other sizes when the manager or the connection is given them;
// a drained send buffer kept for a busy connection only; and bytes that cannot be queued close
// the connection unsent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "loop_helpers.hpp"
#include "support/allocation_hook.hpp"
#include "util/mbuf.hpp"

using namespace looptest;

namespace
{

// The peer as the scripted socket operations play it.
struct Script {
    size_t send_room = 0;      // bytes the socket still takes; then it would block
    bool send_fails = false;   // the send operation reports an error
    std::vector<int> reads;    // what successive receive operations return (0: nothing)
    size_t recv_calls = 0;     // receive operations made
    size_t refill_on_send = 0; // bytes the handler queues on each of the first VN_EV_SENDs
    int refills_left = 0;      // how many more refills the handler makes
    std::vector<int> send_events, recv_events;
};
Script g;

int scripted_send(vn_connection *, const void *, size_t len)
{
    if (g.send_fails)
        return -1;
    size_t n = std::min(len, g.send_room);
    g.send_room -= n;
    return static_cast<int>(n);
}

int scripted_recv(vn_connection *, void *buf, size_t len)
{
    size_t i = g.recv_calls++;
    if (i >= g.reads.size())
        return 0;
    int n = std::min(g.reads[i], static_cast<int>(len));
    memset(buf, 'r', static_cast<size_t>(n));
    return n;
}

void recorder(vn_connection *nc, int ev, void *ev_data)
{
    if (ev == VN_EV_SEND) {
        g.send_events.push_back(*static_cast<int *>(ev_data));
        if (g.refills_left > 0) {
            g.refills_left--;
            std::string more(g.refill_on_send, 'm');
            vn_send(nc, more.data(), static_cast<int>(more.size()));
        }
    } else if (ev == VN_EV_RECV) {
        g.recv_events.push_back(*static_cast<int *>(ev_data));
    }
}

// A manager whose socket operations follow the script; one connection on it, never
// connected to anything.
class Scripted : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g = Script{};
        ops = vn_socket_iface_vtable;
        ops.tcp_send = scripted_send;
        ops.tcp_recv = scripted_recv;
        const vn_iface_vtable *tables[] = {&ops};
        vn_mgr_init_opts o{};
        o.num_ifaces = 1;
        o.ifaces = tables;
        vn_mgr_init_opt(&mgr, nullptr, o);
        nc = vn_create_connection(&mgr, recorder, vn_add_sock_opts{});
        ASSERT_NE(nc, nullptr);
        vn_add_conn(&mgr, nc);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }
    vn_iface_vtable ops{};
    vn_mgr mgr{};
    vn_connection *nc = nullptr;
};

// `count` steps of `size` bytes, then one of `last` bytes unless it is 0.
std::vector<int> steps(int count, int size, int last = 0)
{
    std::vector<int> v(static_cast<size_t>(count), size);
    if (last != 0)
        v.push_back(last);
    return v;
}

TEST_F(Scripted, AWritableConnectionTakesStepsWhileTheSocketTakesAll)
{
    struct Case {
        const char *name;
        size_t queued, room;
        size_t refill;
        int refills;
        std::vector<int> events;
        size_t left;
    } cases[] = {
        {"all of a small queue", 10000, SIZE_MAX, 0, 0, steps(6, 1460, 1240), 0},
        {"64 steps at most", 200000, SIZE_MAX, 0, 0, steps(64, 1460), 200000 - 64 * 1460},
        {"a short write ends the turn", 10000, 3000, 0, 0, {1460, 1460, 80}, 7000},
        {"a socket that would block", 10000, 0, 0, 0, {}, 10000},
        {"queued on VN_EV_SEND, sent in the same turn", 1000, SIZE_MAX, 1000, 3, steps(4, 1000), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g = Script{};
        g.send_room = c.room;
        g.refill_on_send = c.refill;
        g.refills_left = c.refills;
        mbuf_clear(&nc->send_mbuf);
        std::string data(c.queued, 'q');
        vn_send(nc, data.data(), static_cast<int>(data.size()));
        vn_if_can_send_cb(nc);
        EXPECT_EQ(g.send_events, c.events);
        EXPECT_EQ(nc->send_mbuf.len, c.left);
        EXPECT_EQ(nc->flags & VN_F_CLOSE_IMMEDIATELY, 0u);
    }
}

TEST_F(Scripted, ADrainedSendBufferIsKeptWhileBusyAndGivenBackWhenIdle)
{
    g.send_room = SIZE_MAX;
    std::string data(1000, 'q');
    vn_send(nc, data.data(), static_cast<int>(data.size()));
    vn_if_can_send_cb(nc);
    ASSERT_EQ(nc->send_mbuf.len, 0u);
    const char *kept = nc->send_mbuf.buf;
    ASSERT_NE(kept, nullptr);

    // The next bytes of the same second go into the same block.
    double now = static_cast<double>(nc->last_io_time);
    EXPECT_EQ(vn_if_poll(nc, now), 1);
    vn_send(nc, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(nc->send_mbuf.buf, kept);
    vn_if_can_send_cb(nc);

    // A poll of a later second with no traffic since gives it back.
    EXPECT_EQ(vn_if_poll(nc, now + 1), 1);
    EXPECT_EQ(nc->send_mbuf.buf, nullptr);
    EXPECT_EQ(nc->send_mbuf.size, 0u);
}

TEST_F(Scripted, ASendErrorEndsTheTurnAndClosesTheConnection)
{
    g.send_fails = true;
    std::string data(5000, 'q');
    vn_send(nc, data.data(), static_cast<int>(data.size()));
    vn_if_can_send_cb(nc);
    EXPECT_EQ(g.send_events, std::vector<int>{-1});
    EXPECT_NE(nc->flags & VN_F_CLOSE_IMMEDIATELY, 0u);
    EXPECT_EQ(nc->send_mbuf.len, 5000u);
}

TEST_F(Scripted, AReadableConnectionReadsUntilAShortRead)
{
    struct Case {
        const char *name;
        std::vector<int> reads;
        std::vector<int> events;
        size_t calls;
    } cases[] = {
        {"one short read", {100, 1460}, {100}, 1},
        {"full reads, then a short one", {1460, 1460, 500, 1460}, {1460, 1460, 500}, 3},
        {"full reads up to the step bound", steps(70, 1460), steps(64, 1460), 64},
        {"nothing to read", {}, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g = Script{};
        g.reads = c.reads;
        mbuf_clear(&nc->recv_mbuf);
        vn_if_can_recv_cb(nc);
        EXPECT_EQ(g.recv_events, c.events);
        EXPECT_EQ(g.recv_calls, c.calls);
    }
}

void quiet(vn_connection *, int, void *)
{
}

TEST(SendFailure, AHeadThatCannotBeQueuedWholeNeverGoesOut)
{
    vn_mgr mgr;
    vn_mgr_init(&mgr, nullptr);
    vn_connection *listener = vn_bind(&mgr, "127.0.0.1:0", quiet);
    ASSERT_NE(listener, nullptr);
    int fd = tcp_client(port_of(listener));
    ASSERT_GE(fd, 0);
    vn_connection *nc = nullptr;
    ASSERT_TRUE(poll_until(&mgr, [&] {
        for (vn_connection *c = vn_next(&mgr, nullptr); c != nullptr; c = vn_next(&mgr, c))
            if (c->listener == listener)
                nc = c;
        return nc != nullptr;
    }));
    // The first line of a head is queued; the next piece needs memory that is not there.
    vn_printf(nc, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(nc->flags & VN_F_CLOSE_IMMEDIATELY, 0u);
    std::string big(100000, 'h');
    {
        peers::AllocationHook fail([](size_t n) { return n >= 50000; });
        vn_send(nc, big.data(), static_cast<int>(big.size()));
    }
    EXPECT_NE(nc->flags & VN_F_CLOSE_IMMEDIATELY, 0u);
    // The connection closes without a byte of the half head reaching the peer.
    std::string got;
    EXPECT_TRUE(read_until_closed(&mgr, fd, &got)) << "the peer sees the end of the stream";
    EXPECT_EQ(got, "");
    close(fd);
    vn_mgr_free(&mgr);
}

} // namespace

// Steps chosen for the manager replace the 1460 bytes in both directions, and each step still
// ends the turn when it comes back short.
TEST(ChosenSteps, ReadsAndWritesTakeTheManagersSteps)
{
    struct Case {
        const char *name;
        size_t recv_step, send_step;
        size_t queued;
        std::vector<int> reads, recv_events, send_events;
    } cases[] = {
        {"larger steps",
         65536,
         65536,
         200000,
         {65536, 65536, 1000, 9},
         {65536, 65536, 1000},
         {65536, 65536, 65536, 3392}},
        {"smaller steps", 100, 300, 1000, {100, 100, 50}, {100, 100, 50}, {300, 300, 300, 100}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g = Script{};
        g.send_room = SIZE_MAX;
        g.reads = c.reads;
        vn_iface_vtable ops = vn_socket_iface_vtable;
        ops.tcp_send = scripted_send;
        ops.tcp_recv = scripted_recv;
        const vn_iface_vtable *tables[] = {&ops};
        vn_mgr_init_opts o{};
        o.num_ifaces = 1;
        o.ifaces = tables;
        o.recv_step = c.recv_step;
        o.send_step = c.send_step;
        vn_mgr mgr;
        vn_mgr_init_opt(&mgr, nullptr, o);
        vn_connection *nc = vn_create_connection(&mgr, recorder, vn_add_sock_opts{});
        ASSERT_NE(nc, nullptr);
        vn_add_conn(&mgr, nc);
        vn_if_can_recv_cb(nc);
        EXPECT_EQ(g.recv_events, c.recv_events);
        std::string data(c.queued, 'q');
        vn_send(nc, data.data(), static_cast<int>(data.size()));
        vn_if_can_send_cb(nc);
        EXPECT_EQ(g.send_events, c.send_events);
        EXPECT_EQ(nc->send_mbuf.len, 0u);
        vn_mgr_free(&mgr);
    }
}

// A connection's own receive step wins over the manager's, and connections accepted by a
// listener take the listener's.
TEST_F(Scripted, AConnectionsOwnReceiveStep)
{
    g = Script{};
    g.reads = {65536, 65536, 1000, 9};
    nc->recv_step = 65536;
    vn_if_can_recv_cb(nc);
    EXPECT_EQ(g.recv_events, (std::vector<int>{65536, 65536, 1000}));

    vn_connection *listener = vn_create_connection(&mgr, recorder, vn_add_sock_opts{});
    ASSERT_NE(listener, nullptr);
    listener->flags |= VN_F_LISTENING;
    listener->recv_step = 4096;
    vn_add_conn(&mgr, listener);
    vn_connection *accepted = vn_if_accept_new_conn(listener);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->recv_step, 4096u);
    g = Script{};
    g.reads = {4096, 100};
    vn_if_can_recv_cb(accepted);
    EXPECT_EQ(g.recv_events, (std::vector<int>{4096, 100}));
}
