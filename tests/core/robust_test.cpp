// Peers and conditions that must not break the loop: a listener out of descriptors, peers
// that reset, vanish mid-transfer or flood without reading, and a peer that closes its side
// while a large reply is still queued. None may crash, spin, leak a descriptor or stop the
// other connections.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "ifaces.hpp"
#include "loop_helpers.hpp"
#include "util/mbuf.hpp"

using namespace looptest;

namespace
{

struct Seen {
    int accept = 0, close = 0, send_errors = 0;
    std::vector<vn_connection *> accepted;
};
Seen g;

void echo_handler(vn_connection *nc, int ev, void *ev_data)
{
    switch (ev) {
    case VN_EV_ACCEPT:
        g.accept++;
        g.accepted.push_back(nc);
        break;
    case VN_EV_RECV:
        vn_forward(nc, nc);
        break;
    case VN_EV_SEND:
        if (*static_cast<int *>(ev_data) < 0)
            g.send_errors++;
        break;
    case VN_EV_CLOSE:
        g.close++;
        for (auto &c : g.accepted)
            if (c == nc)
                c = nullptr;
        break;
    default:
        break;
    }
}

// CPU time (user + system) this process has used, in seconds.
double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 +
           (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
}

// Polls with time-out poll_ms for about `wall` seconds (at most max_polls polls) and returns
// the share of that wall time the process spent on the CPU. A loop that waits in select()
// stays near 0; one that spins stays near 1.
double cpu_share_while_polling(vn_mgr *mgr, double wall, int poll_ms = 50, int max_polls = 100000)
{
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpu_seconds();
    double elapsed = 0;
    for (int i = 0; i < max_polls && elapsed < wall; i++) {
        vn_mgr_poll(mgr, poll_ms);
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return (cpu_seconds() - c0) / elapsed;
}

int highest_open_fd()
{
    int highest = -1;
    for (int fd = 0; fd < 4096; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            highest = fd;
    return highest;
}

// Makes the kernel's buffer of one direction of a connection small, so that a few hundred
// kilobytes fill it.
void shrink_buffer(int fd, int which)
{
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, which, &size, sizeof(size));
}

// Aborts a TCP connection: close() with a zero linger time sends a reset.
void reset_close(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

class Robust : public PerIface
{
  protected:
    void SetUp() override
    {
        g = Seen{};
        fds_before = open_fd_count();
        init_mgr_with(&mgr, vtable());
        listener = vn_bind(&mgr, "127.0.0.1:0", echo_handler);
        ASSERT_NE(listener, nullptr);
        port = port_of(listener);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
        EXPECT_EQ(open_fd_count(), fds_before) << "a descriptor leaked";
    }
    // A client whose connection the manager has accepted, and that accepted connection.
    int connect_client(vn_connection **nc = nullptr, bool small_buffers = false)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (small_buffers)
            shrink_buffer(fd, SO_RCVBUF); // before connect(), so that the window stays small
        socket_address sa = loopback(port);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        set_nonblock(fd);
        int want = g.accept + 1;
        EXPECT_TRUE(poll_until(&mgr, [&] { return g.accept == want; }));
        if (nc != nullptr)
            *nc = g.accepted.empty() ? nullptr : g.accepted.back();
        return fd;
    }
    // The bystander's echo still works.
    void expect_echo(int fd, const std::string &text)
    {
        ASSERT_EQ(send(fd, text.data(), text.size(), 0), (ssize_t)text.size());
        EXPECT_EQ(read_n(&mgr, fd, text.size()), text);
    }
    vn_mgr mgr;
    vn_connection *listener = nullptr;
    uint16_t port = 0;
    int fds_before = 0;
};

// Lowers the soft descriptor limit to the highest open descriptor and fills every free number
// below it with duplicates of an open one; undoes both when it goes.
class DescriptorsExhausted
{
  public:
    explicit DescriptorsExhausted(int open_fd) : open_fd_(open_fd)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit r = saved_;
        r.rlim_cur = (rlim_t)highest_open_fd() + 1;
        setrlimit(RLIMIT_NOFILE, &r);
        for (int i = 0; i < 4096; i++) {
            int fd = dup(open_fd_);
            if (fd < 0)
                break;
            fillers_.push_back(fd);
        }
    }
    ~DescriptorsExhausted()
    {
        release();
    }
    void release()
    {
        for (int fd : fillers_)
            close(fd);
        fillers_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool exhausted() const
    {
        int fd = dup(open_fd_);
        if (fd >= 0)
            close(fd);
        return fd < 0 && errno == EMFILE;
    }

  private:
    int open_fd_;
    rlimit saved_{};
    std::vector<int> fillers_;
};

TEST_P(Robust, ListenerOutOfDescriptorsRestsAndRecovers)
{
    int bystander = connect_client();
    // The kernel completes the handshake; the connection waits in the backlog.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    socket_address sa = loopback(port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    set_nonblock(fd);
    {
        DescriptorsExhausted full(bystander);
        ASSERT_TRUE(full.exhausted());
        double share = cpu_share_while_polling(&mgr, 0.6);
        EXPECT_LT(share, 0.3) << "the loop spins on a listener that cannot accept";
        EXPECT_EQ(g.accept, 1); // only the bystander
        // Connections that have their descriptor go on meanwhile.
        full.release();
    }
    ASSERT_TRUE(poll_until(&mgr, [] { return g.accept == 2; }));
    expect_echo(fd, "after");
    expect_echo(bystander, "still here");
    close(fd);
    close(bystander);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.close == 2; }));
}

// Past the descriptors select() can watch, a new connection is refused at once by the select()
// interface (the peer sees its end at once) instead of being held unserved; once numbers below
// free up, connections are served again. The epoll interface has no such ceiling and serves it.
TEST_P(Robust, ConnectionsPastTheSelectCeiling)
{
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    if (saved.rlim_max < (rlim_t)FD_SETSIZE + 64)
        GTEST_SKIP() << "the hard descriptor limit is below the select() ceiling";
    rlimit high = saved;
    high.rlim_cur = (rlim_t)FD_SETSIZE + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &high), 0);
    int bystander = connect_client();
    int late = socket(AF_INET, SOCK_STREAM, 0);
    std::vector<int> fillers; // every number below the ceiling
    for (int fd; (fd = dup(bystander)) >= 0;) {
        if (fd >= FD_SETSIZE) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    socket_address sa = loopback(port);
    ASSERT_EQ(connect(late, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    set_nonblock(late);
    if (is_select()) {
        std::string got;
        EXPECT_TRUE(read_until_closed(&mgr, late, &got))
            << "a connection past the ceiling is held unserved";
        EXPECT_EQ(g.accept, 1); // only the bystander
    } else {
        ASSERT_TRUE(poll_until(&mgr, [] { return g.accept == 2; }));
        EXPECT_GE(g.accepted.back()->sock, FD_SETSIZE); // served where it is
        expect_echo(late, "served past the ceiling");
    }
    expect_echo(bystander, "still served");
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    close(late);
    int again = connect_client();
    expect_echo(again, "served again");
    close(again);
    close(bystander);
}

TEST_P(Robust, EchoGoesOnWhileDescriptorsAreExhausted)
{
    int bystander = connect_client();
    DescriptorsExhausted full(bystander);
    ASSERT_TRUE(full.exhausted());
    expect_echo(bystander, "no new descriptor needed");
    full.release();
    close(bystander);
}

// How a misbehaving peer ends: after the server queued `queued` bytes for it, it resets,
// closes with unread data, or closes normally.
enum class PeerEnd { Reset, Vanish };

struct MisbehaviourCase {
    const char *name;
    size_t queued; // reply bytes the server has queued when the peer goes
    PeerEnd end;
};

TEST_P(Robust, PeerThatResetsOrVanishesIsClosedAlone)
{
    const MisbehaviourCase cases[] = {
        {"reset while idle", 0, PeerEnd::Reset},
        {"reset mid-transfer", 300000, PeerEnd::Reset},
        {"vanishes mid-transfer", 300000, PeerEnd::Vanish},
    };
    int bystander = connect_client();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int closes = g.close;
        vn_connection *nc = nullptr;
        int fd = connect_client(&nc, true);
        ASSERT_NE(nc, nullptr);
        shrink_buffer(nc->sock, SO_SNDBUF);
        if (c.queued > 0) {
            std::string big(c.queued, 'z');
            vn_send(nc, big.data(), (int)big.size());
            // Let part of it go out, and read a little of it: a transfer under way.
            for (int i = 0; i < 20; i++)
                vn_mgr_poll(&mgr, 1);
            char buf[1000];
            EXPECT_GT(recv(fd, buf, sizeof(buf), 0), 0);
            EXPECT_GT(nc->send_mbuf.len, 0u);
        }
        if (c.end == PeerEnd::Reset)
            reset_close(fd);
        else
            close(fd); // unread data makes the kernel reset as well
        ASSERT_TRUE(poll_until(&mgr, [&] { return g.close == closes + 1; }));
        expect_echo(bystander, std::string("after ") + c.name);
    }
    close(bystander);
}

TEST_P(Robust, FloodingPeerThatNeverReadsDoesNotStopOthers)
{
    int bystander = connect_client();
    vn_connection *nc = nullptr;
    int fd = connect_client(&nc, true);
    ASSERT_NE(nc, nullptr);
    shrink_buffer(nc->sock, SO_SNDBUF);
    // The peer sends 4 MB as fast as the loop takes it and reads none of the echo.
    constexpr size_t kTotal = 4 << 20;
    std::atomic<size_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        std::string chunk(65536, 'f');
        while (sent < kTotal && !stop) {
            ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n > 0)
                sent += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int pings = 0;
    for (int i = 0; i < 20000 && (sent < kTotal || pings < 5); i++) {
        vn_mgr_poll(&mgr, 1);
        if (i % 50 == 0 && pings < 20) {
            expect_echo(bystander, "ping " + std::to_string(pings));
            pings++;
        }
    }
    stop = true;
    flooder.join();
    EXPECT_GE(sent.load(), kTotal);
    EXPECT_GE(pings, 5);
    close(fd);
    ASSERT_TRUE(poll_until(&mgr, [] { return g.close == 1; }));
    expect_echo(bystander, "after the flood");
    close(bystander);
}

TEST_P(Robust, PeerThatClosesItsSideWhileAReplyDrainsIsNotSpunOn)
{
    vn_connection *nc = nullptr;
    int fd = connect_client(&nc, true);
    ASSERT_NE(nc, nullptr);
    shrink_buffer(nc->sock, SO_SNDBUF);
    std::string reply(400000, '\0');
    for (size_t i = 0; i < reply.size(); i++)
        reply[i] = (char)('A' + i % 23);
    vn_send(nc, reply.data(), (int)reply.size());
    shutdown(fd, SHUT_WR); // end of stream; the reply is not read yet
    ASSERT_TRUE(poll_until(&mgr, [&] { return (nc->flags & VN_F_SEND_AND_CLOSE) != 0; }));
    ASSERT_GT(nc->send_mbuf.len, 0u);

    double share = cpu_share_while_polling(&mgr, 0.6);
    EXPECT_LT(share, 0.3) << "the loop spins on a socket at end of stream";

    // Once the peer reads, the whole reply arrives and then the connection closes.
    std::string got;
    for (int i = 0; i < 20000 && g.close == 0; i++) {
        vn_mgr_poll(&mgr, 1);
        drain(fd, &got);
    }
    drain(fd, &got);
    EXPECT_EQ(g.close, 1);
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply);
    close(fd);
}

// A peer whose bytes never run out, played by a scripted receive operation that always fills
// the room it is given (and gives up after a guard count so that a fault ends the test instead
// of hanging it).
constexpr int kEndlessGuard = 100000;
int g_endless_reads = 0;

int endless_tcp_recv(vn_connection *, void *buf, size_t len)
{
    if (++g_endless_reads >= kEndlessGuard)
        return 0;
    memset(buf, 'e', len);
    return (int)len;
}

void consume_all(vn_connection *nc, int ev, void *)
{
    if (ev == VN_EV_RECV)
        mbuf_remove(&nc->recv_mbuf, nc->recv_mbuf.len);
}

TEST(EndlessPeer, OneReadinessReadsABoundedAmount)
{
    vn_iface_vtable scripted = vn_socket_iface_vtable;
    scripted.tcp_recv = endless_tcp_recv;
    const vn_iface_vtable *tables[] = {&scripted};
    vn_mgr mgr;
    vn_mgr_init_opts o{};
    o.num_ifaces = 1;
    o.ifaces = tables;
    vn_mgr_init_opt(&mgr, nullptr, o);
    vn_connection *nc = vn_create_connection(&mgr, consume_all, vn_add_sock_opts{});
    ASSERT_NE(nc, nullptr);
    vn_add_conn(&mgr, nc);

    g_endless_reads = 0;
    vn_if_can_recv_cb(nc);
    int first = g_endless_reads;
    EXPECT_GT(first, 1);
    EXPECT_LT(first, 1000) << "one readable socket holds the loop";
    vn_if_can_recv_cb(nc); // the next readiness reads on
    EXPECT_EQ(g_endless_reads, 2 * first);
    EXPECT_EQ(nc->flags & (VN_F_CLOSE_IMMEDIATELY | VN_F_SEND_AND_CLOSE), 0u);
    vn_mgr_free(&mgr);
}

VN_FOR_EACH_SOCKET_IFACE(Robust);

} // namespace
