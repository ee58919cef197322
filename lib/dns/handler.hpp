// The DNS protocol handler: turns each datagram, or each length-prefixed message of a
// stream, into a VN_DNS_MESSAGE event, and answers malformed queries with a format error.
#pragma once

#include "../core/mgr.hpp"

// TCP clients of one DNS listener are bounded in time and in number: a client that brings no
// whole message for this many seconds (after its connect or its last message) is closed, and
// past this many clients the one idle longest is closed to make room for a new one.
inline constexpr int VN_DNS_TCP_IDLE_SECS = 10;
inline constexpr size_t VN_DNS_TCP_MAX_PER_LISTENER = 128;

// Makes dns_handler the connection's protocol handler.
void vn_set_protocol_dns(vn_connection *nc);

// Every event goes first to the connection's application handler, unchanged. Then each
// received message that parses is delivered as VN_DNS_MESSAGE (vn_dns_message *), and the
// received bytes are consumed. A query that does not parse is answered with a header-only
// format-error reply carrying its id; replies and fragments shorter than a header that do
// not parse are dropped without an answer. TCP connections accepted by a DNS listener get
// protocol data of the handler's own, for the bounds above.
void dns_handler(vn_connection *nc, int ev, void *ev_data);
