// Helpers shared by the MQTT sources, the tests and the fuzz target; not part of the
// library's public header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mqtt/handler.hpp"
#include "mqtt/parse.hpp"

struct mbuf;
struct vn_connection;

// The most bytes a remaining length can announce: four groups of seven bits.
inline constexpr size_t VN_MQTT_MAX_REMAINING = 268435455;

// The fixed header at the start of buf: the packet's first byte, the announced remaining
// length and how many bytes the header takes. VN_MQTT_INCOMPLETE when the buffer ends inside
// it, VN_MQTT_MALFORMED when a fourth length byte still has its top bit set, else 1.
int mqtt_fixed_header(const char *buf, size_t len, unsigned char *first, size_t *remaining,
                      size_t *header_len);

// Parses the one packet at the start of the receive buffer io into msg (zeroed first).
// Returns the packet's length, VN_MQTT_INCOMPLETE or VN_MQTT_MALFORMED.
int parse_mqtt(const mbuf *io, vn_mqtt_message *msg);
// The same over len bytes at buf.
int parse_mqtt_n(const char *buf, size_t len, vn_mqtt_message *msg);

// The 16-bit big-endian value at p.
uint16_t getu16(const char *p);
// Reads the string field (16-bit length, then the bytes) at p into s and returns the position
// after it; null when the field does not end at or before end (s is then left alone).
const char *scanto(const char *p, const char *end, vn_str *s);

// The protocol handler of MQTT connections.
void mqtt_handler(vn_connection *nc, int ev, void *ev_data);

// The connection's MQTT protocol data, or null when it has none (or another protocol's).
vn_mqtt_proto_data *mqtt_proto_data(vn_connection *nc);
