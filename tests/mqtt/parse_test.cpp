// Packet parsing: every packet type with its fields, every proper prefix of each packet as
// "incomplete", the remaining-length boundaries, and broken packets as "malformed" without a
// slice past the packet.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "mqtt/internal.hpp"
#include "mqtt_test_util.hpp"

using namespace mqtttest;

namespace
{

// Parses bytes from an exact-size heap block, so that a read past the end is caught, and
// describes the result while the block lives.
int parse(const std::string &bytes, std::string *desc = nullptr)
{
    vn_mqtt_message msg;
    vn_mqtt_message *m = &msg;
    std::unique_ptr<char[]> block(new char[bytes.size() + 1]);
    memcpy(block.get(), bytes.data(), bytes.size());
    // Empty input is passed as a null pointer with length 0, so that combination is tested as
    // well.
    int r = parse_mqtt_n(bytes.empty() ? nullptr : block.get(), bytes.size(), m);
    // Every slice lies inside the packet.
    for (const vn_str *s : {&m->topic, &m->payload, &m->protocol_name, &m->client_id,
                            &m->will_topic, &m->will_message, &m->user_name, &m->password}) {
        // A null pointer marks a field the packet does not have. An empty but present field has a
        // pointer and is checked too.
        if (s->p != nullptr) {
            EXPECT_GE(s->p, block.get());
            // The limit is the end of the parsed packet, not of the buffer, so a slice reaching
            // into a following packet fails. After an incomplete or malformed result the limit is
            // the start of the block, where no slice with content can fit.
            EXPECT_LE(s->p + s->len, block.get() + (r > 0 ? r : 0));
        }
    }
    if (desc != nullptr)
        *desc = describe(msg);
    return r;
}

// The spaces in the hex only separate fields for the reader, since unhex drops them. The wanted
// text is in the format of describe.
struct Valid {
    const char *name;
    const char *hex;
    const char *want;
};

// The len value counts the whole packet, fixed header included: 1d is 29, plus 2 gives 31. The qos
// value is read from the header bits for every type, so PUBREL with its 62 shows qos=1. Flags
// appear only when they hold more than the QoS: 35 has flags 5 where QoS 2 alone would be 4. The
// last row shows that both QoS bits are accepted on a reserved type, while a PUBLISH with them is
// malformed.
const Valid kValid[] = {
    {"CONNECT with will, user name and password",
     "10 1d 0004 4d515454 04 ee 003c 0001 63 0003 772f74 0002 6279 0001 75 0002 7077",
     "type=1 qos=0 len=31 level=4 connect_flags=ee ka=60 proto=[MQTT] client=[c] will_topic=[w/t] "
     "will_msg=[by] user=[u] pass=[pw]"},
    {"CONNECT, the shortest", "10 0c 0004 4d515454 04 02 0000 0000",
     "type=1 qos=0 len=14 level=4 connect_flags=02 proto=[MQTT] client=[]"},
    {"CONNACK refused", "20 02 00 05", "type=2 qos=0 len=4 rc=5"},
    {"PUBLISH QoS 0", "30 08 0003 612f62 78797a", "type=3 qos=0 len=10 topic=[a/b] payload=[xyz]"},
    {"PUBLISH QoS 1", "32 0a 0003 612f62 0007 78797a",
     "type=3 qos=1 len=12 id=7 topic=[a/b] payload=[xyz]"},
    {"PUBLISH QoS 2, retained, empty message", "35 05 0001 74 0102",
     "type=3 qos=2 len=7 flags=5 id=258 topic=[t] payload=[]"},
    {"PUBACK", "40 02 1234", "type=4 qos=0 len=4 id=4660"},
    {"PUBREC", "50 02 0001", "type=5 qos=0 len=4 id=1"},
    {"PUBREL", "62 02 0007", "type=6 qos=1 len=4 id=7"},
    {"PUBCOMP", "70 02 ffff", "type=7 qos=0 len=4 id=65535"},
    {"SUBSCRIBE", "82 0c 0005 0003 612f62 01 0001 63 00",
     "type=8 qos=1 len=14 id=5 payload=[0003612f6201000163"
     "00]"},
    {"SUBACK with a refused filter", "90 04 0005 00 80", "type=9 qos=0 len=6 id=5 payload=[0080]"},
    {"UNSUBSCRIBE", "a2 05 0009 0001 63", "type=10 qos=1 len=7 id=9 payload=[000163]"},
    {"UNSUBACK", "b0 02 0009", "type=11 qos=0 len=4 id=9"},
    {"PINGREQ", "c0 00", "type=12 qos=0 len=2"},
    {"PINGRESP", "d0 00", "type=13 qos=0 len=2"},
    {"DISCONNECT", "e0 00", "type=14 qos=0 len=2"},
    {"reserved type 0", "00 00", "type=0 qos=0 len=2"},
    {"reserved type 15 with a body", "f6 01 aa", "type=15 qos=3 len=3"},
};

TEST(MqttParse, EveryTypeWithItsFieldsAndEveryPrefixIncomplete)
{
    for (const Valid &c : kValid) {
        SCOPED_TRACE(c.name);
        std::string bytes = unhex(c.hex);
        std::string d;
        ASSERT_EQ(parse(bytes, &d), static_cast<int>(bytes.size()));
        EXPECT_EQ(d, c.want);
        // Trailing bytes belong to the next packet.
        ASSERT_EQ(parse(bytes + unhex("c000"), &d), static_cast<int>(bytes.size()));
        EXPECT_EQ(d, c.want);
        // Starts at 0, so an empty buffer must also be reported as incomplete rather than as an
        // error.
        for (size_t n = 0; n < bytes.size(); n++) {
            SCOPED_TRACE(n);
            ASSERT_EQ(parse(bytes.substr(0, n), &d), VN_MQTT_INCOMPLETE);
            // Even when the cut comes after the type byte, the type must not show: a caller gets
            // either a whole packet or an empty message.
            EXPECT_EQ(d, "type=0 qos=0 len=0"); // nothing is left over
        }
    }
}

TEST(MqttParse, RemainingLengthBoundaries)
{
    // Each length byte carries seven bits, lowest first, and its top bit says that another
    // follows: ff7f is 127 + 127 * 128 = 16383. The rows are the smallest and largest values for
    // one to four bytes.
    struct Case {
        const char *length_bytes;
        size_t remaining;
    } cases[] = {
        {"00", 0},         {"7f", 127},         {"8001", 128},         {"ff7f", 16383},
        {"808001", 16384}, {"ffff7f", 2097151}, {"80808001", 2097152}, {"ffffff7f", 268435455},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length_bytes);
        std::string head = unhex(std::string("30") + c.length_bytes);
        unsigned char first = 0;
        size_t remaining = 0, header_len = 0;
        // The header is decoded on its own, so even the largest length can be checked without
        // building a body of that size.
        ASSERT_EQ(mqtt_fixed_header(head.data(), head.size(), &first, &remaining, &header_len), 1);
        EXPECT_EQ(first, 0x30);
        EXPECT_EQ(remaining, c.remaining);
        EXPECT_EQ(header_len, head.size());
        // The packet body has not arrived (except for the empty one).
        EXPECT_EQ(parse(head), c.remaining == 0 ? VN_MQTT_MALFORMED : VN_MQTT_INCOMPLETE);
    }
    // A 127-byte PUBLISH takes one length byte, a 128-byte one two.
    std::string topic(125, 't');
    // 007d is 125, and with its two length bytes the topic fills 127. Adding the type byte and one
    // length byte gives 129 in total.
    std::string p127 = unhex("307f007d") + topic;
    // One more topic byte makes the remaining length 128, written 8001, so the total grows by two,
    // to 131.
    std::string p128 = unhex("308001007e") + topic + "t";
    EXPECT_EQ(parse(p127), 129);
    std::string d;
    EXPECT_EQ(parse(p128, &d), 131);
    EXPECT_EQ(d, "type=3 qos=0 len=131 topic=[" + topic + "t] payload=[]");

    // Four length bytes that all go on: no valid length, whatever follows.
    EXPECT_EQ(parse(unhex("30ffffffff7f")), VN_MQTT_MALFORMED);
    // The fourth length byte still has its top bit set, which settles the matter without waiting
    // for a fifth.
    EXPECT_EQ(parse(unhex("30ffffffff")), VN_MQTT_MALFORMED);
    // Three that go on, and the buffer ends: more may come.
    EXPECT_EQ(parse(unhex("30ffffff")), VN_MQTT_INCOMPLETE);
}

TEST(MqttParse, BrokenPacketsAreMalformed)
{
    // Every packet here is as long as its header says, so the fault lies in the contents.
    // Reporting it as incomplete would leave the caller waiting for bytes that cannot repair it.
    // In "20 01 00", for instance, the one announced byte is there, but a CONNACK needs two.
    struct Case {
        const char *name;
        const char *hex;
    } cases[] = {
        {"protocol name longer than the packet", "10 05 ffff 000000"},
        {"protocol name length cut", "10 01 00"},
        {"CONNECT without level, flags and keep-alive", "10 06 0004 4d515454"},
        {"CONNECT without a client id", "10 0a 0004 4d515454 04 00 003c"},
        {"client id past the packet", "10 0d 0004 4d515454 04 00 003c 0005 63"},
        {"client id length cut", "10 0b 0004 4d515454 04 00 003c 00"},
        {"password announced but missing", "10 0d 0004 4d515454 04 40 003c 0001 63"},
        {"user name announced but missing", "10 0d 0004 4d515454 04 80 003c 0001 63"},
        {"will message missing", "10 10 0004 4d515454 04 04 003c 0001 63 0001 74"},
        {"one byte of trailing garbage", "10 0e 0004 4d515454 04 00 003c 0001 63 ff"},
        {"CONNACK of one byte", "20 01 00"},
        {"PUBLISH without a topic length", "30 00"},
        {"PUBLISH with half a topic length", "30 01 00"},
        {"PUBLISH topic past the packet", "30 03 0005 61"},
        {"PUBLISH QoS 1 without an identifier", "32 03 0001 61"},
        {"PUBLISH QoS 1 with half an identifier", "32 04 0001 61 00"},
        {"PUBLISH with both QoS bits", "36 05 0001 61 0001"},
        {"PUBACK of one byte", "40 01 00"},
        {"PUBREL without identifier", "62 00"},
        {"SUBSCRIBE without identifier", "82 01 00"},
        {"SUBACK without identifier", "90 00"},
        {"UNSUBSCRIBE without identifier", "a2 01 00"},
        {"UNSUBACK without identifier", "b0 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string d;
        EXPECT_EQ(parse(unhex(c.hex), &d), VN_MQTT_MALFORMED);
        // Fields read before the fault was found must be cleared as well, the packet type among
        // them.
        EXPECT_EQ(d, "type=0 qos=0 len=0");
    }
}

TEST(MqttParse, ScantoStaysInsideItsEnd)
{
    std::string b = unhex("0003616263");
    vn_str s{nullptr, 0};
    // On success the result points just past the text, where the next field would start: 2 length
    // bytes and 3 characters lead to offset 5.
    EXPECT_EQ(scanto(b.data(), b.data() + 5, &s), b.data() + 5);
    EXPECT_EQ(text_of(s), "abc");
    vn_str untouched{nullptr, 0};
    // The end is one byte short of the announced three characters; the next call has only half of
    // the length field. Both must return null and leave the output as it was.
    EXPECT_EQ(scanto(b.data(), b.data() + 4, &untouched), nullptr);
    EXPECT_EQ(scanto(b.data(), b.data() + 1, &untouched), nullptr);
    EXPECT_EQ(untouched.p, nullptr);
    EXPECT_EQ(getu16("\x12\x34"), 0x1234);
    // Bytes above 0x7f are negative where char is signed, so this fails if they are combined
    // without going through unsigned.
    EXPECT_EQ(getu16("\xff\xfe"), 0xfffe);
}

} // namespace
