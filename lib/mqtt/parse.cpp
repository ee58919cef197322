// MQTT 3.1.1 packet parsing: the fixed header with its variable-length remaining length, and
// the fields of each packet type as slices of the buffer. Nothing is copied, and no field
// reaches past the packet's end.
#include <cstring>

#include "mqtt/internal.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"

namespace
{

// A remaining length takes at most four bytes of seven bits each.
constexpr int kMaxLengthBytes = 4;

// Longest text of one field in the CONNECT log line; the rest is cut.
constexpr size_t kLogFieldMax = 64;

const char *escaped(vn_str s, char (&buf)[4 * kLogFieldMax + 4])
{
    return kt_log_escape(s.p, s.len, buf, sizeof(buf));
}

void log_connect(size_t remaining, const vn_mqtt_message &m)
{
    // Every text comes from the peer: control bytes and long texts would forge or flood log
    // lines. The password is never written.
    char proto[4 * kLogFieldMax + 4], id[sizeof proto], wt[sizeof proto], wm[sizeof proto],
        user[sizeof proto];
    VN_LOG(KT_LOG_DEBUG,
           ("%lu %2x %d proto [%s] client_id [%s] will_topic [%s] will_msg [%s] user_name [%s]",
            static_cast<unsigned long>(remaining), m.connect_flags, m.keep_alive,
            escaped(m.protocol_name, proto), escaped(m.client_id, id), escaped(m.will_topic, wt),
            escaped(m.will_message, wm), escaped(m.user_name, user)));
}

// CONNECT: protocol name, level, flags, keep-alive, client id, then the optional fields the
// flags announce, which must end exactly at the end of the packet.
int parse_connect(const char *p, const char *end, vn_mqtt_message *m)
{
    p = scanto(p, end, &m->protocol_name);
    if (p == nullptr || end - p < 4)
        return VN_MQTT_MALFORMED;
    m->protocol_level = static_cast<uint8_t>(p[0]);
    m->connect_flags = static_cast<uint8_t>(p[1]);
    m->keep_alive = getu16(p + 2);
    p = scanto(p + 4, end, &m->client_id);
    if (p == nullptr)
        return VN_MQTT_MALFORMED;
    if (m->connect_flags & VN_MQTT_CONNECT_WILL) {
        p = scanto(p, end, &m->will_topic);
        if (p != nullptr)
            p = scanto(p, end, &m->will_message);
    }
    if (p != nullptr && (m->connect_flags & VN_MQTT_CONNECT_USER_NAME))
        p = scanto(p, end, &m->user_name);
    if (p != nullptr && (m->connect_flags & VN_MQTT_CONNECT_PASSWORD))
        p = scanto(p, end, &m->password);
    if (p != end)
        return VN_MQTT_MALFORMED;
    return 0;
}

// PUBLISH: topic, the packet identifier with QoS 1 and 2, then the message.
int parse_publish(const char *p, const char *end, vn_mqtt_message *m)
{
    // Both QoS bits set is no QoS at all; the standard has the receiver drop the connection.
    if (m->qos == 3)
        return VN_MQTT_MALFORMED;
    p = scanto(p, end, &m->topic);
    if (p == nullptr)
        return VN_MQTT_MALFORMED;
    if (m->qos > 0) {
        if (end - p < 2)
            return VN_MQTT_MALFORMED;
        m->packet_id = getu16(p);
        p += 2;
    }
    m->payload = vn_str{p, static_cast<size_t>(end - p)};
    return 0;
}

} // namespace

uint16_t getu16(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

const char *scanto(const char *p, const char *end, vn_str *s)
{
    if (end - p < 2)
        return nullptr;
    size_t n = getu16(p);
    if (static_cast<size_t>(end - p - 2) < n)
        return nullptr;
    *s = vn_str{p + 2, n};
    return p + 2 + n;
}

int mqtt_fixed_header(const char *buf, size_t len, unsigned char *first, size_t *remaining,
                      size_t *header_len)
{
    if (len < 2)
        return VN_MQTT_INCOMPLETE;
    size_t value = 0;
    for (int i = 0; i < kMaxLengthBytes; i++) {
        if (static_cast<size_t>(1 + i) >= len)
            return VN_MQTT_INCOMPLETE;
        auto b = static_cast<unsigned char>(buf[1 + i]);
        value |= static_cast<size_t>(b & 0x7f) << (7 * i);
        if ((b & 0x80) == 0) {
            *first = static_cast<unsigned char>(buf[0]);
            *remaining = value;
            *header_len = static_cast<size_t>(2 + i);
            return 1;
        }
    }
    return VN_MQTT_MALFORMED;
}

int parse_mqtt_n(const char *buf, size_t len, vn_mqtt_message *msg)
{
    memset(msg, 0, sizeof(*msg));
    unsigned char first = 0;
    size_t remaining = 0, header_len = 0;
    int r = mqtt_fixed_header(buf, len, &first, &remaining, &header_len);
    if (r != 1)
        return r;
    if (len - header_len < remaining)
        return VN_MQTT_INCOMPLETE;

    vn_mqtt_message *m = msg;
    m->type = first >> 4;
    m->qos = (first >> 1) & 3;
    m->flags = first & 0x0f;
    const char *p = buf + header_len;
    const char *end = p + remaining;
    switch (m->type) {
    case VN_MQTT_CMD_CONNECT:
        r = parse_connect(p, end, m);
        if (r == 0)
            log_connect(remaining, *m);
        break;
    case VN_MQTT_CMD_CONNACK:
        // The acknowledge flags byte is not kept.
        if (remaining < 2) {
            r = VN_MQTT_MALFORMED;
            break;
        }
        m->return_code = static_cast<uint8_t>(p[1]);
        break;
    case VN_MQTT_CMD_PUBLISH:
        r = parse_publish(p, end, m);
        break;
    case VN_MQTT_CMD_PUBACK:
    case VN_MQTT_CMD_PUBREC:
    case VN_MQTT_CMD_PUBREL:
    case VN_MQTT_CMD_PUBCOMP:
    case VN_MQTT_CMD_SUBSCRIBE:
    case VN_MQTT_CMD_SUBACK:
    case VN_MQTT_CMD_UNSUBSCRIBE:
    case VN_MQTT_CMD_UNSUBACK:
        // The packet identifier first; the subscription lists and the SUBACK return codes
        // follow it.
        if (remaining < 2) {
            r = VN_MQTT_MALFORMED;
            break;
        }
        m->packet_id = getu16(p);
        if (m->type == VN_MQTT_CMD_SUBSCRIBE || m->type == VN_MQTT_CMD_SUBACK ||
            m->type == VN_MQTT_CMD_UNSUBSCRIBE)
            m->payload = vn_str{p + 2, remaining - 2};
        break;
    default:
        // Types 0 and 12 to 15 carry nothing beyond the fixed header.
        break;
    }
    if (r < 0) {
        memset(msg, 0, sizeof(*msg));
        return r;
    }
    // At most 5 + 268435455 bytes: fits an int.
    m->len = static_cast<int>(header_len + remaining);
    return m->len;
}

int parse_mqtt(const mbuf *io, vn_mqtt_message *msg)
{
    return parse_mqtt_n(io->buf, io->len, msg);
}
