// The MQTT protocol handler: turns a connection's byte stream into one event per control
// packet (VN_EV_MQTT_CONNECT ... VN_EV_MQTT_DISCONNECT, with a vn_mqtt_message) and keeps an
// idle client connection alive with PINGREQ packets.
#pragma once

#include <cstddef>
#include <cstdint>

struct vn_connection;

// The receive limit a connection gets from vn_set_protocol_mqtt when it has none of its own:
// the largest packet it accepts. A packet announced longer than the connection's receive
// limit closes the connection. Set recv_mbuf_limit after vn_set_protocol_mqtt to accept
// larger ones (MQTT allows up to 256 MiB).
inline constexpr size_t VN_MQTT_DEFAULT_RECV_LIMIT = 1 << 20;

// The protocol data of an MQTT connection; zeroed at creation.
struct vn_mqtt_proto_data {
    uint16_t keep_alive;   // seconds, set by the CONNECT command; 0 = no pings
    double last_sent_time; // when the last packet header was queued; 0 = nothing sent yet
    // When the PINGREQ still waiting for an answer was queued; 0 = none. A connection that
    // gets no packet at all for keep_alive seconds after it is closed.
    double ping_sent_time;
};

// Makes the MQTT handler the connection's protocol handler and gives the connection fresh,
// zeroed protocol data (freed with the connection). A connection without a receive limit
// gets VN_MQTT_DEFAULT_RECV_LIMIT. Connections accepted by an MQTT listener get their own
// protocol data.
void vn_set_protocol_mqtt(vn_connection *nc);
void vn_mqtt_proto_data_destructor(void *proto_data);
