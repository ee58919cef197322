// The protocol handler: packets split at every byte and several in one read give the same
// events, broken packets and the receive limit close the connection, the keep-alive ping and
// the wait for its answer, safe CONNECT log lines, and both sides on loopback sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/net.hpp"
#include "mqtt/client.hpp"
#include "mqtt/topic.hpp"
#include "mqtt_test_util.hpp"

using namespace mqtttest;

namespace
{

// A PUBLISH at QoS 1, its PUBACK, a SUBACK, a PINGRESP and a 200-byte PUBLISH (two length
// bytes), as a broker sends them.
const std::string kStream = unhex("320a0003612f62000778797a"
                                  "40020007"
                                  "9004000500 80"
                                  "d000") +
                            unhex("30c901"
                                  "0001"
                                  "74") +
                            std::string(198, 'p');

// One entry per packet of the stream, with the event number being 200 plus the packet type. The
// len value covers the whole packet, header included: for the last one c9 01 means 73 + 128 = 201
// remaining bytes, and 3 header bytes make 204.
const std::vector<std::string> kEvents = {
    "ev=203 type=3 qos=1 len=12 id=7 topic=[a/b] payload=[xyz]",
    "ev=204 type=4 qos=0 len=4 id=7",
    "ev=209 type=9 qos=0 len=6 id=5 payload=[0080]",
    "ev=213 type=13 qos=0 len=2",
    "ev=203 type=3 qos=0 len=204 topic=[t] payload=[" + std::string(198, 'p') + "]",
};

TEST(MqttHandler, SameEventsWhateverTheReadsAre)
{
    {
        SCOPED_TRACE("one read");
        MqttConn t;
        t.feed(kStream);
        EXPECT_EQ(t.rec.events, kEvents);
        // An empty receive buffer shows that the handler removed each packet it delivered, leaving
        // nothing to be parsed twice.
        EXPECT_EQ(t.c->recv_mbuf.len, 0u);
    }
    // The stream has 228 bytes, so 227 cuts are tried. Cut 12 falls exactly between two packets,
    // while cut 26 separates the two length bytes of the last one, where the packet's size is
    // still unknown.
    for (size_t cut = 1; cut < kStream.size(); cut++) {
        SCOPED_TRACE(cut);
        MqttConn t;
        t.feed(kStream.substr(0, cut));
        t.feed(kStream.substr(cut));
        // ASSERT ends the test at the first bad cut, so one defect does not print a failure for
        // each later position.
        ASSERT_EQ(t.rec.events, kEvents);
        ASSERT_FALSE(t.closing());
    }
    {
        SCOPED_TRACE("one byte per read");
        MqttConn t;
        for (char b : kStream)
            t.feed(std::string(1, b));
        EXPECT_EQ(t.rec.events, kEvents);
        EXPECT_EQ(t.c->recv_mbuf.len, 0u);
    }
}

TEST(MqttHandler, PublishInTwoReadsIsOneEventAfterTheSecond)
{
    MqttConn t;
    t.rec.all = true;
    t.feed(unhex("320a0003612f"));
    t.feed(unhex("62000778797a"));
    // Both reads are reported before the packet, so the application sees VN_EV_RECV ahead of the
    // MQTT event that the read completes.
    EXPECT_EQ(t.rec.events, (std::vector<std::string>{"recv 6", "recv 6", kEvents[0]}));
}

TEST(MqttHandler, BrokenPacketClosesAndNothingAfterItIsDelivered)
{
    // A CONNACK needs two bytes after its header. The first CONNECT sets the password bit (40) but
    // ends after the client id, and the second has one byte left over. In the last case the fourth
    // length byte still has its continuation bit set, although four is the most allowed.
    struct Case {
        const char *name;
        std::string in;
    } cases[] = {
        {"CONNACK of one byte", unhex("200100")},
        {"password announced, missing", unhex("10f85e96b5e24a7e5ad1abad07f7c5")},
        {"trailing garbage in CONNECT", unhex("100e00044d5154540400003c000163ff")},
        {"four length bytes that go on", unhex("30ffffffff7f")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MqttConn t;
        LogCapture log(KT_LOG_ERROR);
        // A valid PUBACK stands on each side of the broken packet in the same read. Only id 1 may
        // come out: what precedes the error is delivered, what follows is dropped.
        t.feed(unhex("40020001") + c.in + unhex("40020002"));
        EXPECT_EQ(t.rec.events, std::vector<std::string>{"ev=204 type=4 qos=0 len=4 id=1"});
        EXPECT_TRUE(t.c->flags & VN_F_CLOSE_IMMEDIATELY);
        EXPECT_EQ(log.text(), ""); // a broken packet closes without a log line
        // Bytes that arrive after the close was requested must not start the parser again.
        t.feed(unhex("40020003"));
        EXPECT_EQ(t.rec.events.size(), 1u);
    }
}

TEST(MqttHandler, ReceiveLimit)
{
    {
        SCOPED_TRACE("default limit, announced packet too long");
        MqttConn t;
        EXPECT_EQ(t.c->recv_mbuf_limit, VN_MQTT_DEFAULT_RECV_LIMIT);
        LogCapture log(KT_LOG_ERROR);
        // ff ff 7f is 127 + 127 * 128 + 127 * 16384 = 2097151, and 4 header bytes make the 2097155
        // in the log. The connection closes on the announced size, without buffering the body
        // first.
        t.feed(unhex("30ffff7f0001")); // 2 MiB announced
        EXPECT_TRUE(t.c->flags & VN_F_CLOSE_IMMEDIATELY);
        EXPECT_NE(log.text().find("packet of 2097155 bytes exceeds the limit 1048576 bytes"),
                  std::string::npos)
            << log.text();
    }
    {
        SCOPED_TRACE("the largest packet that fits");
        MqttConn t;
        t.c->recv_mbuf_limit = 64;
        // The limit is inclusive: 0x3e is 62 remaining bytes (2 + 1 + 59), and with 2 header bytes
        // the packet is exactly 64.
        std::string p = unhex("303e0001") + "t" + std::string(59, 'x'); // 64 bytes in all
        // One byte short, the packet is incomplete but its known size still fits, so the handler
        // has to wait.
        t.feed(p.substr(0, 63));
        EXPECT_FALSE(t.closing());
        t.feed(p.substr(63));
        EXPECT_FALSE(t.closing());
        ASSERT_EQ(t.rec.events.size(), 1u);
    }
    {
        SCOPED_TRACE("buffer full before the length is known");
        MqttConn t;
        t.c->recv_mbuf_limit = 2;
        LogCapture log(KT_LOG_ERROR);
        // 80 says another length byte follows, yet the buffer already holds its limit of 2. The
        // packet could never be completed, so waiting would stall the connection.
        t.feed(unhex("3080"));
        EXPECT_TRUE(t.c->flags & VN_F_CLOSE_IMMEDIATELY);
        EXPECT_NE(log.text().find("recv buffer (2 bytes) exceeds the limit 2 bytes, and not "
                                  "drained, closing"),
                  std::string::npos)
            << log.text();
    }
}

TEST(MqttHandler, KeepAlivePing)
{
    MqttConn t;
    LogCapture log(KT_LOG_DEBUG);
    t.poll();
    EXPECT_EQ(t.c->send_mbuf.len, 0u); // nothing sent yet: no keep-alive

    vn_send_mqtt_handshake(t.c, "c");
    t.take_sent();
    t.poll();
    EXPECT_EQ(t.c->send_mbuf.len, 0u); // just sent

    // Moving the stamp back 61 seconds passes the default keep-alive of 60 without a real wait.
    t.pd()->last_sent_time = vn_time() - 61;
    t.poll();
    EXPECT_EQ(hex(t.take_sent()), "c000");
    EXPECT_NE(log.text().find("Send PINGREQ"), std::string::npos);
    t.poll();
    EXPECT_EQ(t.c->send_mbuf.len, 0u); // the ping itself counts as sent

    // Received packets do not put the ping off.
    t.pd()->last_sent_time = vn_time() - 61;
    // The PINGRESP settles the first ping but leaves last_sent_time alone, so the next poll still
    // finds the connection overdue and pings again.
    t.feed(unhex("d000"));
    t.poll();
    EXPECT_EQ(hex(t.take_sent()), "c000");
}

TEST(MqttHandler, PingWithoutAnswerCloses)
{
    MqttConn t;
    vn_send_mqtt_handshake_opt(t.c, "c", vn_mqtt_handshake_opts{0, 10, 0, 0, 0, 0});
    // 11 seconds is just past the keep-alive of 10 chosen in the handshake, so the poll sends a
    // ping and records when.
    t.pd()->last_sent_time = vn_time() - 11;
    t.poll();
    ASSERT_GT(t.pd()->ping_sent_time, 0.0);

    // Any packet from the peer answers it.
    t.feed(unhex("d000"));
    EXPECT_EQ(t.pd()->ping_sent_time, 0.0);

    // The answer cleared the wait, so a second ping is needed to test the timeout.
    t.pd()->last_sent_time = vn_time() - 11;
    t.poll();
    ASSERT_GT(t.pd()->ping_sent_time, 0.0);
    // Both times go to 9.5 seconds ago, under the limit of 10, so this poll has no reason either
    // to send another ping or to close.
    t.pd()->ping_sent_time = t.pd()->last_sent_time = vn_time() - 9.5;
    t.poll();
    EXPECT_FALSE(t.closing()); // not yet
    LogCapture log(KT_LOG_ERROR);
    // Only the ping's own time passes the limit, so the close must come from the missing answer
    // and not from the last send.
    t.pd()->ping_sent_time = vn_time() - 11;
    t.poll();
    EXPECT_TRUE(t.c->flags & VN_F_CLOSE_IMMEDIATELY);
    EXPECT_NE(log.text().find("no answer to PINGREQ within 10 seconds, closing"),
              std::string::npos);
}

TEST(MqttHandler, ConnectLogLineIsEscapedBoundedAndHasNoPassword)
{
    MqttConn t;
    LogCapture log(KT_LOG_DEBUG);
    // The start holds a newline, an escape character and a backslash, the bytes that could break
    // or disguise a log line.
    std::string id = "ab\ncd\x1b[2J\\" + std::string(70000 - 11, 'i');
    // Cut to 65535, the longest client id the encoder accepts.
    id.resize(65535);
    vn_mqtt_handshake_opts o{};
    o.user_name = "\r\nuser";
    o.password = "secret-password";
    // The CONNECT as a client would send it, received by this side.
    vn_send_mqtt_handshake_opt(t.c, id.c_str(), o);
    // The same connection plays both ends: its queued CONNECT is taken out and fed back in as
    // received data.
    std::string connect = t.take_sent();
    t.feed(connect);
    ASSERT_EQ(t.rec.events.size(), 1u);
    std::string line = log.text();
    EXPECT_EQ(line.find("secret-password"), std::string::npos);
    // Control bytes appear as \x and two hex digits, and a backslash is doubled, so escaped text
    // cannot be confused with text that really held those characters.
    EXPECT_NE(line.find("client_id [ab\\x0acd\\x1b[2J\\\\iii"), std::string::npos) << line;
    EXPECT_NE(line.find("user_name [\\x0d\\x0auser]"), std::string::npos) << line;
    EXPECT_NE(line.find("...]"), std::string::npos);
    EXPECT_LT(line.size(), 2000u);
    // One newline in all, the line's own: neither the one in the client id nor the one in the user
    // name got through.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    // 65572 is the remaining length: 10 + (2 + 65535) + (2 + 6) + (2 + 15). The c0 is the user
    // name and password bits, and 60 the default keep-alive.
    EXPECT_NE(line.find("65572 c0 60 proto [MQTT]"), std::string::npos) << line.substr(0, 80);
}

// A manager on real sockets. The null-interface managers of the tests above replace the
// registry's main interface, so the socket interface is named here.
void init_socket_mgr(vn_mgr *mgr)
{
    vn_mgr_init_opts mo{};
    mo.main_iface = &vn_socket_iface_vtable;
    vn_mgr_init_opt(mgr, nullptr, mo);
}

// Broker side on a listener, client side through vn_mqtt_connect, over loopback sockets.
struct Loop {
    // What each side saw, in order of arrival. Both handlers reach the same object through
    // user_data, so it has to outlive their connections' events.
    std::vector<std::string> broker, client;
};

// Answers each step so that the exchange ends by itself: CONNECT gets a CONNACK, SUBSCRIBE a
// SUBACK and then a message, and the PUBACK for that message closes the connection once pending
// output is sent.
void broker_handler(vn_connection *c, int ev, void *ev_data)
{
    auto *l = static_cast<Loop *>(c->user_data);
    if (ev <= 200 || ev > 214)
        return;
    auto *m = static_cast<vn_mqtt_message *>(ev_data);
    l->broker.push_back(describe(*m));
    if (ev == VN_EV_MQTT_CONNECT) {
        vn_mqtt_connack(c, 0);
    } else if (ev == VN_EV_MQTT_SUBSCRIBE) {
        std::vector<uint8_t> granted;
        vn_str topic;
        uint8_t qos;
        // The iterator returns the position to continue from, and a value of 0 or less ends the
        // loop.
        for (int pos = 0; (pos = vn_mqtt_next_subscribe_topic(m, &topic, &qos, pos)) > 0;)
            granted.push_back(vn_mqtt_vmatch_topic_expression("x/+", topic) ? qos : 0x80);
        vn_mqtt_suback(c, granted.data(), granted.size(), m->packet_id);
        vn_mqtt_publish(c, "x/y", 1, 2, "hi", 2);
    } else if (ev == VN_EV_MQTT_PUBACK) {
        c->flags |= VN_F_SEND_AND_CLOSE;
    }
}

// The client's half of the exchange: it subscribes only after the CONNACK and acknowledges the
// message, which leads the broker to close. The recorded "close" is what ends the polling loop in
// the test.
void client_handler(vn_connection *c, int ev, void *ev_data)
{
    auto *l = static_cast<Loop *>(c->user_data);
    if (ev == VN_EV_CONNECT) {
        l->client.push_back("connect " + std::to_string(*static_cast<int *>(ev_data)));
    } else if (ev == VN_EV_CLOSE) {
        l->client.push_back("close");
    } else if (ev > 200 && ev <= 214) {
        auto *m = static_cast<vn_mqtt_message *>(ev_data);
        l->client.push_back(describe(*m));
        if (ev == VN_EV_MQTT_CONNACK) {
            vn_mqtt_subscription subs[] = {{"x/+", 1}, {"y", 2}};
            vn_mqtt_subscribe(c, subs, 2, 3);
        } else if (ev == VN_EV_MQTT_PUBLISH) {
            vn_mqtt_puback(c, m->packet_id);
        }
    }
}

TEST(MqttHandler, BothSidesOnLoopback)
{
    vn_mgr mgr;
    init_socket_mgr(&mgr);
    Loop l;
    vn_bind_opts bo{};
    bo.user_data = &l;
    const char *err = "";
    bo.error_string = &err;
    // Port 0 lets the system pick a free port, which is read back from the listener below, so
    // parallel runs do not collide.
    vn_connection *lc = vn_bind_opt(&mgr, "127.0.0.1:0", broker_handler, bo);
    ASSERT_NE(lc, nullptr) << err;
    vn_set_protocol_mqtt(lc);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(lc->sa.sin_port));

    vn_connect_opts co{};
    co.user_data = &l;
    vn_mqtt_handshake_opts hs{};
    hs.flags = VN_MQTT_CONNECT_CLEAN_SESSION;
    hs.keep_alive = 30;
    vn_connection *c = vn_mqtt_connect(&mgr, addr.c_str(), client_handler, "me", hs, co);
    ASSERT_NE(c, nullptr);
    // At most 500 polls of up to 5 ms, so a stalled exchange ends in a failed comparison and not
    // in a hang.
    for (int i = 0; i < 500 && (l.client.empty() || l.client.back() != "close"); i++)
        vn_mgr_poll(&mgr, 5);
    EXPECT_EQ(l.broker,
              (std::vector<std::string>{
                  "type=1 qos=0 len=16 level=4 connect_flags=02 ka=30 proto=[MQTT] client=[me]",
                  "type=8 qos=1 len=14 id=3 payload=[0003782f2b0100017902]",
                  "type=4 qos=0 len=4 id=1",
              }));
    EXPECT_EQ(l.client, (std::vector<std::string>{
                            "connect 0",
                            "type=2 qos=0 len=4",
                            "type=9 qos=0 len=6 id=3 payload=[0180]",
                            "type=3 qos=1 len=11 id=1 topic=[x/y] payload=[hi]",
                            "close",
                        }));
    // The accepted connection had protocol data of its own; the listener keeps its own.
    EXPECT_NE(mqtt_proto_data(lc), nullptr);

    // A broker that is not there: the connect fails through events, and a new try can be made.
    l.client.clear();
    // Freeing the manager closes the listener, so the same address should now have nobody
    // accepting on it.
    std::string gone = addr;
    vn_mgr_free(&mgr);
    init_socket_mgr(&mgr);
    for (int attempt = 0; attempt < 2; attempt++) {
        c = vn_mqtt_connect(&mgr, gone.c_str(), client_handler, "me", hs, co);
        ASSERT_NE(c, nullptr);
        // A failed attempt adds two entries, the connect result and the close, so waiting for two
        // more finishes each attempt before the next.
        size_t want = l.client.size() + 2;
        for (int i = 0; i < 500 && l.client.size() < want; i++)
            vn_mgr_poll(&mgr, 5);
    }
    ASSERT_EQ(l.client.size(), 4u);
    EXPECT_NE(l.client[0], "connect 0");
    EXPECT_EQ(l.client[1], "close");
    // The second attempt must fail with the same error as the first, showing that the manager
    // stays usable after a failed connect.
    EXPECT_EQ(l.client[2], l.client[0]);
    EXPECT_EQ(l.client[3], "close");
    vn_mgr_free(&mgr);
}

} // namespace
