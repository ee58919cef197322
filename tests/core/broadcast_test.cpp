// The cross-thread broadcast.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/broadcast.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "ifaces.hpp"
#include "loop_helpers.hpp"

using namespace looptest;

namespace
{

// Payloads carry their own length: the callback is not told it.
struct Header {
    uint32_t thread;
    uint32_t seq;
    uint32_t len; // whole payload, header included
};

// Mixes thread, sequence number and offset, so bytes from another message or from a shifted
// position will normally not match. For thread 1, seq 2, i 12 the sum is 131 + 62 + 84 = 277,
// which the mask cuts to 21.
char pattern(uint32_t thread, uint32_t seq, size_t i)
{
    return (char)((thread * 131 + seq * 31 + i * 7) & 0xff);
}

// len must be at least sizeof(Header), 12 bytes, because the header is copied in whatever the
// length; the pattern starts right behind it.
std::string make_payload(uint32_t thread, uint32_t seq, size_t len)
{
    std::string p(len, '\0');
    Header h{thread, seq, (uint32_t)len};
    memcpy(p.data(), &h, sizeof(h));
    for (size_t i = sizeof(h); i < len; i++)
        p[i] = pattern(thread, seq, i);
    return p;
}

// Filled by the callbacks without a lock: the tests rely on callbacks running inside vn_mgr_poll
// on the thread that also reads these fields.
struct Received {
    int calls = 0;
    std::vector<vn_connection *> conns;
    std::vector<int> events;
    std::map<std::pair<uint32_t, uint32_t>, int> messages; // (thread, seq) -> times seen
    int torn = 0;
};
Received g;

void record(vn_connection *nc, int ev, void *)
{
    g.calls++;
    g.conns.push_back(nc);
    g.events.push_back(ev);
}

void check_payload(vn_connection *, int, void *data)
{
    Header h;
    memcpy(&h, data, sizeof(h));
    const char *p = static_cast<const char *>(data);
    // The length comes from the payload itself, so it is checked before it bounds the loop. A
    // garbled value then counts as torn instead of sending the comparison far past the data.
    bool intact = h.len >= sizeof(h) && h.len < 8192;
    for (size_t i = sizeof(h); intact && i < h.len; i++)
        intact = p[i] == pattern(h.thread, h.seq, i);
    if (!intact)
        g.torn++;
    g.messages[{h.thread, h.seq}]++;
}

void ignore(vn_connection *, int, void *)
{
}

class Broadcast : public PerIface
{
  protected:
    void SetUp() override
    {
        g = Received{};
        init_mgr_with(&mgr, vtable());
        ASSERT_NE(mgr.ctl[0], -1);
        listener = vn_bind(&mgr, "127.0.0.1:0", ignore);
        ASSERT_NE(listener, nullptr);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }
    // Runs fn on other threads while this one polls, until all have returned.
    void from_threads(int n, const std::function<void(int)> &fn)
    {
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; i++)
            threads.emplace_back([&, i] {
                fn(i);
                done++;
            });
        // Polling has to come before the joins: vn_broadcast holds its thread until the message is
        // acknowledged, which takes a polling manager. At up to 1 ms a poll, an idle loop gives up
        // after roughly 20 seconds.
        for (int i = 0; i < 20000 && done < n; i++)
            vn_mgr_poll(&mgr, 1);
        ASSERT_EQ(done.load(), n) << "a broadcasting thread is still waiting";
        for (auto &t : threads)
            t.join();
    }
    vn_mgr mgr;
    vn_connection *listener = nullptr;
};

TEST_P(Broadcast, PayloadSizes)
{
    // The listener is the sole connection here, so one delivery means one call. 8191 bytes is the
    // largest accepted payload. Length 0 is still delivered because an empty std::string has a
    // non-null data(), unlike the null payload further down.
    struct Case {
        size_t len;
        bool delivered;
    } cases[] = {{0, true}, {1, true}, {8191, true}, {8192, false}, {100000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        g = Received{};
        std::string payload(c.len, 'p');
        from_threads(1, [&](int) { vn_broadcast(&mgr, record, payload.data(), c.len); });
        // The sending thread can be released before its message is read, so one more poll picks up
        // what is left.
        vn_mgr_poll(&mgr, 0);
        EXPECT_EQ(g.calls, c.delivered ? 1 : 0);
    }
    // A null payload is dropped as well.
    g = Received{};
    from_threads(1, [&](int) { vn_broadcast(&mgr, record, nullptr, 0); });
    vn_mgr_poll(&mgr, 0);
    EXPECT_EQ(g.calls, 0);
}

TEST_P(Broadcast, ReachesEveryConnectionUncounted)
{
    int fd1 = tcp_client(port_of(listener));
    int fd2 = tcp_client(port_of(listener));
    ASSERT_TRUE(poll_until(&mgr, [&] {
        int n = 0;
        for (vn_connection *c = vn_next(&mgr, nullptr); c != nullptr; c = vn_next(&mgr, c))
            n++;
        return n == 3;
    }));
    // Handles events still pending from the accepts, which would otherwise add to counted below.
    vn_mgr_poll(&mgr, 0);

    std::atomic<bool> sent{false};
    std::thread t([&] {
        vn_broadcast(&mgr, record, "x", 1);
        sent = true;
    });
    int counted = 0;
    for (int i = 0; i < 2000 && g.calls == 0; i++)
        counted += vn_mgr_poll(&mgr, 1);
    t.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(g.calls, 3); // the listener and both accepted connections
    EXPECT_EQ(counted, 0);
    for (int ev : g.events)
        EXPECT_EQ(ev, VN_EV_POLL);
    // The callback must visit connections in the order of the manager's own list, the one vn_next
    // walks.
    std::vector<vn_connection *> in_order;
    for (vn_connection *c = vn_next(&mgr, nullptr); c != nullptr; c = vn_next(&mgr, c))
        in_order.push_back(c);
    EXPECT_EQ(g.conns, in_order);
    close(fd1);
    close(fd2);
}

TEST_P(Broadcast, SeveralThreadsAtOnceDeliverEveryMessageWhole)
{
    constexpr int kThreads = 6, kEach = 40;
    from_threads(kThreads, [this](int t) {
        for (int s = 0; s < kEach; s++) {
            // Lengths from the header alone up to the largest payload.
            size_t len = sizeof(Header) + (size_t)((t * 977 + s * 1231) % (8191 - sizeof(Header)));
            // The formula stops one short of the limit: the remainder is at most 8178, and 8178 +
            // 12 = 8190. The first message of each thread therefore takes the full 8191. For t =
            // 1, s = 1 the formula gives 2208 + 12 = 2220.
            if (s == 0)
                len = 8191;
            std::string p = make_payload((uint32_t)t, (uint32_t)s, len);
            vn_broadcast(&mgr, check_payload, p.data(), p.size());
        }
    });
    // Messages whose acknowledgement released a thread early are read by later polls.
    for (int i = 0; i < 200 && (int)g.messages.size() < kThreads * kEach; i++)
        vn_mgr_poll(&mgr, 1);
    EXPECT_EQ(g.torn, 0);
    EXPECT_EQ((int)g.messages.size(), kThreads * kEach);
    for (const auto &[key, times] : g.messages)
        EXPECT_EQ(times, 1) << key.first << "/" << key.second;
}

VN_FOR_EACH_SOCKET_IFACE(Broadcast);

} // namespace
