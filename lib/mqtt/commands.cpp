// MQTT 3.1.1 commands: the fixed header with its remaining length, and each control packet
// queued piece by piece straight from the caller's data.
#include "mqtt/commands.hpp"

#include <cstring>

#include "core/conn.hpp"
#include "core/mgr.hpp"
#include "mqtt/internal.hpp"
#include "mqtt/parse.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"

namespace
{

// A string field's length is 16 bits.
constexpr size_t kMaxText = 0xffff;

// MQTT 3.1.1 fixes the low four header bits of PUBREL, SUBSCRIBE and UNSUBSCRIBE at 0010. A
// receiver must treat any other value as malformed and close the connection.
constexpr uint8_t kPubrelFlags = 2;
constexpr uint8_t kSubscribeFlags = 2;
constexpr uint16_t kDefaultKeepAlive = 60;

// Protocol name "MQTT" as a string field, then protocol level 4 (MQTT 3.1.1).
constexpr char kProtocol[] = {0, 4, 'M', 'Q', 'T', 'T', 4};

// Counts the 7-bit groups of remaining: 127 takes one byte, 128 takes two and 16384 takes three.
// The count must agree with the encoding loop in put_header, or finish() would reject a correct
// packet.
size_t length_bytes(size_t remaining)
{
    size_t n = 1;
    for (; remaining >= 128; remaining >>= 7)
        n++;
    return n;
}

// Only logs. The caller has to return before it creates a packet_writer, because the writer's
// constructor already queues the header.
void refuse(vn_connection *nc, const char *packet, const char *why)
{
    VN_LOG(KT_LOG_ERROR, ("%p %s not sent: %s", (void *)nc, packet, why));
}

// Queues the fixed header and stamps the send time. The remaining length must be valid.
void put_header(vn_connection *nc, uint8_t type, uint8_t flags, size_t remaining)
{
    // One type byte and at most four length bytes; a remaining length above 268,435,455 would need
    // a fifth and overrun the array.
    unsigned char h[5];
    size_t n = 0;
    h[n++] = static_cast<unsigned char>((type << 4) | (flags & 0x0f));
    // The lowest 7 bits go first, and bit 7 says that another byte follows: 321 becomes 0xC1 0x02.
    // The test comes last so that a length of 0 still yields its one byte.
    do {
        unsigned char b = remaining & 0x7f;
        remaining >>= 7;
        if (remaining > 0)
            b |= 0x80;
        h[n++] = b;
    } while (remaining > 0);
    vn_send(nc, h, static_cast<int>(n));
    if (vn_mqtt_proto_data *pd = mqtt_proto_data(nc))
        pd->last_sent_time = vn_time();
}

// One packet on its way into the send buffer: room for all of it is made at once, and a
// packet the buffer could not take whole is taken back.
class packet_writer
{
  public:
    packet_writer(vn_connection *nc, uint8_t type, uint8_t flags, size_t remaining)
        : nc_(nc), start_(nc->send_mbuf.len), total_(1 + length_bytes(remaining) + remaining)
    {
        // Room for the whole packet at once, grown as every append grows the buffer (by half
        // again what it needs): growing it by exactly one packet would copy the whole queue
        // for each small packet while the peer does not read.
        mbuf_reserve(&nc->send_mbuf, total_);
        put_header(nc, type, flags, remaining);
    }
    void bytes(const void *p, size_t n)
    {
        // 268,435,455 bytes at most: fits vn_send's int.
        vn_send(nc_, p, static_cast<int>(n));
    }
    void u8(uint8_t v)
    {
        bytes(&v, 1);
    }
    void u16(uint16_t v)
    {
        unsigned char b[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        bytes(b, 2);
    }
    void text(const char *s, size_t n)
    {
        u16(static_cast<uint16_t>(n));
        bytes(s, n);
    }
    // True when the whole packet is queued. Otherwise what was queued of it is taken back and
    // the connection is closed, since the peer could not find the next packet's start.
    bool finish()
    {
        mbuf *m = &nc_->send_mbuf;
        if (m->len >= start_ && m->len - start_ == total_)
            return true;
        VN_LOG(KT_LOG_ERROR, ("%p cannot queue a packet of %lu bytes, closing", (void *)nc_,
                              static_cast<unsigned long>(total_)));
        if (m->len > start_)
            m->len = start_;
        nc_->flags |= VN_F_CLOSE_IMMEDIATELY;
        return false;
    }

  private:
    vn_connection *nc_;
    // An offset rather than a pointer, since growing the buffer may move it.
    size_t start_;
    size_t total_;
};

size_t text_len(const char *s)
{
    return s != nullptr ? strlen(s) : 0;
}

// The remaining length of a SUBSCRIBE or UNSUBSCRIBE: the packet identifier, then each topic
// filter as a string field and qos_bytes more (1 in a SUBSCRIBE, which sends each filter's
// QoS; 0 in an UNSUBSCRIBE, whose filters filter_at gives with QoS 0). 0, with the packet
// refused, when there is no filter, one is longer than a string field or asks for a QoS
// above 2, or they do not fit in one packet.
template <typename FilterAt>
size_t filters_remaining(vn_connection *nc, const char *packet, size_t count, size_t qos_bytes,
                         FilterAt filter_at)
{
    if (count == 0) {
        refuse(nc, packet, "no topic filters");
        return 0;
    }
    size_t remaining = 2;
    for (size_t i = 0; i < count; i++) {
        vn_mqtt_subscription f = filter_at(i);
        size_t tl = text_len(f.topic);
        if (tl > kMaxText || f.qos > 2) {
            refuse(nc, packet,
                   tl > kMaxText ? "topic filter longer than 65535 bytes" : "QoS above 2");
            return 0;
        }
        remaining += 2 + tl + qos_bytes;
        if (remaining > VN_MQTT_MAX_REMAINING) {
            refuse(nc, packet, "too many topic filters for one packet");
            return 0;
        }
    }
    return remaining;
}

// The will's QoS bits of a CONNECT flags byte, 0 to 3.
int will_qos(uint8_t flags)
{
    return (flags & VN_MQTT_CONNECT_WILL_QOS_MASK) >> 3;
}

} // namespace

// Queues the header alone, without a packet_writer: the caller must follow it with exactly len
// bytes, and nothing is taken back if that falls short.
void vn_send_mqtt_header(vn_connection *nc, uint8_t type, uint8_t flags, size_t len)
{
    if (len > VN_MQTT_MAX_REMAINING) {
        refuse(nc, "packet", "remaining length over 268435455 bytes");
        return;
    }
    put_header(nc, type, flags, len);
}

void vn_send_mqtt_handshake(vn_connection *nc, const char *client_id)
{
    vn_send_mqtt_handshake_opt(nc, client_id, vn_mqtt_handshake_opts{});
}

void vn_send_mqtt_handshake_opt(vn_connection *nc, const char *client_id,
                                vn_mqtt_handshake_opts opts)
{
    // The caller's bits that mean something on their own; the reserved bit stays clear and
    // the presence bits follow from the texts.
    uint8_t flags = opts.flags & (VN_MQTT_CONNECT_CLEAN_SESSION | VN_MQTT_CONNECT_WILL_QOS_MASK |
                                  VN_MQTT_CONNECT_WILL_RETAIN);
    size_t id_len = text_len(client_id);
    if (id_len == 0)
        flags |= VN_MQTT_CONNECT_CLEAN_SESSION; // a broker-assigned id needs a clean session
    // Only null pointers rule a will out; an empty message still counts.
    bool will = opts.will_topic != nullptr && opts.will_message != nullptr;
    // MQTT requires the will's QoS and retain bits to be zero when there is no will. With one, QoS
    // bits of 0x18 (3) are lowered to 0x10 (2).
    if (!will)
        flags &= ~(VN_MQTT_CONNECT_WILL_QOS_MASK | VN_MQTT_CONNECT_WILL_RETAIN);
    else if (will_qos(flags) == 3)
        flags = (flags & ~VN_MQTT_CONNECT_WILL_QOS_MASK) | (2 << 3); // no QoS 3: the highest
    if (will)
        flags |= VN_MQTT_CONNECT_WILL;
    // MQTT 3.1.1 has no password without a user name; an empty one keeps the password.
    const char *user = opts.user_name;
    if (user == nullptr && opts.password != nullptr)
        user = "";
    // Presence depends on the pointer, not the length: an empty user name still sets its flag and
    // takes two length bytes.
    if (user != nullptr)
        flags |= VN_MQTT_CONNECT_USER_NAME;
    if (opts.password != nullptr)
        flags |= VN_MQTT_CONNECT_PASSWORD;

    size_t wt = will ? strlen(opts.will_topic) : 0, wm = will ? strlen(opts.will_message) : 0;
    size_t ul = text_len(user), pl = text_len(opts.password);
    if (id_len > kMaxText || wt > kMaxText || wm > kMaxText || ul > kMaxText || pl > kMaxText) {
        refuse(nc, "CONNECT", "a text is longer than 65535 bytes");
        return;
    }
    // A client id of "abc" with no other texts gives 7 + 1 + 2 + 2 + 3 = 15. Even five texts of
    // full length stay far below the packet limit, so the sum needs no check of its own.
    size_t remaining = sizeof(kProtocol) + 1 + 2 + 2 + id_len; // flags, keep-alive, id length
    if (will)
        remaining += wt + wm + 4;
    if (user != nullptr)
        remaining += ul + 2;
    if (opts.password != nullptr)
        remaining += pl + 2;
    uint16_t keep_alive = opts.keep_alive != 0 ? opts.keep_alive : kDefaultKeepAlive;

    packet_writer w(nc, VN_MQTT_CMD_CONNECT, 0, remaining);
    w.bytes(kProtocol, sizeof(kProtocol));
    w.u8(flags);
    w.u16(keep_alive);
    // The order of these texts is fixed by MQTT. They carry no tags, so the receiver tells them
    // apart by the flags byte alone.
    w.text(client_id, id_len);
    if (will) {
        w.text(opts.will_topic, wt);
        w.text(opts.will_message, wm);
    }
    if (user != nullptr)
        w.text(user, ul);
    if (opts.password != nullptr)
        w.text(opts.password, pl);
    if (!w.finish())
        return;
    // Recorded only once the whole CONNECT is queued; a zero ping_sent_time means that no ping
    // time is noted.
    if (vn_mqtt_proto_data *pd = mqtt_proto_data(nc)) {
        pd->keep_alive = keep_alive;
        pd->ping_sent_time = 0;
    }
}

void vn_mqtt_publish(vn_connection *nc, const char *topic, uint16_t message_id, int flags,
                     const void *data, size_t len)
{
    // Flags of 0x0B (duplicate, QoS 1, retain) give (0x0B >> 1) & 3 = 1.
    int qos = (flags >> 1) & 3;
    size_t tl = text_len(topic);
    if (qos == 3) {
        refuse(nc, "PUBLISH", "QoS 3");
        return;
    }
    if (tl > kMaxText) {
        refuse(nc, "PUBLISH", "topic longer than 65535 bytes");
        return;
    }
    if (data == nullptr)
        len = 0;
    size_t fixed = tl + 2 + (qos > 0 ? 2 : 0);
    // Subtracting from the limit avoids overflow for a huge len. The right side cannot wrap, since
    // fixed is at most 65,539.
    if (len > VN_MQTT_MAX_REMAINING - fixed) {
        refuse(nc, "PUBLISH", "message too long for one packet");
        return;
    }
    packet_writer w(nc, VN_MQTT_CMD_PUBLISH, static_cast<uint8_t>(flags & 0x0f), fixed + len);
    w.text(topic, tl);
    // The identifier belongs between topic and message. The message has no length field; its end
    // follows from the remaining length.
    if (qos > 0)
        w.u16(message_id);
    w.bytes(data, len);
    w.finish();
}

void vn_mqtt_subscribe(vn_connection *nc, const vn_mqtt_subscription *topics, size_t count,
                       uint16_t message_id)
{
    size_t remaining =
        filters_remaining(nc, "SUBSCRIBE", count, 1, [&](size_t i) { return topics[i]; });
    if (remaining == 0)
        return;
    packet_writer w(nc, VN_MQTT_CMD_SUBSCRIBE, kSubscribeFlags, remaining);
    w.u16(message_id);
    for (size_t i = 0; i < count; i++) {
        w.text(topics[i].topic, text_len(topics[i].topic));
        w.u8(topics[i].qos);
    }
    w.finish();
}

void vn_mqtt_unsubscribe(vn_connection *nc, const char *const *topics, size_t count,
                         uint16_t message_id)
{
    size_t remaining = filters_remaining(nc, "UNSUBSCRIBE", count, 0, [&](size_t i) {
        return vn_mqtt_subscription{topics[i], 0};
    });
    if (remaining == 0)
        return;
    packet_writer w(nc, VN_MQTT_CMD_UNSUBSCRIBE, kSubscribeFlags, remaining);
    w.u16(message_id);
    for (size_t i = 0; i < count; i++)
        w.text(topics[i], text_len(topics[i]));
    w.finish();
}

void vn_mqtt_connack(vn_connection *nc, uint8_t return_code)
{
    packet_writer w(nc, VN_MQTT_CMD_CONNACK, 0, 2);
    w.u8(0); // acknowledge flags: no session present
    w.u8(return_code);
    w.finish();
}

void vn_mqtt_suback(vn_connection *nc, const uint8_t *qoss, size_t count, uint16_t message_id)
{
    // The limit is reduced by 2 instead of adding 2 to count, which could wrap.
    if (count == 0 || count > VN_MQTT_MAX_REMAINING - 2) {
        refuse(nc, "SUBACK", count == 0 ? "no return codes" : "too many return codes");
        return;
    }
    packet_writer w(nc, VN_MQTT_CMD_SUBACK, 0, count + 2);
    w.u16(message_id);
    // The codes are passed on unchecked; MQTT expects one per filter, in the order of the
    // SUBSCRIBE.
    w.bytes(qoss, count);
    w.finish();
}

void vn_send_mqtt_short_command(vn_connection *nc, uint8_t type, uint16_t message_id)
{
    packet_writer w(nc, type, type == VN_MQTT_CMD_PUBREL ? kPubrelFlags : 0, 2);
    w.u16(message_id);
    w.finish();
}

void vn_mqtt_puback(vn_connection *nc, uint16_t message_id)
{
    vn_send_mqtt_short_command(nc, VN_MQTT_CMD_PUBACK, message_id);
}

void vn_mqtt_pubrec(vn_connection *nc, uint16_t message_id)
{
    vn_send_mqtt_short_command(nc, VN_MQTT_CMD_PUBREC, message_id);
}

// The sender's second step for QoS 2: it answers PUBREC, and the receiver then replies with
// PUBCOMP.
void vn_mqtt_pubrel(vn_connection *nc, uint16_t message_id)
{
    vn_send_mqtt_short_command(nc, VN_MQTT_CMD_PUBREL, message_id);
}

void vn_mqtt_pubcomp(vn_connection *nc, uint16_t message_id)
{
    vn_send_mqtt_short_command(nc, VN_MQTT_CMD_PUBCOMP, message_id);
}

void vn_mqtt_unsuback(vn_connection *nc, uint16_t message_id)
{
    vn_send_mqtt_short_command(nc, VN_MQTT_CMD_UNSUBACK, message_id);
}

void vn_mqtt_ping(vn_connection *nc)
{
    packet_writer w(nc, VN_MQTT_CMD_PINGREQ, 0, 0);
    if (!w.finish())
        return;
    vn_mqtt_proto_data *pd = mqtt_proto_data(nc);
    // The packet header has just stamped last_sent_time, so this is the time of this ping. While
    // an earlier time is still noted it is kept, so repeated pings do not push it forward.
    if (pd != nullptr && pd->ping_sent_time == 0)
        pd->ping_sent_time = pd->last_sent_time;
}

void vn_mqtt_pong(vn_connection *nc)
{
    packet_writer w(nc, VN_MQTT_CMD_PINGRESP, 0, 0);
    w.finish();
}

// Only queues the packet; once that succeeds, no closing flag is set here.
void vn_mqtt_disconnect(vn_connection *nc)
{
    packet_writer w(nc, VN_MQTT_CMD_DISCONNECT, 0, 0);
    w.finish();
}
