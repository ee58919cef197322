// The MQTT protocol handler: packet events from the receive buffer, the receive limit, the
// keep-alive ping of client connections and the wait for its answer.
#include "mqtt/handler.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

#include "core/mgr.hpp"
#include "mqtt/commands.hpp"
#include "mqtt/internal.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"

namespace
{

bool is_closing(const vn_connection *nc)
{
    return (nc->flags & (VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY)) != 0;
}

void call_user(vn_connection *nc, int ev, void *ev_data)
{
    if (nc->handler != nullptr)
        nc->handler(nc, ev, ev_data);
}

// An incomplete packet waits for more bytes, unless it can never fit the receive limit.
void check_limit(vn_connection *nc)
{
    const mbuf &io = nc->recv_mbuf;
    size_t limit = nc->recv_mbuf_limit;
    if (limit == 0)
        return;
    unsigned char first = 0;
    size_t remaining = 0, header_len = 0;
    if (mqtt_fixed_header(io.buf, io.len, &first, &remaining, &header_len) == 1 &&
        header_len + remaining > limit) {
        // Announced too long: refused before any of it is buffered.
        VN_LOG(KT_LOG_ERROR, ("%p packet of %lu bytes exceeds the limit %lu bytes, closing",
                              (void *)nc, static_cast<unsigned long>(header_len + remaining),
                              static_cast<unsigned long>(limit)));
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
    } else if (io.len >= limit) {
        VN_LOG(KT_LOG_ERROR,
               ("%p recv buffer (%lu bytes) exceeds the limit %lu bytes, and not drained, closing",
                (void *)nc, static_cast<unsigned long>(io.len), static_cast<unsigned long>(limit)));
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
    }
}

// Delivers every complete packet at the front of the receive buffer, one event each.
void deliver_packets(vn_connection *nc)
{
    vn_mqtt_message msg;
    while (!is_closing(nc)) {
        int n = parse_mqtt(&nc->recv_mbuf, &msg);
        if (n == VN_MQTT_INCOMPLETE) {
            check_limit(nc);
            return;
        }
        if (n == VN_MQTT_MALFORMED) {
            nc->flags |= VN_F_CLOSE_IMMEDIATELY;
            return;
        }
        // Any packet from the peer shows that it is still there.
        if (vn_mqtt_proto_data *pd = mqtt_proto_data(nc))
            pd->ping_sent_time = 0;
        call_user(nc, 200 + msg.type, &msg);
        mbuf_remove(&nc->recv_mbuf, static_cast<size_t>(n));
    }
}

// MQTT packets are small and often answer one another (PUBLISH, PUBACK): none of them waits
// for the peer's delayed acknowledgement of the one before.
void send_without_delay(vn_connection *nc)
{
    if (nc->sock < 0 || (nc->flags & VN_F_UDP))
        return;
    int one = 1;
    setsockopt(nc->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void keep_alive(vn_connection *nc)
{
    vn_mqtt_proto_data *pd = mqtt_proto_data(nc);
    if (pd == nullptr || pd->keep_alive == 0 || is_closing(nc))
        return;
    double now = vn_time();
    if (pd->ping_sent_time > 0 && now - pd->ping_sent_time > pd->keep_alive) {
        VN_LOG(KT_LOG_ERROR, ("%p no answer to PINGREQ within %u seconds, closing", (void *)nc,
                              static_cast<unsigned>(pd->keep_alive)));
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
        return;
    }
    if (pd->last_sent_time > 0 && now - pd->last_sent_time > pd->keep_alive) {
        VN_LOG(KT_LOG_DEBUG, ("Send PINGREQ"));
        vn_mqtt_ping(nc);
    }
}

} // namespace

vn_mqtt_proto_data *mqtt_proto_data(vn_connection *nc)
{
    if (nc->proto_data == nullptr || nc->proto_data_destructor != vn_mqtt_proto_data_destructor)
        return nullptr;
    return static_cast<vn_mqtt_proto_data *>(nc->proto_data);
}

void vn_mqtt_proto_data_destructor(void *proto_data)
{
    free(proto_data);
}

void vn_set_protocol_mqtt(vn_connection *nc)
{
    nc->proto_handler = mqtt_handler;
    if (nc->proto_data != nullptr && nc->proto_data_destructor != nullptr)
        nc->proto_data_destructor(nc->proto_data);
    nc->proto_data = calloc(1, sizeof(vn_mqtt_proto_data));
    nc->proto_data_destructor = vn_mqtt_proto_data_destructor;
    if (nc->recv_mbuf_limit == ~size_t{0})
        nc->recv_mbuf_limit = VN_MQTT_DEFAULT_RECV_LIMIT;
}

void mqtt_handler(vn_connection *nc, int ev, void *ev_data)
{
    call_user(nc, ev, ev_data);
    switch (ev) {
    case VN_EV_ACCEPT:
        if (nc->proto_data == nullptr)
            vn_set_protocol_mqtt(nc);
        send_without_delay(nc);
        break;
    case VN_EV_CONNECT:
        if (*static_cast<int *>(ev_data) == 0)
            send_without_delay(nc);
        break;
    case VN_EV_RECV:
        deliver_packets(nc);
        break;
    case VN_EV_POLL:
        keep_alive(nc);
        break;
    default:
        break;
    }
}
