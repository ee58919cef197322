// The DNS protocol handler on real loopback sockets: messages delivered over UDP and over TCP
// framed by their length (split and pipelined), format-error replies to malformed queries
// only, and the bytes of the queries vn_send_dns_query queues.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/net.hpp"
#include "dns/encode.hpp"
#include "dns/handler.hpp"
#include "dns/message.hpp"
#include "dns_test_util.hpp"

using namespace dnstest;

namespace
{

// What the application saw: every message's first question name and the raw events.
struct Seen {
    std::vector<std::string> names;
    int recv_events = 0;
};
Seen g_seen;

// Answers each message with its id, its questions and no answers (flags 0x8400).
void server_handler(vn_connection *nc, int ev, void *ev_data)
{
    if (ev == VN_EV_RECV)
        g_seen.recv_events++;
    if (ev != VN_DNS_MESSAGE)
        return;
    auto *msg = static_cast<vn_dns_message *>(ev_data);
    char name[256] = "";
    if (msg->question_count > 0)
        vn_dns_uncompress_name(msg, &msg->questions[0].name, name, sizeof(name));
    g_seen.names.push_back(name);
    vn_dns_message reply{};
    reply.id = msg->id;
    reply.flags = 0x8400;
    reply.question_count = msg->question_count;
    mbuf out;
    mbuf_init(&out, 0);
    vn_dns_copy_questions(&out, msg);
    vn_dns_insert_header(&out, 0, &reply);
    vn_send_dns_message(nc, out.buf, out.len);
    mbuf_free(&out);
}

class DnsHandler : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_seen = Seen{};
        vn_mgr_init(&mgr, nullptr);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }
    vn_connection *listen(const char *address)
    {
        vn_connection *nc = vn_bind(&mgr, address, server_handler);
        if (nc != nullptr)
            vn_set_protocol_dns(nc);
        return nc;
    }
    // Polls until a datagram arrives on fd; "" when none did within `polls` polls. A reply
    // that comes later than a short wait would still show up in the next check.
    std::string udp_reply(int fd, int polls = 200)
    {
        for (int i = 0; i < polls; i++) {
            vn_mgr_poll(&mgr, 5);
            char buf[2048];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n >= 0)
                return std::string(buf, static_cast<size_t>(n));
        }
        return "";
    }
    vn_mgr mgr;
};

const std::string kQuery = header(0x4242, 0x0100, 1, 0) + question(wname("www.example.com"), 1);

TEST_F(DnsHandler, UdpQueriesAndFormatErrors)
{
    vn_connection *srv = listen("udp://127.0.0.1:0");
    ASSERT_NE(srv, nullptr);
    int fd = udp_client();

    ASSERT_EQ(send_to(fd, port_of(srv), kQuery), static_cast<ssize_t>(kQuery.size()));
    std::string r = udp_reply(fd);
    EXPECT_EQ(hex(r), hex(header(0x4242, 0x8400, 1, 0) + question_of(kQuery)));

    struct Case {
        const char *name;
        std::string in;
        std::string reply; // "" for none
    } cases[] = {
        // Header only, with the id, opcode and recursion-desired bit of the query.
        {"question announced, missing", header(0x0102, 0x0100, 1, 0), header(0x0102, 0x8181, 0, 0)},
        {"opcode kept", header(0x0a0b, 0x1000, 0, 1), header(0x0a0b, 0x9081, 0, 0)},
        {"cut into its question", kQuery.substr(0, 20), header(0x4242, 0x8181, 0, 0)},
        {"too short for a header", "hello", ""},
        {"a malformed reply", header(0x0102, 0x8180, 0, 1), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(send_to(fd, port_of(srv), c.in), static_cast<ssize_t>(c.in.size()));
        EXPECT_EQ(hex(udp_reply(fd, c.reply.empty() ? 20 : 200)), hex(c.reply));
    }
    // The application saw the good query only, but every receive event.
    EXPECT_EQ(g_seen.names, std::vector<std::string>{"www.example.com"});
    EXPECT_EQ(g_seen.recv_events, 6);

    // Still answering after all that.
    ASSERT_EQ(send_to(fd, port_of(srv), kQuery), static_cast<ssize_t>(kQuery.size()));
    EXPECT_FALSE(udp_reply(fd).empty());
    close(fd);
}

TEST_F(DnsHandler, TcpMessagesFramedByLength)
{
    vn_connection *srv = listen("tcp://127.0.0.1:0");
    ASSERT_NE(srv, nullptr);
    int fd = tcp_client(port_of(srv));
    ASSERT_GE(fd, 0);
    auto framed = [](const std::string &m) { return u16(static_cast<unsigned>(m.size())) + m; };
    const std::string second = header(7, 0x0100, 1, 0) + question(wname("two.example"), 1);
    const std::string bad = header(9, 0x0100, 1, 0);
    const std::string answer1 = framed(header(0x4242, 0x8400, 1, 0) + question_of(kQuery));
    const std::string answer2 = framed(header(7, 0x8400, 1, 0) + question_of(second));
    const std::string error = framed(header(9, 0x8181, 0, 0));

    // One message in three pieces: nothing until it is whole.
    std::string one = framed(kQuery);
    ASSERT_EQ(send(fd, one.data(), 1, 0), 1);
    auto nothing_yet = [&] {
        std::string got;
        for (int i = 0; i < 20 && got.empty(); i++) {
            vn_mgr_poll(&mgr, 5);
            drain(fd, &got);
        }
        return got.empty();
    };
    EXPECT_TRUE(nothing_yet());
    ASSERT_EQ(send(fd, one.data() + 1, 9, 0), 9);
    EXPECT_TRUE(nothing_yet());
    ASSERT_EQ(send(fd, one.data() + 10, one.size() - 10, 0), (ssize_t)(one.size() - 10));
    EXPECT_EQ(hex(read_n(&mgr, fd, answer1.size())), hex(answer1));

    // Three messages in one write, the last one malformed, and the start of a fourth.
    std::string three = framed(second) + framed(kQuery) + framed(bad) + framed(second).substr(0, 5);
    ASSERT_EQ(send(fd, three.data(), three.size(), 0), (ssize_t)three.size());
    std::string want = answer2 + answer1 + error;
    EXPECT_EQ(hex(read_n(&mgr, fd, want.size())), hex(want));
    std::string rest = framed(second).substr(5);
    ASSERT_EQ(send(fd, rest.data(), rest.size(), 0), (ssize_t)rest.size());
    EXPECT_EQ(hex(read_n(&mgr, fd, answer2.size())), hex(answer2));

    EXPECT_EQ(g_seen.names, (std::vector<std::string>{"www.example.com", "two.example",
                                                      "www.example.com", "two.example"}));
    close(fd);
}

// Answers each message with its question and `answers` A records whose names point at it.
int g_answers = 0;
std::string big_reply(const vn_dns_message *msg)
{
    std::string r = header(msg->id, 0x8400, 1, static_cast<unsigned>(g_answers)) +
                    question_of(std::string(msg->packet.p, msg->packet.len));
    for (int i = 0; i < g_answers; i++)
        r += answer(ptr(12), 1, 1, 60, ipv4("10.0.0.1").substr(0, 3) + static_cast<char>(i));
    return r;
}

void big_reply_handler(vn_connection *nc, int ev, void *ev_data)
{
    if (ev != VN_DNS_MESSAGE)
        return;
    std::string r = big_reply(static_cast<vn_dns_message *>(ev_data));
    vn_send_dns_message(nc, r.data(), r.size());
}

TEST_F(DnsHandler, UdpRepliesAreCutToWholeAnswersWithin512Bytes)
{
    vn_connection *udp = vn_bind(&mgr, "udp://127.0.0.1:0", big_reply_handler);
    vn_connection *tcp = vn_bind(&mgr, "tcp://127.0.0.1:0", big_reply_handler);
    ASSERT_NE(udp, nullptr);
    ASSERT_NE(tcp, nullptr);
    vn_set_protocol_dns(udp);
    vn_set_protocol_dns(tcp);
    int fd = udp_client();
    // Header and question take 33 bytes, each answer 16: 29 answers fit into 512 bytes.
    struct Case {
        int answers, kept;
        bool truncated;
    } cases[] = {{29, 29, false}, {30, 29, true}, {40, 29, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answers);
        g_answers = c.answers;
        ASSERT_EQ(send_to(fd, port_of(udp), kQuery), static_cast<ssize_t>(kQuery.size()));
        std::string r = udp_reply(fd);
        std::string whole =
            header(0x4242, 0x8400, 1, static_cast<unsigned>(c.answers)) + question_of(kQuery);
        std::string want =
            header(0x4242, c.truncated ? 0x8600 : 0x8400, 1, static_cast<unsigned>(c.kept)) +
            question_of(kQuery);
        for (int i = 0; i < c.kept; i++)
            want += answer(ptr(12), 1, 1, 60, ipv4("10.0.0.1").substr(0, 3) + static_cast<char>(i));
        EXPECT_LE(r.size(), 512u);
        EXPECT_EQ(hex(r), hex(want));
    }
    // Over TCP the whole reply.
    g_answers = 40;
    int t = tcp_client(port_of(tcp));
    ASSERT_GE(t, 0);
    std::string framed = u16(static_cast<unsigned>(kQuery.size())) + kQuery;
    ASSERT_EQ(send(t, framed.data(), framed.size(), 0), static_cast<ssize_t>(framed.size()));
    std::string got = read_n(&mgr, t, 2 + 33 + 40 * 16);
    EXPECT_EQ(got.size(), 2u + 33 + 40 * 16);
    EXPECT_EQ(got.substr(2, 4), header(0x4242, 0x8400, 1, 40).substr(0, 4));
    close(t);
    close(fd);
}

std::vector<std::string> g_received;
void collect(vn_connection *nc, int ev, void *)
{
    if (ev == VN_EV_RECV) {
        g_received.emplace_back(nc->recv_mbuf.buf, nc->recv_mbuf.len);
        mbuf_remove(&nc->recv_mbuf, nc->recv_mbuf.len);
    }
}

void ignore(vn_connection *, int, void *)
{
}

// The two bytes the last query's id took on the wire.
std::string wire_id()
{
    auto id = static_cast<uint16_t>(vn_dns_tid);
    return std::string(reinterpret_cast<const char *>(&id), 2);
}

TEST_F(DnsHandler, QueriesOnTheWire)
{
    g_received.clear();
    vn_connection *udp_srv = vn_bind(&mgr, "udp://127.0.0.1:0", collect);
    vn_connection *tcp_srv = vn_bind(&mgr, "tcp://127.0.0.1:0", collect);
    ASSERT_NE(udp_srv, nullptr);
    ASSERT_NE(tcp_srv, nullptr);
    std::string to_udp = "udp://127.0.0.1:" + std::to_string(port_of(udp_srv));
    std::string to_tcp = "tcp://127.0.0.1:" + std::to_string(port_of(tcp_srv));
    vn_connection *u = vn_connect(&mgr, to_udp.c_str(), ignore);
    vn_connection *t = vn_connect(&mgr, to_tcp.c_str(), ignore);
    ASSERT_NE(u, nullptr);
    ASSERT_NE(t, nullptr);

    std::set<int> ids;
    std::vector<std::string> want;
    for (int i = 0; i < 8; i++) {
        vn_send_dns_query(u, "www.example.com", 28);
        ids.insert(vn_dns_tid);
        std::string id = wire_id(); // the id is written as it is stored
        want.push_back(id + header(0, 0x0100, 1, 0).substr(2) +
                       question(wname("www.example.com"), 28));
        // One datagram at a time, so that each is seen on its own.
        ASSERT_TRUE(poll_until(&mgr, [&] { return g_received.size() == want.size(); }));
    }
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(hex(g_received[i]), hex(want[i]));
    EXPECT_GT(ids.size(), 1u); // not one fixed id

    // On a stream the query follows its length.
    g_received.clear();
    vn_send_dns_query(t, "a.b", 1);
    std::string q = wire_id() + header(0, 0x0100, 1, 0).substr(2) + question(wname("a.b"), 1);
    ASSERT_TRUE(poll_until(&mgr, [&] {
        std::string all;
        for (const auto &r : g_received)
            all += r;
        return all.size() >= q.size() + 2;
    }));
    std::string all;
    for (const auto &r : g_received)
        all += r;
    EXPECT_EQ(hex(all), hex(u16(static_cast<unsigned>(q.size())) + q));

    // A name that does not encode sends nothing.
    size_t queued = t->send_mbuf.len;
    vn_send_dns_query(t, "a..b", 1);
    vn_send_dns_query(t, std::string(300, 'x').c_str(), 1);
    EXPECT_EQ(t->send_mbuf.len, queued);
}

} // namespace
