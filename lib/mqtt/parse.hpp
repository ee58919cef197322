// MQTT 3.1.1 control packets as the protocol handler delivers them: the parsed packet record
// and the results of parsing.
#pragma once

#include <cstdint>
#include <type_traits>

#include "../util/str.hpp"

// Results of parsing one packet, besides a positive packet length.
enum : int {
    VN_MQTT_INCOMPLETE = -1, // more bytes are needed
    VN_MQTT_MALFORMED = -2,  // the packet is broken; the connection cannot go on
};

// Control packet types (the high four bits of the first byte).
enum : int {
    VN_MQTT_CMD_CONNECT = 1,
    VN_MQTT_CMD_CONNACK = 2,
    VN_MQTT_CMD_PUBLISH = 3,
    VN_MQTT_CMD_PUBACK = 4,
    VN_MQTT_CMD_PUBREC = 5,
    VN_MQTT_CMD_PUBREL = 6,
    VN_MQTT_CMD_PUBCOMP = 7,
    VN_MQTT_CMD_SUBSCRIBE = 8,
    VN_MQTT_CMD_SUBACK = 9,
    VN_MQTT_CMD_UNSUBSCRIBE = 10,
    VN_MQTT_CMD_UNSUBACK = 11,
    VN_MQTT_CMD_PINGREQ = 12,
    VN_MQTT_CMD_PINGRESP = 13,
    VN_MQTT_CMD_DISCONNECT = 14,
};

// CONNECT flags.
enum : uint8_t {
    VN_MQTT_CONNECT_CLEAN_SESSION = 0x02,
    VN_MQTT_CONNECT_WILL = 0x04,
    VN_MQTT_CONNECT_WILL_QOS_MASK = 0x18,
    VN_MQTT_CONNECT_WILL_RETAIN = 0x20,
    VN_MQTT_CONNECT_PASSWORD = 0x40,
    VN_MQTT_CONNECT_USER_NAME = 0x80,
};

// CONNACK return codes.
enum : uint8_t {
    VN_MQTT_CONNACK_ACCEPTED = 0,
    VN_MQTT_CONNACK_UNACCEPTABLE_PROTOCOL_VERSION = 1,
    VN_MQTT_CONNACK_IDENTIFIER_REJECTED = 2,
    VN_MQTT_CONNACK_SERVER_UNAVAILABLE = 3,
    VN_MQTT_CONNACK_BAD_AUTH = 4,
    VN_MQTT_CONNACK_NOT_AUTHORIZED = 5,
};

// The SUBACK return code of a refused subscription.
inline constexpr uint8_t VN_MQTT_SUBACK_FAILURE = 0x80;

// One parsed packet: the event data of VN_EV_MQTT_*. Every slice points into the
// connection's receive buffer and is valid only during the event; the fields a packet type
// does not carry are empty (zero).
struct vn_mqtt_message {
    int type; // control packet type
    int qos;  // bits 1-2 of the first byte, whatever the type
    int len;  // bytes of the whole packet: fixed header, length bytes and the rest
    vn_str topic;
    // PUBLISH: the application message. SUBSCRIBE and UNSUBSCRIBE: the topic list after the
    // packet identifier. SUBACK: the return codes, one byte per filter in order (0x80 is
    // VN_MQTT_SUBACK_FAILURE, a refused subscription).
    vn_str payload;
    uint8_t return_code; // CONNACK
    // PUBACK, PUBREC, PUBREL, PUBCOMP, SUBSCRIBE, SUBACK, UNSUBSCRIBE, UNSUBACK, and PUBLISH
    // with QoS 1 or 2.
    uint16_t packet_id;
    uint8_t protocol_level; // CONNECT, and the fields below
    uint8_t connect_flags;
    uint16_t keep_alive; // seconds
    vn_str protocol_name;
    vn_str client_id;
    vn_str will_topic;   // with the will flag
    vn_str will_message; // with the will flag
    vn_str user_name;    // with the user-name flag
    vn_str password;     // with the password flag
    // The low four bits of the first byte, whatever the type; for PUBLISH bit 0 is the retain
    // flag, bits 1-2 the QoS and bit 3 the duplicate flag.
    uint8_t flags;
};

static_assert(std::is_trivially_copyable_v<vn_mqtt_message>);
