// Shared buffers queued by reference: the bytes keep their place among the send buffer's,
// VN_F_SEND_AND_CLOSE waits for them, many connections hold one copy, interfaces without
// vectored writes send them piece by piece, and the send budget drops the peers furthest
// behind.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "core/shared_buf.hpp"
#include "ifaces.hpp"
#include "loop_helpers.hpp"
#include "support/temp_tree.hpp"
#include "util/mbuf.hpp"

using namespace looptest;

namespace
{

// Letters cycle with period 23, so 'a' gives a..w and 'A' gives A..W: two blocks never share a
// letter. The period does not divide a power of two: a lost or repeated 4096 bytes shifts the
// cycle by 2 letters (4096 % 23 = 2) and the comparison fails.
std::string pattern(size_t n, char first)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(first + i % 23);
    return s;
}

// The caller owns one reference and must unref it. The block needs its own copy of the bytes,
// since a test passes a temporary string that is gone before the block is sent.
vn_shared_buf *shared_of(const std::string &s)
{
    return vn_shared_buf_new(s.data(), s.size());
}

// Events are ignored: the tests read the connection's and the manager's state directly.
void no_handler(vn_connection *, int, void *)
{
}

// A manager on one interface with loopback clients, each accepted as a connection.
class Shared : public PerIface
{
  protected:
    void SetUp() override
    {
        open_manager(vn_mgr_init_opts{});
    }
    // Runs after the test body's locals are gone, so nothing the manager still points to may be
    // one of them.
    void TearDown() override
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
        vn_mgr_free(&mgr);
    }
    // Replaces only the interface choice in the options; others, such as send_budget, pass
    // through. It initialises mgr in place, so a test that wants other options must free the
    // manager from SetUp first.
    void open_manager(vn_mgr_init_opts o, const vn_iface_vtable *table = nullptr)
    {
        const vn_iface_vtable *tables[1] = {table != nullptr ? table : vtable()};
        o.num_ifaces = 1;
        o.ifaces = tables;
        vn_mgr_init_opt(&mgr, nullptr, o);
        listener = vn_bind(&mgr, "127.0.0.1:0", no_handler);
        ASSERT_NE(listener, nullptr);
    }
    // A client and its accepted connection; rcvbuf > 0 keeps the client's socket small.
    vn_connection *accept_one(int rcvbuf = 0)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // Set before connect, because TCP settles its window scaling during the handshake.
        if (rcvbuf > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        socket_address sa = loopback(port_of(listener));
        // The kernel completes a loopback connect from the listen backlog, so this blocking call
        // returns without the manager being polled.
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            return nullptr;
        set_nonblock(fd);
        fds.push_back(fd);
        vn_connection *found = nullptr;
        // Clients are accepted one at a time, so the only connection of this listener not yet in
        // conns is the new one.
        poll_until(&mgr, [&] {
            for (vn_connection *c = vn_next(&mgr, nullptr); c != nullptr; c = vn_next(&mgr, c))
                if (c->listener == listener && !known(c))
                    found = c;
            return found != nullptr;
        });
        if (found != nullptr) {
            conns.push_back(found);
            // A small socket on the server's side too: what it does not take stays queued.
            if (rcvbuf > 0)
                setsockopt(found->sock, SOL_SOCKET, SO_SNDBUF, &rcvbuf, sizeof rcvbuf);
        }
        return found;
    }
    bool known(const vn_connection *c) const
    {
        for (const vn_connection *k : conns)
            if (k == c)
                return true;
        return false;
    }
    // Compares addresses and never reads through c, so it may be asked about a connection the
    // manager has already closed.
    bool is_open(const vn_connection *c)
    {
        for (vn_connection *k = vn_next(&mgr, nullptr); k != nullptr; k = vn_next(&mgr, k))
            if (k == c)
                return true;
        return false;
    }
    vn_mgr mgr{};
    vn_connection *listener = nullptr;
    // In order of accept_one calls, so fds[i] is the client end of conns[i] as long as each accept
    // succeeds. Other sockets may be appended just to have them closed in TearDown.
    std::vector<int> fds;
    std::vector<vn_connection *> conns;
};

TEST_P(Shared, PiecesKeepTheirPlaceAmongTheSendBuffersBytes)
{
    vn_connection *nc = accept_one();
    ASSERT_NE(nc, nullptr);
    std::string one = pattern(5000, 'a'), two = pattern(70000, 'A');
    vn_shared_buf *b1 = shared_of(one), *b2 = shared_of(two);
    vn_send(nc, "head;", 5);
    vn_send_shared(nc, b1, 0, one.size());
    vn_send(nc, ";middle;", 8);
    vn_send_shared(nc, b2, 100, 1000);   // a range of a block
    vn_send_shared(nc, b2, 1100, 68900); // continues it
    vn_send_shared(nc, b1, 4000, 9999);  // cut at the end of the block
    vn_send(nc, ";tail", 5);
    // Only the three plain sends land here: 5 + 8 + 5 = 18.
    EXPECT_EQ(nc->send_mbuf.len, 18u) << "the pieces are not copied";
    // The two ranges of b2 cover bytes 100 to 70000, which is 69900. The last range of b1 asks for
    // 9999 from offset 4000 but gets the 1000 that remain. The sum is 75918.
    size_t total = 5 + one.size() + 8 + 69900 + 1000 + 5;
    EXPECT_EQ(vn_send_queued(nc), total);
    // b1 is queued twice and still adds its 5000 only once: 5000 + 70000 = 75000.
    EXPECT_EQ(mgr.send_shared, one.size() + two.size()) << "each block counted once";
    vn_shared_buf_unref(b1);
    vn_shared_buf_unref(b2); // the queue keeps what it still needs
    std::string got = read_n(&mgr, fds[0], total);
    EXPECT_TRUE(got ==
                "head;" + one + ";middle;" + two.substr(100, 69900) + one.substr(4000) + ";tail")
        << "bytes lost or reordered";
    EXPECT_EQ(vn_send_queued(nc), 0u);
    EXPECT_EQ(mgr.send_shared, 0u);
    // The empty queue stays for the next turns, and goes once the connection is idle.
    nc->last_io_time -= 2;
    // With the last I/O moved back, the connection counts as idle at once and a single poll
    // releases the queue, with no sleep in the test.
    vn_mgr_poll(&mgr, 0);
    EXPECT_EQ(nc->send_pieces, nullptr);
    EXPECT_EQ(mgr.send_overhead, 0u);
}

TEST_P(Shared, SendAndCloseWaitsForThePieces)
{
    // Small buffers on both ends and a client that does not read yet keep most of the 1 MiB queued
    // through the five polls below.
    vn_connection *nc = accept_one(4096);
    ASSERT_NE(nc, nullptr);
    std::string big = pattern(1u << 20, 'a');
    vn_shared_buf *b = shared_of(big);
    vn_send(nc, "<", 1);
    vn_send_shared(nc, b, 0, big.size());
    vn_send(nc, ">", 1);
    vn_shared_buf_unref(b);
    // The send buffer itself holds just "<" and ">", so a close decided on its length alone would
    // cut off the block between them.
    nc->flags |= VN_F_SEND_AND_CLOSE;
    for (int i = 0; i < 5; i++)
        vn_mgr_poll(&mgr, 1);
    EXPECT_TRUE(is_open(nc)) << "closed with pieces unsent";
    std::string got;
    EXPECT_TRUE(read_until_closed(&mgr, fds[0], &got, 2000, 2));
    EXPECT_TRUE(got == "<" + big + ">");
}

TEST_P(Shared, WriteThroughQueuesOnlyWhatTheSocketRefuses)
{
    vn_connection *nc = accept_one();
    ASSERT_NE(nc, nullptr);
    // 3000 bytes fit a fresh socket whole, while 32 MiB is more than it takes with the client not
    // reading, so both outcomes of write-through occur.
    std::string small = pattern(3000, 'a'), big = pattern(32u << 20, 'A');
    vn_shared_buf *s = shared_of(small), *b = shared_of(big);
    vn_send_shared_now(nc, s, 0, small.size());
    EXPECT_EQ(vn_send_queued(nc), 0u) << "written in the call";
    vn_send_shared_now(nc, b, 0, big.size());
    size_t queued = vn_send_queued(nc);
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, big.size());
    EXPECT_EQ(nc->send_mbuf.len, 0u) << "the rest is queued by reference";
    // Must be queued even if the socket has room again, or "end" would overtake the rest of the
    // block.
    vn_send_now(nc, "end", 3); // behind the queued piece
    vn_shared_buf_unref(s);
    vn_shared_buf_unref(b);
    std::string got = read_n(&mgr, fds[0], small.size() + big.size() + 3);
    EXPECT_TRUE(got == small + big + "end");
}

TEST_P(Shared, ManyConnectionsHoldOneCopy)
{
    std::string msg = pattern(512 << 10, 'a');
    vn_shared_buf *b = shared_of(msg);
    for (int i = 0; i < 20; i++) {
        vn_connection *c = accept_one(4096);
        ASSERT_NE(c, nullptr);
        vn_send_shared_now(c, b, 0, msg.size());
    }
    vn_shared_buf_unref(b);
    for (int i = 0; i < 3; i++)
        vn_mgr_poll(&mgr, 1);
    // Twenty unread backlogs of 512 KiB would be 10 MiB as copies; the block is counted once, as
    // 524288 bytes.
    EXPECT_EQ(mgr.send_shared, msg.size());
    // Bookkeeping stays under 1 KiB for each of the 20 connections.
    EXPECT_LT(mgr.send_overhead, 20 * 1024u);
    for (vn_connection *c : conns) {
        EXPECT_EQ(c->send_mbuf.len, 0u);
        EXPECT_GT(vn_send_queued(c), 0u) << "the small socket took it all";
    }
    // Every reader gets the whole message.
    for (int fd : fds)
        EXPECT_TRUE(read_n(&mgr, fd, msg.size()) == msg);
    // The test gave up its own reference earlier, so the count falls to zero when the last queue
    // is finished with the block.
    EXPECT_EQ(mgr.send_shared, 0u);
}

TEST_P(Shared, ShortPiecesAndDatagramsAreCopied)
{
    vn_connection *nc = accept_one();
    ASSERT_NE(nc, nullptr);
    vn_shared_buf *b = shared_of("tiny piece");
    vn_send_shared(nc, b, 0, 10);
    EXPECT_EQ(nc->send_mbuf.len, 10u);
    EXPECT_EQ(nc->send_pieces, nullptr);
    vn_shared_buf_unref(b);
    EXPECT_EQ(read_n(&mgr, fds[0], 10), "tiny piece");

    int udp = udp_client();
    fds.push_back(udp);
    vn_connection *u = vn_bind(&mgr, "udp://127.0.0.1:0", no_handler);
    ASSERT_NE(u, nullptr);
    // Long enough to be queued by reference on TCP, where the next test does so with 500 bytes;
    // the copy here comes from the socket being UDP.
    std::string datagram = pattern(1000, 'a');
    vn_shared_buf *d = shared_of(datagram);
    vn_send_shared(u, d, 0, datagram.size());
    EXPECT_EQ(u->send_mbuf.len, datagram.size());
    EXPECT_EQ(u->send_pieces, nullptr);
    // Discards the datagram unsent, as the test only looks at where it was queued.
    u->send_mbuf.len = 0;
    vn_shared_buf_unref(d);
}

// The pieces were placed after 7 and after 19 bytes of the send buffer. Clearing it removes those
// bytes, so the places no longer exist, yet both pieces must go out back to back.
TEST_P(Shared, ASendBufferClearedBehindTheQueueStillSendsThePieces)
{
    vn_connection *nc = accept_one();
    ASSERT_NE(nc, nullptr);
    std::string p = pattern(1000, 'a');
    vn_shared_buf *b = shared_of(p);
    vn_send(nc, "dropped", 7);
    vn_send_shared(nc, b, 0, 500);
    vn_send(nc, "also dropped", 12);
    vn_send_shared(nc, b, 500, 500);
    mbuf_clear(&nc->send_mbuf); // a protocol layer takes back what it queued
    vn_shared_buf_unref(b);
    EXPECT_EQ(vn_send_queued(nc), 1000u);
    EXPECT_EQ(read_n(&mgr, fds[0], 1000), p);
    // A later plain send shows that the bookkeeping recovered: the byte is neither held back nor
    // lost.
    vn_send(nc, "!", 1);
    EXPECT_EQ(read_n(&mgr, fds[0], 1), "!");
}

TEST_P(Shared, TheTrafficDumpRecordsEveryByteSentFromPieces)
{
    peers::TempTree tmp("vn-shared-");
    std::string path = (tmp.root / "dump").string();
    vn_connection *nc = accept_one();
    ASSERT_NE(nc, nullptr);
    mgr.hexdump_file = path.c_str();
    std::string p = pattern(3000, 'a');
    vn_shared_buf *b = shared_of(p);
    vn_send(nc, "ab", 2);
    vn_send_shared(nc, b, 0, p.size());
    vn_send(nc, "cd", 2);
    vn_shared_buf_unref(b);
    EXPECT_TRUE(read_n(&mgr, fds[0], p.size() + 4) == "ab" + p + "cd");
    // The path is a local string, and TearDown closes connections after it is gone.
    mgr.hexdump_file = nullptr;
    // Every "->" record says how many bytes it holds.
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[512];
    long sent = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        // The payload is letters only, so its text in the dump cannot contain this mark. The byte
        // count is the last field on the line, after the final space.
        const char *mark = strstr(line, " -> ");
        if (mark != nullptr)
            sent += atol(strrchr(line, ' ') + 1);
    }
    fclose(f);
    EXPECT_EQ(sent, static_cast<long>(p.size() + 4));
}

// A table that sends through its own operation, as an interface of an application would.
int g_piece_sends = 0;
// Counts the call, then lets the socket interface do the real send.
int counting_tcp_send(vn_connection *nc, const void *buf, size_t len)
{
    g_piece_sends++;
    return vn_socket_iface_vtable.tcp_send(nc, buf, len);
}

TEST_P(Shared, InterfacesWithoutVectoredWritesSendPieceByPiece)
{
    if (!is_select())
        GTEST_SKIP() << "one custom table is enough";
    // The fixture's manager goes first, because open_manager initialises the same object again.
    vn_mgr_free(&mgr);
    vn_iface_vtable own = vn_socket_iface_vtable;
    own.tcp_send = counting_tcp_send;
    open_manager(vn_mgr_init_opts{}, &own);
    vn_connection *nc = accept_one();
    ASSERT_NE(nc, nullptr);
    std::string p = pattern(10000, 'a');
    vn_shared_buf *b = shared_of(p);
    g_piece_sends = 0;
    vn_send(nc, "[", 1);
    vn_send_shared(nc, b, 0, p.size());
    vn_send(nc, "]", 1);
    vn_shared_buf_unref(b);
    EXPECT_TRUE(read_n(&mgr, fds[0], p.size() + 2) == "[" + p + "]");
    // "[", the block and "]" make three segments; partial writes may add more calls, hence a lower
    // bound.
    EXPECT_GE(g_piece_sends, 3) << "one send operation per segment";
    // Freed here because own is a local table and would not outlive the test body. A fresh manager
    // then takes its place.
    vn_mgr_free(&mgr);
    mgr = vn_mgr{};
    open_manager(vn_mgr_init_opts{}); // TearDown frees this one
}

TEST_P(Shared, TheSendBudgetDropsThePeersFurthestBehind)
{
    vn_mgr_free(&mgr);
    vn_mgr_init_opts o{};
    // The backlogs come to 2 + 1.5 + 1 MiB private plus 0.5 MiB shared, 5 MiB in all. Without the
    // first peer about 3 MiB remain, right at the limit; without the second, 1.5 MiB.
    o.send_budget = 3u << 20;
    open_manager(o);
    // Three peers that do not read, with private backlogs of 2, 1.5 and 1 MiB and one shared
    // block of 512 KiB; a reader with a little queued. Together past 3 MiB: the two furthest
    // behind go, and the rest fits.
    std::vector<vn_connection *> slow;
    for (int i = 0; i < 3; i++)
        slow.push_back(accept_one(4096));
    vn_connection *reader = accept_one();
    ASSERT_NE(reader, nullptr);
    std::string shared_bytes = pattern(512 << 10, 'a');
    vn_shared_buf *b = shared_of(shared_bytes);
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(slow[i], nullptr);
        std::string own = pattern((4u - i) << 19, 'A'); // 2 MiB, 1.5 MiB, 1 MiB
        vn_send(slow[i], own.data(), static_cast<int>(own.size()));
        vn_send_shared(slow[i], b, 0, shared_bytes.size());
    }
    vn_send(reader, "hello", 5);
    vn_shared_buf_unref(b);
    vn_mgr_poll(&mgr, 1);
    vn_mgr_poll(&mgr, 1);
    EXPECT_FALSE(is_open(slow[0]));
    EXPECT_FALSE(is_open(slow[1]));
    EXPECT_TRUE(is_open(slow[2]));
    EXPECT_TRUE(is_open(reader));
    // The reader was the fourth client accepted, hence index 3. Its few bytes arrive although
    // others were dropped.
    EXPECT_EQ(read_n(&mgr, fds[3], 5), "hello");
    // The shared block enters the sum once, however many peers still queue it.
    EXPECT_LE(slow[2]->send_mbuf.len + mgr.send_shared + mgr.send_overhead, o.send_budget);
}

VN_FOR_EACH_SOCKET_IFACE(Shared);

TEST(SharedBuf, CountsItsReferences)
{
    // A null source is allowed: the block is made without bytes to copy from.
    vn_shared_buf *b = vn_shared_buf_new(nullptr, 8);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->refs, 1u);
    EXPECT_EQ(vn_shared_buf_ref(b), b);
    EXPECT_EQ(b->refs, 2u);
    vn_shared_buf_unref(b);
    vn_shared_buf_unref(b); // freed here; the sanitizers see a use after it
    vn_shared_buf_unref(nullptr);
    // A size this large leaves no room for anything beside the bytes, so the request must fail and
    // not wrap round to a small allocation.
    EXPECT_EQ(vn_shared_buf_new(nullptr, SIZE_MAX), nullptr);
}

} // namespace
