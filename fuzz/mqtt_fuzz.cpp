// Feeds arbitrary bytes to the MQTT packet parser, the protocol handler and the topic
// functions, and checks what they make of them.
//
// Input layout: byte 0 chooses the handler's connection (bit 0: a receive limit of 4 KiB),
// byte 1 the size of the pieces the rest is fed to the handler in (0: all at once); the rest
// is what the peer sends. The rest is also parsed packet by packet, and, split at its first
// zero byte, matched as a topic filter against a topic name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "fuzz_check.hpp"
#include "fuzz_conn.hpp"
#include "mqtt/commands.hpp"
#include "mqtt/handler.hpp"
#include "mqtt/internal.hpp"
#include "mqtt/topic.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"

namespace
{

volatile unsigned s_sink;

void touch(vn_str s, const char *start, size_t len)
{
    if (s.p == nullptr)
        return;
    FUZZ_CHECK(s.p >= start && s.len <= len && s.p + s.len <= start + len);
    unsigned sum = 0;
    for (size_t i = 0; i < s.len; i++)
        sum += static_cast<unsigned char>(s.p[i]);
    s_sink = sum;
}

void check_message(const vn_mqtt_message &m, const char *start, size_t len)
{
    FUZZ_CHECK(m.len >= 2 && static_cast<size_t>(m.len) <= len);
    for (vn_str s : {m.topic, m.payload, m.protocol_name, m.client_id, m.will_topic, m.will_message,
                     m.user_name, m.password})
        touch(s, start, static_cast<size_t>(m.len));
}

bool has_wildcard(vn_str s)
{
    return memchr(s.p, '+', s.len) != nullptr || memchr(s.p, '#', s.len) != nullptr;
}

void check_levels(vn_str topic)
{
    vn_str rest = topic;
    size_t total = 0, levels = 0;
    while (rest.p != nullptr) {
        vn_str level = vn_mqtt_next_topic_component(&rest);
        FUZZ_CHECK(memchr(level.p, '/', level.len) == nullptr || level.len == 0);
        total += level.len;
        FUZZ_CHECK(++levels <= topic.len + 1);
    }
    FUZZ_CHECK(total + levels - 1 == topic.len || topic.len == 0);
}

void check_match(vn_str exp, vn_str topic)
{
    int r = vn_mqtt_match_topic_expression(exp, topic);
    FUZZ_CHECK(r == 0 || r == 1);
    // Without wildcards a filter matches exactly its own text.
    if (exp.len > 0 && !has_wildcard(exp))
        FUZZ_CHECK(r == (exp.len == topic.len && memcmp(exp.p, topic.p, exp.len) == 0));
    check_levels(topic);
    check_levels(exp);
}

// A PUBLISH written again by our encoder parses to the same packet.
void round_trip_publish(vn_connection *c, const vn_mqtt_message &m)
{
    if (memchr(m.topic.p, '\0', m.topic.len) != nullptr)
        return;
    std::string topic(m.topic.p, m.topic.len);
    mbuf_clear(&c->send_mbuf);
    vn_mqtt_publish(c, topic.c_str(), m.packet_id, m.flags, m.payload.p, m.payload.len);
    vn_mqtt_message again;
    int n = parse_mqtt_n(c->send_mbuf.buf, c->send_mbuf.len, &again);
    FUZZ_CHECK(n == static_cast<int>(c->send_mbuf.len));
    FUZZ_CHECK(again.qos == m.qos && again.flags == m.flags && again.packet_id == m.packet_id);
    FUZZ_CHECK(again.topic.len == m.topic.len && again.payload.len == m.payload.len);
    FUZZ_CHECK(memcmp(again.payload.p, m.payload.p, m.payload.len) == 0);
    mbuf_clear(&c->send_mbuf);
}

void parse_all(vn_connection *c, const char *data, size_t size)
{
    size_t off = 0;
    vn_mqtt_message m;
    int n;
    while (off < size && (n = parse_mqtt_n(data + off, size - off, &m)) > 0) {
        check_message(m, data + off, size - off);
        if (m.type == VN_MQTT_CMD_SUBSCRIBE) {
            vn_str topic;
            uint8_t qos;
            for (int pos = 0, steps = 0;
                 (pos = vn_mqtt_next_subscribe_topic(&m, &topic, &qos, pos)) > 0;) {
                FUZZ_CHECK(++steps <= m.len);
                touch(topic, m.payload.p, m.payload.len);
                check_match(topic, m.topic.p != nullptr ? m.topic : topic);
            }
        }
        if (m.type == VN_MQTT_CMD_PUBLISH) {
            check_levels(m.topic);
            round_trip_publish(c, m);
        }
        off += static_cast<size_t>(n);
    }
}

void handler(vn_connection *c, int ev, void *ev_data)
{
    if (ev < 200 || ev > 215)
        return;
    auto *m = static_cast<vn_mqtt_message *>(ev_data);
    FUZZ_CHECK(ev == 200 + m->type);
    check_message(*m, c->recv_mbuf.buf, c->recv_mbuf.len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    kt_log_set_level(KT_LOG_NONE);
    unsigned mode = data[0];
    size_t piece = data[1];
    const char *rest = reinterpret_cast<const char *>(data + 2);
    size -= 2;

    vn_mgr mgr{};
    vn_mgr_init_opts mo{};
    mo.main_iface = &vn_null_iface_vtable;
    vn_mgr_init_opt(&mgr, nullptr, mo);
    vn_connection *c = vn_create_connection_base(&mgr, handler, vn_add_sock_opts{});
    if (c == nullptr) {
        vn_mgr_free(&mgr);
        return 0;
    }
    vn_add_conn(&mgr, c);
    vn_set_protocol_mqtt(c);
    if (mode & 1)
        c->recv_mbuf_limit = 4096;

    parse_all(c, rest, size);

    fuzz_feed(c, rest, size, piece);
    int64_t now = static_cast<int64_t>(vn_time());
    vn_call(c, nullptr, c->user_data, VN_EV_POLL, &now);

    const char *zero = static_cast<const char *>(memchr(rest, '\0', size));
    size_t exp_len = zero != nullptr ? static_cast<size_t>(zero - rest) : size;
    vn_str exp{rest, exp_len};
    vn_str topic{zero != nullptr ? zero + 1 : rest + size,
                 zero != nullptr ? size - exp_len - 1 : 0};
    check_match(exp, topic);
    vn_mgr_free(&mgr);
    return 0;
}
