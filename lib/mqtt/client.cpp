// Opening a client connection to an MQTT broker: connect, protocol, CONNECT.
#include "mqtt/client.hpp"

#include "mqtt/handler.hpp"

vn_connection *vn_mqtt_connect(vn_mgr *mgr, const char *address, vn_event_handler handler,
                               const char *client_id, vn_mqtt_handshake_opts hs,
                               vn_connect_opts opts)
{
    vn_connection *nc = vn_connect_opt(mgr, address, handler, opts);
    if (nc == nullptr)
        return nullptr;
    vn_set_protocol_mqtt(nc);
    vn_send_mqtt_handshake_opt(nc, client_id, hs);
    return nc;
}
