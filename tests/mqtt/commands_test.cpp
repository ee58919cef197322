// The commands' exact bytes, what the handshake makes of the caller's flags and texts, what
// cannot be encoded (nothing is queued), and the send time and keep-alive they record.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mqtt/commands.hpp"
#include "mqtt_test_util.hpp"

using namespace mqtttest;

namespace
{

// Sends each MQTT command over a connection on the null interface and checks what stays in the
// send buffer. A table row pairs a name with a callback that issues one command and the hex it
// must queue. The loops give each row a fresh connection, so no bytes or send time carry over from
// the row before. Rows that must be refused are checked for an empty buffer, an error line and an
// untouched send time. Other tests cover buffer growth, recorded times and multi-byte lengths,
// partly by parsing the queued bytes back.
struct Case {
    const char *name;
    std::function<void(vn_connection *)> send;
    const char *want; // hex
};

// At namespace scope, so the capture-free callbacks can use these arrays. The refusal table reuses
// them with a count of 0, which shows that the count alone makes the command invalid.
const vn_mqtt_subscription kSubs[] = {{"a/b", 1}, {"c", 0}};
const char *const kUnsubs[] = {"a/b", "c"};
const uint8_t kGranted[] = {0, 1};

// Publish flags use the layout of the fixed header's low four bits: 0x0d is duplicate (8), QoS 2
// (4) and retain (1), which gives first byte 3d. At QoS 0 the identifier 7 is passed but must not
// appear in the bytes. The two bare headers at the end announce a body that is never queued.
const Case kCases[] = {
    {"handshake with client id c", [](vn_connection *c) { vn_send_mqtt_handshake(c, "c"); },
     "100d00044d5154540400003c000163"},
    {"handshake with user name and password",
     [](vn_connection *c) {
         // Flags are passed as 0, yet c0 is expected: the texts set the presence bits. Keep-alive
         // 0 selects the default of 60, sent as 003c.
         vn_send_mqtt_handshake_opt(c, "c", handshake_opts(0, 0, 0, 0, "u", "pw"));
     },
     "101400044d51545404c0003c00016300017500027077"},
    {"clean session, keep-alive 5, a will at QoS 1 retained",
     [](vn_connection *c) {
         // 0x2a holds retain (0x20), will QoS 1 (0x08) and clean session (0x02); the will topic
         // adds 0x04, giving 2e. The empty will message is still sent, as length 0000.
         vn_send_mqtt_handshake_opt(c, "id", handshake_opts(0x2a, 5, "w/t", ""));
     },
     "101500044d515454042e0005000269640003772f740000"},
    {"no client id: the clean-session flag is added",
     [](vn_connection *c) { vn_send_mqtt_handshake(c, nullptr); }, "100c00044d5154540402003c0000"},
    {"presence bits without texts, will QoS without a will, reserved bit: dropped",
     [](vn_connection *c) { vn_send_mqtt_handshake_opt(c, "c", handshake_opts(0xff & ~0x02)); },
     "100d00044d5154540400003c000163"},
    {"will QoS 3 is sent as 2",
     [](vn_connection *c) {
         // Both QoS bits (0x18) become 0x10, and the will bit 0x04 makes the flags byte 14.
         vn_send_mqtt_handshake_opt(c, "c", handshake_opts(0x18, 0, "t", "m"));
     },
     "101300044d5154540414003c00016300017400016d"},
    {"a password without a user name gets an empty user name",
     [](vn_connection *c) {
         // The user name bit is set along with the password bit (c0), and 0000 stands before the
         // password as the empty name.
         vn_send_mqtt_handshake_opt(c, "c", handshake_opts(0, 0, 0, 0, 0, "pw"));
     },
     "101300044d51545404c0003c000163000000027077"},
    {"publish QoS 0 has no identifier",
     [](vn_connection *c) { vn_mqtt_publish(c, "a/b", 7, 0, "xyz", 3); }, "30080003612f6278797a"},
    {"publish QoS 1", [](vn_connection *c) { vn_mqtt_publish(c, "a/b", 7, 2, "xyz", 3); },
     "320a0003612f62000778797a"},
    {"publish QoS 2, retained, duplicate, empty",
     [](vn_connection *c) { vn_mqtt_publish(c, "t", 258, 0x0d, nullptr, 0); }, "3d050001740102"},
    {"subscribe", [](vn_connection *c) { vn_mqtt_subscribe(c, kSubs, 2, 5); },
     "820c00050003612f620100016300"},
    {"unsubscribe", [](vn_connection *c) { vn_mqtt_unsubscribe(c, kUnsubs, 2, 9); },
     "a20a00090003612f62000163"},
    {"connack", [](vn_connection *c) { vn_mqtt_connack(c, 5); }, "20020005"},
    {"suback", [](vn_connection *c) { vn_mqtt_suback(c, kGranted, 2, 5); }, "900400050001"},
    {"puback", [](vn_connection *c) { vn_mqtt_puback(c, 0x1234); }, "40021234"},
    {"pubrec", [](vn_connection *c) { vn_mqtt_pubrec(c, 1); }, "50020001"},
    {"pubrel", [](vn_connection *c) { vn_mqtt_pubrel(c, 7); }, "62020007"},
    {"pubcomp", [](vn_connection *c) { vn_mqtt_pubcomp(c, 0xffff); }, "7002ffff"},
    {"unsuback", [](vn_connection *c) { vn_mqtt_unsuback(c, 9); }, "b0020009"},
    {"short command", [](vn_connection *c) { vn_send_mqtt_short_command(c, 6, 1); }, "62020001"},
    {"ping", [](vn_connection *c) { vn_mqtt_ping(c); }, "c000"},
    {"pong", [](vn_connection *c) { vn_mqtt_pong(c); }, "d000"},
    {"disconnect", [](vn_connection *c) { vn_mqtt_disconnect(c); }, "e000"},
    {"header with a two-byte length", [](vn_connection *c) { vn_send_mqtt_header(c, 3, 1, 128); },
     "318001"},
    {"header with the longest length",
     [](vn_connection *c) { vn_send_mqtt_header(c, 3, 0, 268435455); }, "30ffffff7f"},
};

TEST(MqttCommands, ExactBytesOfEveryCommand)
{
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        MqttConn t;
        k.send(t.c);
        std::string sent = t.take_sent();
        EXPECT_EQ(hex(sent), k.want);
        // What the commands queue, our parser reads back as one packet.
        if (sent.size() >= 2 && (static_cast<unsigned char>(sent[1]) & 0x80) == 0) {
            // Only one-byte lengths get here. The two bare headers have longer ones and no body,
            // so they would parse as incomplete.
            vn_mqtt_message m;
            EXPECT_EQ(parse_mqtt_n(sent.data(), sent.size(), &m), static_cast<int>(sent.size()));
        }
    }
}

TEST(MqttCommands, QueuedPacketsGrowTheSendBufferGeometrically)
{
    // A peer that does not read while it is sent acknowledgements: the buffer must grow by
    // a share of its size, not by one packet each time (which copies the whole queue per
    // packet).
    MqttConn t;
    // Nothing drains the buffer in this test, so a change of capacity can only be growth.
    size_t growths = 0, last = t.c->send_mbuf.capacity;
    for (int i = 0; i < 100000; i++) {
        // The identifier wraps after 65535, which does no harm as only the size of the queue
        // matters.
        vn_mqtt_puback(t.c, static_cast<uint16_t>(i));
        if (t.c->send_mbuf.capacity != last) {
            growths++; // a new block, into which the queue is copied
            last = t.c->send_mbuf.capacity;
        }
    }
    EXPECT_EQ(t.c->send_mbuf.len, 400000u);
    // Growing from 4 to 400000 bytes in 63 steps takes about a fifth more each time, so the limit
    // allows modest growth factors but not one block per packet.
    EXPECT_LT(growths, 64u);
}

TEST(MqttCommands, WhatCannotBeEncodedQueuesNothing)
{
    // MQTT texts carry a 16-bit length, so 65535 is the longest that fits and this is one byte
    // over. The arrays below borrow its characters, so it must outlive them.
    std::string long_text(65536, 'x');
    std::string ok_text(65535, 'x');
    vn_mqtt_subscription long_sub[] = {{long_text.c_str(), 0}};
    vn_mqtt_subscription qos3_sub[] = {{"a", 3}};
    const char *long_unsub[] = {long_text.c_str()};
    // The oversized message is one byte too long: 3 bytes of topic plus 268435453 of payload make
    // 268435456. Its pointer leads to a single character, so the length must be refused before any
    // payload is read. Publish flags 6 set both QoS bits, which is QoS 3.
    const Case refused[] = {
        {"topic over 65535 bytes",
         [&](vn_connection *c) { vn_mqtt_publish(c, long_text.c_str(), 0, 0, "x", 1); }, ""},
        {"QoS 3", [](vn_connection *c) { vn_mqtt_publish(c, "t", 1, 6, "x", 1); }, ""},
        {"message past the longest remaining length",
         [](vn_connection *c) { vn_mqtt_publish(c, "t", 0, 0, "x", 268435455 - 2); }, ""},
        {"client id over 65535 bytes",
         [&](vn_connection *c) { vn_send_mqtt_handshake(c, long_text.c_str()); }, ""},
        {"password over 65535 bytes",
         [&](vn_connection *c) {
             vn_send_mqtt_handshake_opt(c, "c", handshake_opts(0, 0, 0, 0, "u", long_text.c_str()));
         },
         ""},
        {"subscribe to nothing", [](vn_connection *c) { vn_mqtt_subscribe(c, kSubs, 0, 1); }, ""},
        {"subscribe with a long filter",
         [&](vn_connection *c) { vn_mqtt_subscribe(c, long_sub, 1, 1); }, ""},
        {"subscribe at QoS 3", [&](vn_connection *c) { vn_mqtt_subscribe(c, qos3_sub, 1, 1); }, ""},
        {"unsubscribe nothing", [](vn_connection *c) { vn_mqtt_unsubscribe(c, kUnsubs, 0, 1); },
         ""},
        {"unsubscribe a long filter",
         [&](vn_connection *c) { vn_mqtt_unsubscribe(c, long_unsub, 1, 1); }, ""},
        {"suback with no codes", [](vn_connection *c) { vn_mqtt_suback(c, kGranted, 0, 1); }, ""},
        {"header past four length bytes",
         [](vn_connection *c) { vn_send_mqtt_header(c, 3, 0, 268435456); }, ""},
    };
    for (const Case &k : refused) {
        SCOPED_TRACE(k.name);
        MqttConn t;
        LogCapture log(KT_LOG_ERROR);
        k.send(t.c);
        EXPECT_EQ(t.c->send_mbuf.len, 0u);
        EXPECT_NE(log.text().find("not sent"), std::string::npos) << log.text();
        // A refused command must not count as traffic, so the send time keeps its initial 0. The
        // connection stays open too.
        EXPECT_EQ(t.pd()->last_sent_time, 0.0);
        EXPECT_FALSE(t.closing());
    }

    // The longest texts that fit are sent whole, with their full length.
    MqttConn t;
    vn_mqtt_publish(t.c, ok_text.c_str(), 0, 0, "m", 1);
    std::string sent = t.take_sent();
    vn_mqtt_message m;
    ASSERT_EQ(parse_mqtt_n(sent.data(), sent.size(), &m), static_cast<int>(sent.size()));
    EXPECT_EQ(m.topic.len, 65535u);
    EXPECT_EQ(text_of(m.payload), "m");
}

TEST(MqttCommands, HeadersStampTheSendTimeAndConnectSetsTheKeepAlive)
{
    MqttConn t;
    ASSERT_NE(t.pd(), nullptr);
    EXPECT_EQ(t.pd()->last_sent_time, 0.0);
    EXPECT_EQ(t.pd()->keep_alive, 0);
    double before = vn_time();
    vn_send_mqtt_handshake(t.c, "c");
    EXPECT_GE(t.pd()->last_sent_time, before);
    EXPECT_LE(t.pd()->last_sent_time, vn_time());
    EXPECT_EQ(t.pd()->keep_alive, 60);
    vn_send_mqtt_handshake_opt(t.c, "c", handshake_opts(0, 7));
    EXPECT_EQ(t.pd()->keep_alive, 7);

    // The handshakes already left a time past `before`, so without this reset the next check would
    // pass even if the acknowledgement recorded nothing.
    t.pd()->last_sent_time = 1.0;
    vn_mqtt_puback(t.c, 1);
    EXPECT_GE(t.pd()->last_sent_time, before);

    // Without MQTT protocol data the packet is still queued.
    t.c->proto_data_destructor(t.c->proto_data);
    // Cleared after the destructor call so that nothing later, teardown included, reaches the
    // released data.
    t.c->proto_data = nullptr;
    // Discards the two handshakes and the acknowledgement, leaving the ping's bytes alone in the
    // buffer.
    t.take_sent();
    vn_mqtt_ping(t.c);
    EXPECT_EQ(hex(t.take_sent()), "c000");
}

TEST(MqttCommands, LargeMessageTakesThreeLengthBytesAndArrivesWhole)
{
    MqttConn t;
    std::string data(300000, 'd');
    // A distinct last byte shows that the end of the payload arrived, which the length alone would
    // not.
    data[299999] = 'z';
    vn_mqtt_publish(t.c, "big", 3, 2, data.data(), data.size());
    std::string sent = t.take_sent();
    // 300000 + 2 + 3 + 2 = 300007 = 0x493e7: e7 a7 12.
    EXPECT_EQ(hex(sent.substr(0, 4)), "32e7a712");
    vn_mqtt_message m;
    // One type byte, three length bytes and the 300007 counted above.
    ASSERT_EQ(parse_mqtt_n(sent.data(), sent.size(), &m), 300011);
    EXPECT_EQ(m.payload.len, data.size());
    EXPECT_EQ(m.payload.p[299999], 'z');
    EXPECT_EQ(m.packet_id, 3);
}

} // namespace
