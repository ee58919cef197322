// Bounds on unfinished messages: what WebSocket connections hold of messages not complete yet
// is counted for the manager; past its budget the oldest unfinished messages fail with 1009,
// and a message that stops growing at the minimal rate fails with 1008.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/handler.hpp"
#include "support/null_iface.hpp"
#include "ws/frame.hpp"
#include "ws/internal.hpp"
#include "ws_test_util.hpp"

using namespace wstest;

namespace
{

const std::string kHeldTooMuch = "too much held in unfinished messages";
const std::string kTooSlow = "message arrives too slowly";

// The header of a masked binary frame announcing `len` payload bytes, and `n` bytes of its
// payload (masked bytes of a binary message need no UTF-8 check).
std::string frame_start(size_t len, size_t n, unsigned char h = 0x82)
{
    return frame(h, "", true, SHORTEST, len) + std::string(n, 'a');
}

// Several upgraded server connections on one manager with the null interface.
class Unfinished : public ::testing::Test
{
  protected:
    void open(vn_mgr_init_opts o)
    {
        const vn_iface_vtable *tables[1] = {&vn_null_iface_vtable};
        o.num_ifaces = 1;
        o.ifaces = tables;
        vn_mgr_init_opt(&mgr, nullptr, o);
        opened = true;
    }
    void TearDown() override
    {
        if (opened)
            vn_mgr_free(&mgr);
        EXPECT_EQ(mgr.unfinished_held, 0u) << "closed connections hold nothing";
    }
    vn_connection *conn()
    {
        recs.push_back(std::make_unique<Recorder>());
        vn_connection *c = peers::add_hand_driven_conn(&mgr, record_handler, recs.back().get());
        c->proto_handler = vn_ws_handler;
        c->flags |= VN_F_IS_WEBSOCKET;
        c->listener = &fake_listener;
        return c;
    }
    static void feed(vn_connection *c, const std::string &bytes)
    {
        peers::feed_recv(c, bytes);
    }
    static std::string sent(const vn_connection *c)
    {
        return std::string(c->send_mbuf.buf, c->send_mbuf.len);
    }
    static bool closing(const vn_connection *c)
    {
        return (c->flags & (VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY)) != 0;
    }
    static vn_ws_unfinished &state(vn_connection *c)
    {
        return vn_http_get_proto_data(c)->ws_unfinished;
    }
    // A manager whose messages must grow by `rate` bytes per second over windows of `secs`.
    void open_with_rate(size_t rate, int secs)
    {
        vn_mgr_init_opts o{};
        o.unfinished_min_rate = rate;
        o.unfinished_secs = secs;
        open(o);
    }
    static void poll_at(vn_connection *c, int64_t now)
    {
        vn_call(c, nullptr, c->user_data, VN_EV_POLL, &now);
    }
    vn_mgr mgr{};
    bool opened = false;
    vn_connection fake_listener{};
    std::vector<std::unique_ptr<Recorder>> recs;
};

TEST_F(Unfinished, TheManagerCountsWhatUnfinishedMessagesHold)
{
    open(vn_mgr_init_opts{});
    vn_connection *a = conn(), *b = conn();
    feed(a, frame_start(50000, 20000));
    feed(b, frame(0x01, "first fragment"));
    EXPECT_GE(state(a).held, 20000u);
    EXPECT_GT(state(b).held, 0u);
    EXPECT_EQ(mgr.unfinished_held, state(a).held + state(b).held);
    feed(a, std::string(30000, 'a'));
    feed(b, frame(0x80, " and the last"));
    EXPECT_EQ(mgr.unfinished_held, 0u) << "complete messages hold nothing";
    EXPECT_EQ(recs[1]->events, std::vector<std::string>{"F81 first fragment and the last"});
    feed(a, frame_start(50000, 100));
    EXPECT_GT(mgr.unfinished_held, 0u);
    vn_close_conn(a);
    EXPECT_EQ(mgr.unfinished_held, state(b).held);
}

TEST_F(Unfinished, PastTheBudgetTheOldestMessagesFailFirst)
{
    open(vn_mgr_init_opts{});
    vn_connection *a = conn(), *b = conn(), *c = conn();
    feed(a, frame_start(200000, 100000));
    state(a).since -= 30; // began long ago
    feed(b, frame_start(200000, 100000));
    mgr.unfinished_budget = mgr.unfinished_held + 1000;
    feed(c, frame_start(200000, 100000)); // past the budget: a goes
    EXPECT_TRUE(closing(a));
    EXPECT_EQ(sent(a), close_code(1009, kHeldTooMuch));
    EXPECT_EQ(a->recv_mbuf.len, 0u) << "given up at once";
    EXPECT_FALSE(closing(b));
    EXPECT_FALSE(closing(c));
    EXPECT_LE(mgr.unfinished_held, mgr.unfinished_budget);
    // What the failed connection sends after its close is dropped, not held.
    feed(a, std::string(5000, 'a'));
    EXPECT_EQ(a->recv_mbuf.len, 0u);
    EXPECT_EQ(state(a).held, 0u);
    // The others complete their messages.
    feed(b, std::string(100000, 'b'));
    EXPECT_EQ(recs[1]->events.size(), 1u);
    EXPECT_EQ(recs[0]->events.size(), 0u);
}

TEST_F(Unfinished, AMessageThatStopsGrowingFailsWithPolicyViolation)
{
    open_with_rate(100, 2);
    vn_connection *c = conn();
    feed(c, frame_start(10000, 500));
    int64_t end = state(c).window_end;
    EXPECT_GT(end, 0);
    poll_at(c, end - 1);
    feed(c, std::string(250, 'a')); // 250 bytes in 2 s: above 100 per second
    poll_at(c, end);
    EXPECT_FALSE(closing(c));
    EXPECT_EQ(state(c).window_end, end + 2);
    feed(c, std::string(150, 'a')); // 150 in the next 2 s: too slow
    poll_at(c, end + 2);
    EXPECT_TRUE(closing(c));
    EXPECT_EQ(sent(c), close_code(1008, kTooSlow));
    EXPECT_EQ(mgr.unfinished_held, 0u);
}

TEST_F(Unfinished, ControlFramesBetweenFragmentsAreNoProgress)
{
    open_with_rate(100, 1);
    vn_connection *c = conn();
    feed(c, frame(0x01, "part one"));
    int64_t end = state(c).window_end;
    for (int i = 0; i < 10; i++)
        feed(c, frame(0x89, std::string(100, 'p'))); // pings keep the line busy, nothing more
    poll_at(c, end);
    EXPECT_TRUE(closing(c));
    EXPECT_NE(sent(c).find(close_code(1008, kTooSlow)), std::string::npos);
}

TEST_F(Unfinished, MessagesThatCompleteStartAfreshAndWaitingOnOutputDoesNotCount)
{
    open_with_rate(1000, 1);
    // A sender of whole messages whose last one is always on its way: each delivered message
    // starts the window again.
    vn_connection *streamer = conn();
    int64_t now = static_cast<int64_t>(vn_time());
    feed(streamer, frame_start(25, 5));
    state(streamer).window_end -= 10;                          // its window is long over
    feed(streamer, std::string(20, 'a') + frame_start(25, 5)); // one completes, one begins
    EXPECT_GE(state(streamer).window_end, now + 1);
    poll_at(streamer, now);
    EXPECT_FALSE(closing(streamer));
    EXPECT_EQ(recs[0]->events.size(), 1u);
    // A connection whose output backs up cannot go on: its windows start again instead.
    vn_connection *held_back = conn();
    std::string backlog(1 << 20, 'x');
    mbuf_append(&held_back->send_mbuf, backlog.data(), backlog.size());
    feed(held_back, frame_start(10000, 10));
    int64_t end = state(held_back).window_end;
    poll_at(held_back, end);
    EXPECT_FALSE(closing(held_back));
    EXPECT_EQ(state(held_back).window_end, end + 1);
    mbuf_clear(&held_back->send_mbuf);
    poll_at(held_back, end + 1);
    EXPECT_TRUE(closing(held_back));
}

} // namespace
