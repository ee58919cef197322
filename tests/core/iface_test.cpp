// The interfaces: the null interface, the registry, the select() wait and its timers, and
// descriptors beyond the select() limit.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "ifaces.hpp"
#include "loop_helpers.hpp"
#include "util/log.hpp"

using namespace looptest;

namespace
{

std::vector<int> g_events;
// Polls are counted apart from g_events, so tests can compare the exact event list however many
// polls ran.
int g_polls;

void recorder(vn_connection *, int ev, void *)
{
    if (ev == VN_EV_POLL)
        g_polls++;
    else
        g_events.push_back(ev);
}

// Forwards first, then records the event like recorder, so tests using it can still check g_events
// and g_polls.
void echo(vn_connection *nc, int ev, void *)
{
    if (ev == VN_EV_RECV)
        vn_forward(nc, nc);
    recorder(nc, ev, nullptr);
}

// Uses the steady clock, which adjustments of the system time do not move.
double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double timed_poll(vn_mgr *mgr, int timeout_ms)
{
    auto t0 = std::chrono::steady_clock::now();
    vn_mgr_poll(mgr, timeout_ms);
    return ms_since(t0);
}

class NullIface : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_events.clear();
        g_polls = 0;
        tables[0] = &vn_null_iface_vtable;
        vn_mgr_init_opts o{};
        o.num_ifaces = 1;
        o.ifaces = tables;
        vn_mgr_init_opt(&mgr, nullptr, o);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }
    const vn_iface_vtable *tables[1];
    vn_mgr mgr;
};

TEST_F(NullIface, RefusesNetworkActivity)
{
    // -1 marks a missing control descriptor: under the null interface the manager does without the
    // pair that the socket interfaces are checked for.
    EXPECT_EQ(mgr.ctl[0], -1);
    const char *err = nullptr;
    vn_bind_opts bo{};
    bo.error_string = &err;
    EXPECT_EQ(vn_bind_opt(&mgr, "127.0.0.1:0", recorder, bo), nullptr);
    EXPECT_STREQ(err, "failed to open listener");

    // Unlike the bind, the connect returns a connection. The refusal surfaces as a lone CLOSE at
    // the next poll, with no CONNECT event before it.
    ASSERT_NE(vn_connect(&mgr, "127.0.0.1:9", recorder), nullptr);
    EXPECT_LT(timed_poll(&mgr, 500), 100.0); // never waits
    EXPECT_EQ(g_events, (std::vector<int>{VN_EV_CLOSE}));
}

TEST_F(NullIface, AdoptedSocketIsClosedAtTheNextPoll)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Adopting hands the descriptor over even though this interface cannot use it, so the test
    // closes just sv[1] at the end.
    vn_connection *nc = vn_add_sock(&mgr, sv[0], recorder);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->sock, -1);
    // F_GETFD fails with -1 on a descriptor that is not open, which makes it a cheap test for
    // closed.
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1); // not leaked
    vn_mgr_poll(&mgr, 0);
    EXPECT_EQ(g_events, (std::vector<int>{VN_EV_CLOSE}));
    close(sv[1]);
}

TEST_F(NullIface, HousekeepingStillRuns)
{
    vn_connection *nc = vn_create_connection(&mgr, recorder, vn_add_sock_opts{});
    vn_add_conn(&mgr, nc);
    // One second overdue, so the timer must fire at the very next poll even though this interface
    // does no I/O.
    vn_set_timer(nc, vn_time() - 1);
    vn_mgr_poll(&mgr, 0);
    EXPECT_EQ(g_events, (std::vector<int>{VN_EV_TIMER}));
    EXPECT_EQ(g_polls, 1);
}

TEST(Registry, MainIfaceReplacesTheBuiltInEntryForLaterManagers)
{
    vn_mgr a, b;
    vn_mgr_init_opts o{};
    // With no interface list given, main_iface is written into the global vn_ifaces table. That is
    // why b, set up with plain defaults, gets the null interface too.
    o.main_iface = &vn_null_iface_vtable;
    vn_mgr_init_opt(&a, nullptr, o);
    vn_mgr_init(&b, nullptr);
    EXPECT_EQ(a.ifaces[0]->vtable, &vn_null_iface_vtable);
    EXPECT_EQ(b.ifaces[0]->vtable, &vn_null_iface_vtable);
    vn_mgr_free(&a);
    vn_mgr_free(&b);
    vn_ifaces[0] = &vn_default_iface_vtable; // restore for the other tests
    vn_mgr c;
    vn_mgr_init(&c, nullptr);
    EXPECT_EQ(c.ifaces[0]->vtable, &vn_default_iface_vtable);
    vn_mgr_free(&c);
}

TEST(Registry, TablesByName)
{
    // Names match by exact case; an unknown, empty or null name gives a null table rather than a
    // default.
    const struct {
        const char *name;
        const vn_iface_vtable *vtable;
    } cases[] = {
        {"select", &vn_socket_iface_vtable},
        {"epoll", &vn_epoll_iface_vtable},
        {"null", &vn_null_iface_vtable},
        {"Epoll", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(vn_iface_vtable_by_name(c.name), c.vtable);
    }
}

TEST(Registry, EpollAsTheMainInterfaceOfOneManager)
{
    // With the manager's own list passed in, main_iface replaces the first entry for this manager
    // alone, in contrast to the global change in the test above.
    const vn_iface_vtable *tables[] = {&vn_default_iface_vtable};
    vn_mgr m;
    vn_mgr_init_opts o{};
    o.main_iface = &vn_epoll_iface_vtable;
    o.num_ifaces = 1;
    o.ifaces = tables;
    vn_mgr_init_opt(&m, nullptr, o);
    EXPECT_EQ(m.ifaces[0]->vtable, &vn_epoll_iface_vtable);
    EXPECT_EQ(vn_ifaces[0], &vn_default_iface_vtable); // the built-in registry is untouched
    vn_connection *nc = vn_bind(&m, "127.0.0.1:0", recorder);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->iface, m.ifaces[0]);
    vn_mgr_free(&m);
}

TEST(Registry, NameserverIsCopied)
{
    char text[] = "127.0.0.53";
    vn_mgr m;
    vn_mgr_init_opts o{};
    o.nameserver = text;
    vn_mgr_init_opt(&m, nullptr, o);
    // Altering the caller's buffer after initialisation exposes a manager that kept the pointer:
    // it would now read x27.0.0.53.
    text[0] = 'x';
    ASSERT_NE(m.nameserver, nullptr);
    EXPECT_STREQ(m.nameserver, "127.0.0.53");
    EXPECT_NE(m.ctl[0], -1);
    EXPECT_NE(m.ctl[1], -1);
    vn_mgr_free(&m);
    // Freeing also resets these fields, so a freed manager shows no stale descriptors or pointer.
    EXPECT_EQ(m.ctl[0], -1);
    EXPECT_EQ(m.nameserver, nullptr);
}

class Wait : public PerIface
{
  protected:
    void SetUp() override
    {
        g_events.clear();
        g_polls = 0;
        init_mgr_with(&mgr, vtable());
        // Nobody connects to this listener, so no traffic cuts a wait short and the measured times
        // depend on timers and flags.
        nc = vn_bind(&mgr, "127.0.0.1:0", recorder);
        ASSERT_NE(nc, nullptr);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }
    vn_mgr mgr;
    vn_connection *nc = nullptr;
};

TEST_P(Wait, WithoutTimersThePollWaitsItsTimeOut)
{
    // The 10 ms of slack allow for rounding in the wait and in the clock.
    EXPECT_GE(timed_poll(&mgr, 200), 190.0);
}

TEST_P(Wait, ATimerShortensTheWait)
{
    // Due in 50 ms. The lower bound of 45 shows that the poll did wait, and the upper bound of
    // 1000 that it did not sit out its full 2000.
    vn_set_timer(nc, vn_time() + 0.05);
    double ms = timed_poll(&mgr, 2000);
    EXPECT_GE(ms, 45.0);
    EXPECT_LT(ms, 1000.0);
    // One millisecond past the due time, so the timer fires at that very poll or the next.
    if (g_events.empty())
        vn_mgr_poll(&mgr, 0);
    EXPECT_EQ(g_events, (std::vector<int>{VN_EV_TIMER}));
}

TEST_P(Wait, AnOverdueTimerDoesNotWait)
{
    vn_set_timer(nc, vn_time() - 10);
    EXPECT_LT(timed_poll(&mgr, 2000), 100.0);
    EXPECT_EQ(g_events, (std::vector<int>{VN_EV_TIMER}));
}

TEST_P(Wait, APendingCloseDoesNotWait)
{
    // The close is carried out by the poll itself, so waiting for socket activity first would hold
    // it up for the whole time-out.
    nc->flags |= VN_F_CLOSE_IMMEDIATELY;
    EXPECT_LT(timed_poll(&mgr, 2000), 100.0);
    EXPECT_EQ(g_events, (std::vector<int>{VN_EV_CLOSE}));
}

// Raises the soft descriptor limit for the test when needed and restores it afterwards.
class HighFds : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit r = saved;
        // The tests place a socket at number 1100, above the 1024 that select() can watch. The
        // soft limit can be raised only as far as the hard limit allows.
        if (r.rlim_cur < 1200 && r.rlim_max >= 1200) {
            r.rlim_cur = 1200;
            setrlimit(RLIMIT_NOFILE, &r);
        }
        rlimit now;
        // Read back rather than assumed, since setrlimit may have failed.
        getrlimit(RLIMIT_NOFILE, &now);
        if (now.rlim_cur < 1200)
            GTEST_SKIP() << "descriptor limit too low";
        g_events.clear();
        vn_mgr_init(&mgr, nullptr);
        log = tmpfile();
        kt_log_set_file(log);
        kt_log_set_level(KT_LOG_VERBOSE_DEBUG);
    }
    void TearDown() override
    {
        // Logging is detached from the file before the file is closed, so freeing the manager
        // cannot write to a closed stream.
        kt_log_set_level(KT_LOG_ERROR);
        kt_log_set_file(nullptr);
        if (log != nullptr)
            fclose(log);
        // TearDown also runs after a skip in SetUp. The manager is then still zeroed, and its null
        // ifaces shows there is nothing to free.
        if (mgr.ifaces != nullptr)
            vn_mgr_free(&mgr);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    // Reads the log back through the stream it is written to, hence the flush and the rewind
    // before the first read.
    std::string logged()
    {
        std::string s;
        fflush(log);
        rewind(log);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), log)) > 0)
            s.append(buf, n);
        return s;
    }
    rlimit saved{};
    vn_mgr mgr{};
    FILE *log = nullptr;
};

TEST_F(HighFds, ASocketAbove1024MovesBelowTheLimit)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // dup2 puts the socket at a chosen high number. Closing the original leaves 1100 as the one
    // descriptor for this end.
    ASSERT_EQ(dup2(sv[0], 1100), 1100);
    close(sv[0]);
    vn_connection *nc = vn_add_sock(&mgr, 1100, echo);
    ASSERT_NE(nc, nullptr);
    vn_mgr_poll(&mgr, 0);
    EXPECT_LT(nc->sock, 1024);
    EXPECT_EQ(fcntl(1100, F_GETFD), -1); // the old number is closed
    // A duplicated descriptor does not inherit close-on-exec by default, so the flag has to be set
    // on the new number.
    EXPECT_TRUE(fcntl(nc->sock, F_GETFD) & FD_CLOEXEC);
    EXPECT_NE(logged().find("new sock 1100 -> " + std::to_string(nc->sock)), std::string::npos);

    set_nonblock(sv[1]);
    ASSERT_EQ(write(sv[1], "hi", 2), 2);
    EXPECT_EQ(read_n(&mgr, sv[1], 2), "hi");
    close(sv[1]);
}

TEST_F(HighFds, WithNoLowDescriptorFreeTheSocketIsNotWatchedButStillPolled)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(dup2(sv[0], 1100), 1100);
    close(sv[0]);
    set_nonblock(sv[1]);
    // Occupy every free descriptor below the limit.
    std::vector<int> fillers;
    // dup returns the lowest free number, so the first result of 1024 or more proves that the
    // lower ones are taken. That one is closed again and is not a filler.
    for (;;) {
        int fd = dup(0);
        if (fd < 0)
            break;
        if (fd >= 1024) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    vn_connection *nc = vn_add_sock(&mgr, 1100, echo);
    ASSERT_NE(nc, nullptr);
    ASSERT_EQ(write(sv[1], "hi", 2), 2);
    g_polls = 0;
    for (int i = 0; i < 3; i++)
        vn_mgr_poll(&mgr, 1);
    EXPECT_EQ(nc->sock, 1100);
    // The manager holds one connection, so three polls give three POLL events.
    EXPECT_EQ(g_polls, 3); // timers and polls go on
    // The two bytes stay in the kernel's socket buffer; nothing is lost, as the read after the
    // fillers are closed shows.
    EXPECT_EQ(nc->recv_mbuf.len, 0u);
    EXPECT_NE(logged().find("new sock is still larger than FD_SETSIZE, disregard"),
              std::string::npos);

    for (int fd : fillers)
        close(fd);
    // Descriptors are free again: the next poll moves it and the bytes flow.
    EXPECT_EQ(read_n(&mgr, sv[1], 2), "hi");
    EXPECT_LT(nc->sock, 1024);
    close(sv[1]);
}

VN_FOR_EACH_SOCKET_IFACE(Wait);

TEST_F(HighFds, UnderEpollASocketAbove1024IsServedWhereItIs)
{
    // SetUp built the manager on the default interface. It is freed before the same object is set
    // up again for epoll, and TearDown then frees the second one.
    vn_mgr_free(&mgr);
    init_mgr_with(&mgr, &vn_epoll_iface_vtable);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(dup2(sv[0], 1100), 1100);
    close(sv[0]);
    vn_connection *nc = vn_add_sock(&mgr, 1100, echo);
    ASSERT_NE(nc, nullptr);
    set_nonblock(sv[1]);
    ASSERT_EQ(write(sv[1], "hi", 2), 2);
    EXPECT_EQ(read_n(&mgr, sv[1], 2), "hi");
    // epoll has no FD_SETSIZE bound, so the socket keeps its number and is served without a move.
    EXPECT_EQ(nc->sock, 1100);
    close(sv[1]);
}

} // namespace
