// MQTT 3.1.1 commands: each queues one control packet on a connection (vn_send), piece by
// piece from the caller's data. Every packet header stamps the connection's MQTT protocol
// data with the send time that drives the keep-alive ping.
//
// What MQTT cannot carry is not sent at all: a text over 65,535 bytes, a packet over
// 268,435,455 bytes of remaining length, a QoS of 3, or an empty list. Such a call queues
// nothing and logs the reason at level 0. A packet that cannot be queued whole (out of
// memory) is taken back and the connection is closed: half a packet would corrupt the stream.
#pragma once

#include <cstddef>
#include <cstdint>

struct vn_connection;

// Options of the CONNECT command; all zero means defaults.
struct vn_mqtt_handshake_opts {
    // CONNECT flags chosen by the caller, for example VN_MQTT_CONNECT_CLEAN_SESSION and the
    // will's QoS and retain bits. The will, user-name and password bits follow from the texts
    // given below, whatever this says; the will's QoS and retain bits count only with a will.
    uint8_t flags;
    uint16_t keep_alive;      // seconds; 0 means 60
    const char *will_topic;   // a will is sent when both will texts are given
    const char *will_message; // may be empty
    const char *user_name;
    const char *password; // without a user name, an empty user name is sent with it
};

// One entry of a SUBSCRIBE.
struct vn_mqtt_subscription {
    const char *topic; // NUL-terminated topic filter
    uint8_t qos;       // requested QoS, 0 to 2
};

// The fixed header: type, header flags (low four bits) and the remaining length.
void vn_send_mqtt_header(vn_connection *nc, uint8_t type, uint8_t flags, size_t len);

// CONNECT with all options zero (no clean session unless the client id is empty, no will,
// no credentials, keep-alive 60). A null or empty client id asks the broker to assign one;
// MQTT then requires a clean session, so the clean-session flag is added.
void vn_send_mqtt_handshake(vn_connection *nc, const char *client_id);
void vn_send_mqtt_handshake_opt(vn_connection *nc, const char *client_id,
                                vn_mqtt_handshake_opts opts);

// PUBLISH. flags: bit 0 retain, bits 1-2 QoS, bit 3 duplicate. The packet identifier is sent
// only with QoS 1 or 2 (and must then not be 0).
void vn_mqtt_publish(vn_connection *nc, const char *topic, uint16_t message_id, int flags,
                     const void *data, size_t len);
void vn_mqtt_subscribe(vn_connection *nc, const vn_mqtt_subscription *topics, size_t count,
                       uint16_t message_id);
void vn_mqtt_unsubscribe(vn_connection *nc, const char *const *topics, size_t count,
                         uint16_t message_id);

// The replies a broker-side application needs.
void vn_mqtt_connack(vn_connection *nc, uint8_t return_code);
void vn_mqtt_suback(vn_connection *nc, const uint8_t *qoss, size_t count, uint16_t message_id);

// A packet of remaining length 2 carrying only the packet identifier (header flags 2 for
// PUBREL, 0 for the others).
void vn_send_mqtt_short_command(vn_connection *nc, uint8_t type, uint16_t message_id);
void vn_mqtt_puback(vn_connection *nc, uint16_t message_id);
void vn_mqtt_pubrec(vn_connection *nc, uint16_t message_id);
void vn_mqtt_pubrel(vn_connection *nc, uint16_t message_id);
void vn_mqtt_pubcomp(vn_connection *nc, uint16_t message_id);
void vn_mqtt_unsuback(vn_connection *nc, uint16_t message_id);

void vn_mqtt_ping(vn_connection *nc);
void vn_mqtt_pong(vn_connection *nc);
void vn_mqtt_disconnect(vn_connection *nc);
