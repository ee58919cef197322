// The DNS protocol handler: turns each datagram, or each length-prefixed message of a
// stream, into a VN_DNS_MESSAGE event, and answers malformed queries with a format error.
#pragma once

#include "../core/mgr.hpp"

// Makes dns_handler the connection's protocol handler.
void vn_set_protocol_dns(vn_connection *nc);

// Every event goes first to the connection's application handler, unchanged. Then each
// received message that parses is delivered as VN_DNS_MESSAGE (vn_dns_message *), and the
// received bytes are consumed. A query that does not parse is answered with a header-only
// format-error reply carrying its id; replies and fragments shorter than a header that do
// not parse are dropped without an answer.
void dns_handler(vn_connection *nc, int ev, void *ev_data);
