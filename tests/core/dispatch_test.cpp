// Dispatch, flag protection, event counting, the connection list, timers and interfaces.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"

namespace
{

// Event log shared by the handlers, which are plain functions and cannot reach the fixture; SetUp
// empties it.
std::vector<int> g_events;
uint64_t g_set_bits, g_clear_bits;

// Sets before it clears, so a bit present in both masks ends up cleared. What survives of these
// changes afterwards is up to vn_call, and that is what the tests measure.
void flag_changer(vn_connection *nc, int ev, void *)
{
    g_events.push_back(ev);
    nc->flags |= g_set_bits;
    nc->flags &= ~g_clear_bits;
}

void other_handler(vn_connection *, int, void *)
{
}

// Replaces the connection's handler while handling, which decides which rule applies.
void handler_swapper(vn_connection *nc, int, void *)
{
    nc->handler = other_handler;
    nc->flags |= VN_F_CONNECTING;
}

void recorder(vn_connection *, int ev, void *)
{
    g_events.push_back(ev);
}

class Dispatch : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_events.clear();
        g_set_bits = g_clear_bits = 0;
        vn_mgr_init(&mgr, nullptr);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }
    // Links the new connection into the manager, so polls visit it although it has no socket.
    // Tests that unlink a connection destroy it themselves.
    vn_connection *make(vn_event_handler h)
    {
        vn_connection *nc = vn_create_connection(&mgr, h, vn_add_sock_opts{});
        vn_add_conn(&mgr, nc);
        return nc;
    }
    vn_mgr mgr;
};

TEST_F(Dispatch, UserHandlerKeepsOnlyUserChangeableBits)
{
    struct Case {
        const char *name;
        uint64_t start, set, clear, want;
    };
    // In the mixed row the handler sets USER_1 and RESOLVING and clears UDP. Only USER_1 is a
    // user's to change, so RESOLVING is dropped, UDP comes back, and UDP | USER_1 remains.
    const Case cases[] = {
        {"close immediately kept", 0, VN_F_CLOSE_IMMEDIATELY, 0, VN_F_CLOSE_IMMEDIATELY},
        {"user 3 kept", 0, VN_F_USER_3, 0, VN_F_USER_3},
        {"listening restored", VN_F_LISTENING, 0, VN_F_LISTENING, VN_F_LISTENING},
        {"connecting undone", 0, VN_F_CONNECTING, 0, 0},
        {"mixed", VN_F_UDP, VN_F_USER_1 | VN_F_RESOLVING, VN_F_UDP, VN_F_UDP | VN_F_USER_1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vn_connection *nc = make(flag_changer);
        nc->flags = c.start;
        g_set_bits = c.set;
        g_clear_bits = c.clear;
        // With a null handler argument and no protocol handler, vn_call falls back to nc->handler,
        // and the flag filter applies.
        vn_call(nc, nullptr, nc->user_data, VN_EV_RECV, nullptr);
        EXPECT_EQ(nc->flags, c.want);
        nc->flags = VN_F_CLOSE_IMMEDIATELY; // retire it at the next poll
    }
}

TEST_F(Dispatch, ProtocolHandlerChangesStand)
{
    vn_connection *nc = make(recorder);
    // A protocol handler is chosen ahead of nc->handler when no explicit handler is given. Its
    // changes are not filtered, so LISTENING really goes and CONNECTING really appears.
    nc->proto_handler = flag_changer;
    nc->flags = VN_F_LISTENING;
    g_set_bits = VN_F_CONNECTING;
    g_clear_bits = VN_F_LISTENING;
    vn_call(nc, nullptr, nullptr, VN_EV_RECV, nullptr);
    EXPECT_EQ(nc->flags, VN_F_CONNECTING);
    // Passing an event on with the user handler as the explicit handler filters again.
    g_set_bits = 0;
    g_clear_bits = 0;
    nc->handler = flag_changer;
    // UDP is outside a user handler's reach and is dropped, while USER_6 stays next to the
    // CONNECTING left from the first call.
    g_set_bits = VN_F_UDP | VN_F_USER_6;
    vn_call(nc, nc->handler, nullptr, VN_EV_RECV, nullptr);
    EXPECT_EQ(nc->flags, VN_F_CONNECTING | VN_F_USER_6);
    nc->flags = VN_F_CLOSE_IMMEDIATELY;
}

TEST_F(Dispatch, HandlerComparisonIsMadeAfterTheCall)
{
    // handler_swapper is the connection's handler when it is picked but not when it returns. A
    // comparison made before the call would have filtered CONNECTING out.
    vn_connection *nc = make(handler_swapper);
    vn_call(nc, nullptr, nullptr, VN_EV_RECV, nullptr);
    // The chosen handler is no longer the connection's handler: its change stands.
    EXPECT_EQ(nc->flags, VN_F_CONNECTING);
    EXPECT_EQ(nc->handler, &other_handler);
    nc->flags = VN_F_CLOSE_IMMEDIATELY;
}

TEST_F(Dispatch, NumCallsCountsNonPollEventsEvenUnhandled)
{
    vn_connection *nc = make(nullptr); // no handler at all: events are dropped
    // The counter is compared by difference, so the test does not depend on its starting value.
    // RECV and HTTP_REQUEST count and POLL does not, which makes 2.
    int before = mgr.num_calls;
    vn_call(nc, nullptr, nullptr, VN_EV_RECV, nullptr);
    vn_call(nc, nullptr, nullptr, VN_EV_POLL, nullptr);
    vn_call(nc, nullptr, nullptr, VN_EV_HTTP_REQUEST, nullptr);
    EXPECT_EQ(mgr.num_calls - before, 2);
    // A poll with only VN_EV_POLL events returns 0.
    EXPECT_EQ(vn_mgr_poll(&mgr, 0), 0);
    nc->flags |= VN_F_CLOSE_IMMEDIATELY;
    EXPECT_EQ(vn_mgr_poll(&mgr, 0), 1); // its VN_EV_CLOSE
}

TEST_F(Dispatch, ListOrderAndRemoval)
{
    vn_connection *a = make(recorder);
    vn_connection *b = make(recorder);
    vn_connection *c = make(recorder);
    // New connections go to the head of the list, so the walk runs from newest to oldest: c, b, a.
    EXPECT_EQ(vn_next(&mgr, nullptr), c);
    EXPECT_EQ(vn_next(&mgr, c), b);
    EXPECT_EQ(vn_next(&mgr, b), a);
    EXPECT_EQ(vn_next(&mgr, a), nullptr);
    // Unlinking and destroying are separate steps, and unlinking comes first so that the
    // neighbours' next and prev links are repaired while b still exists.
    vn_remove_conn(b);
    EXPECT_EQ(vn_next(&mgr, c), a);
    EXPECT_EQ(a->prev, c);
    vn_destroy_conn(b, 1);
    vn_remove_conn(c);
    EXPECT_EQ(vn_next(&mgr, nullptr), a);
    EXPECT_EQ(a->prev, nullptr);
    vn_destroy_conn(c, 1);
}

TEST_F(Dispatch, TimerFiresOnceAtOrAfterItsDueTime)
{
    vn_connection *nc = make(recorder);
    // vn_set_timer returns the due time it replaces, 0 when none was set. vn_timer takes the
    // current time as an argument, so these checks need no real waiting.
    EXPECT_EQ(vn_set_timer(nc, 100.0), 0.0);
    vn_timer(nc, 99.999);
    EXPECT_TRUE(g_events.empty());
    vn_timer(nc, 100.0); // due exactly now: fires
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0], VN_EV_TIMER);
    // Firing resets the due time to 0, the value for no timer; this is what makes the timer
    // one-shot.
    EXPECT_EQ(nc->ev_timer_time, 0.0);
    vn_timer(nc, 200.0); // one-shot
    EXPECT_EQ(g_events.size(), 1u);

    g_events.clear();
    vn_set_timer(nc, -5.0);
    vn_timer(nc, 1e12);
    vn_set_timer(nc, 0);
    vn_timer(nc, 1e12);
    EXPECT_TRUE(g_events.empty()); // 0 and negative never fire

    EXPECT_EQ(vn_set_timer(nc, 42.0), 0.0);
    EXPECT_EQ(vn_set_timer(nc, 43.0), 42.0);
    vn_set_timer(nc, 0);
}

TEST_F(Dispatch, PastTimerFiresAtTheNextPollBeforePoll)
{
    vn_connection *nc = make(recorder);
    vn_set_timer(nc, 1.0); // long past, positive
    vn_mgr_poll(&mgr, 0);
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0], VN_EV_TIMER);
    EXPECT_EQ(g_events[1], VN_EV_POLL);
}

TEST_F(Dispatch, MinTimer)
{
    // 0 stands for no armed timer, so a caller must not take it for a due time.
    EXPECT_EQ(vn_mgr_min_timer(&mgr), 0.0);
    vn_connection *a = make(recorder);
    vn_connection *b = make(recorder);
    vn_connection *c = make(recorder);
    a->ev_timer_time = 5e9;
    b->ev_timer_time = 4e9;
    // A negative time counts as unarmed. Were it compared like the others, the minimum would be -1
    // instead of 4e9.
    c->ev_timer_time = -1;
    EXPECT_EQ(vn_mgr_min_timer(&mgr), 4e9);
    a->ev_timer_time = b->ev_timer_time = c->ev_timer_time = 0;
}

TEST_F(Dispatch, FindIface)
{
    ASSERT_EQ(mgr.num_ifaces, 1);
    vn_iface *first = vn_find_iface(&mgr, &vn_default_iface_vtable, nullptr);
    EXPECT_EQ(first, mgr.ifaces[0]);
    // The last argument is where the search resumes, not a candidate: the search continues behind
    // it, and here nothing follows.
    EXPECT_EQ(vn_find_iface(&mgr, &vn_default_iface_vtable, first), nullptr);
    EXPECT_EQ(vn_find_iface(&mgr, &vn_null_iface_vtable, nullptr), nullptr);
    // An interface the manager does not hold gives no place to resume from; the result is null
    // rather than a search from the start.
    vn_iface stranger{};
    EXPECT_EQ(vn_find_iface(&mgr, &vn_default_iface_vtable, &stranger), nullptr);
}

TEST_F(Dispatch, CreationDefaults)
{
    const char *err = nullptr;
    vn_add_sock_opts o{};
    // Asks for the low 32 flag bits at once, so the connection shows exactly which ones creation
    // lets through.
    o.flags = 0xffffffffu;
    o.error_string = &err;
    o.user_data = &mgr;
    vn_connection *nc = vn_create_connection(&mgr, recorder, o);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->flags, VN_F_CREATION_MASK);
    EXPECT_EQ(nc->sock, -1);
    EXPECT_EQ(nc->recv_mbuf_limit, ~(size_t)0);
    EXPECT_EQ(nc->user_data, &mgr);
    EXPECT_EQ(nc->iface, mgr.ifaces[0]);
    // The two seconds of tolerance cover a stored time coarser than vn_time and a second passing
    // between the calls.
    EXPECT_LE(std::fabs((double)nc->last_io_time - vn_time()), 2.0);
    EXPECT_EQ(err, nullptr);
    // The connection was not linked into the manager, so the test frees it directly.
    vn_destroy_conn(nc, 1);
}

TEST(Clock, HasMicroseconds)
{
    double t = vn_time();
    EXPECT_GT(t, 1.6e9);
    bool fractional = false;
    for (int i = 0; i < 50 && !fractional; i++)
        fractional = vn_time() != std::floor(vn_time());
    EXPECT_TRUE(fractional);
}

} // namespace
