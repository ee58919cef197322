// Write-through sending: bytes go out in the call while nothing is queued, only what the
// socket refuses is queued, bytes behind queued ones wait their turn, connections that cannot
// send now queue as vn_send does, and a failed send closes the connection.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "core/conn.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "ifaces.hpp"
#include "loop_helpers.hpp"

using namespace looptest;

namespace
{

int g_send_events = 0;

void counting_handler(vn_connection *, int ev, void *)
{
    if (ev == VN_EV_SEND)
        g_send_events++;
}

// The connection the manager accepted from one loopback client.
class SendNow : public PerIface
{
  protected:
    void SetUp() override
    {
        g_send_events = 0;
        init_mgr_with(&mgr, vtable());
        listener = vn_bind(&mgr, "127.0.0.1:0", counting_handler);
        ASSERT_NE(listener, nullptr);
        fd = tcp_client(port_of(listener));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(poll_until(&mgr, [&] {
            for (vn_connection *c = vn_next(&mgr, nullptr); c != nullptr; c = vn_next(&mgr, c))
                if (c->listener == listener)
                    nc = c;
            return nc != nullptr;
        }));
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        vn_mgr_free(&mgr);
    }
    // Everything the client has received so far, without polling the manager.
    std::string received_without_poll()
    {
        std::string got;
        for (int i = 0; i < 100; i++) {
            drain(fd, &got);
            if (!got.empty())
                break;
            usleep(1000);
        }
        drain(fd, &got);
        return got;
    }
    vn_mgr mgr{};
    vn_connection *listener = nullptr;
    vn_connection *nc = nullptr;
    int fd = -1;
};

TEST_P(SendNow, WritesAtOnceWhileNothingIsQueued)
{
    vn_send_now(nc, "hello", 5);
    EXPECT_EQ(nc->send_mbuf.len, 0u);
    EXPECT_EQ(received_without_poll(), "hello");
    EXPECT_EQ(g_send_events, 0) << "no VN_EV_SEND for bytes written in the call";
}

TEST_P(SendNow, BytesBehindQueuedOnesWaitForTheirTurn)
{
    vn_send(nc, "first ", 6);
    vn_send_now(nc, "second", 6);
    EXPECT_EQ(nc->send_mbuf.len, 12u);
    EXPECT_EQ(read_n(&mgr, fd, 12), "first second");
}

TEST_P(SendNow, WhatTheSocketRefusesIsQueuedInOrder)
{
    // The client reads nothing until all is offered: the socket takes part of the 32 MiB, the
    // rest is queued, and bytes offered after it go behind it.
    std::string big(32u << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 23);
    vn_send_now(nc, big.data(), big.size());
    size_t queued = nc->send_mbuf.len;
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, big.size());
    vn_send_now(nc, "tail", 4);
    EXPECT_EQ(nc->send_mbuf.len, queued + 4);
    std::string got = read_n(&mgr, fd, big.size() + 4);
    ASSERT_EQ(got.size(), big.size() + 4);
    EXPECT_TRUE(got == big + "tail") << "bytes lost or reordered";
}

TEST_P(SendNow, ConnectionsThatCannotSendNowQueue)
{
    struct Case {
        const char *name;
        vn_connection *c;
        uint64_t flags;
    } cases[] = {
        {"listener", listener, 0},
        {"closing", nc, VN_F_CLOSE_IMMEDIATELY},
        {"connecting", nc, VN_F_CONNECTING},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        uint64_t saved = k.c->flags;
        size_t before = k.c->send_mbuf.len;
        k.c->flags |= k.flags;
        vn_send_now(k.c, "x", 1);
        EXPECT_EQ(k.c->send_mbuf.len, before + 1);
        k.c->send_mbuf.len = before;
        k.c->flags = saved;
    }
    std::string got;
    drain(fd, &got);
    EXPECT_EQ(got, "");
}

TEST_P(SendNow, AFailedSendClosesTheConnection)
{
    // The client resets the connection: the next send fails.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);
    fd = -1;
    for (int i = 0; i < 100 && !(nc->flags & VN_F_CLOSE_IMMEDIATELY); i++) {
        vn_send_now(nc, "x", 1);
        usleep(1000);
    }
    EXPECT_NE(nc->flags & VN_F_CLOSE_IMMEDIATELY, 0u);
}

VN_FOR_EACH_SOCKET_IFACE(SendNow);

} // namespace
