// Writing DNS messages: the header, names, records, the question section of a parsed
// message, and queueing queries and other messages on a connection.
#pragma once

#include <cstddef>

#include "../core/mgr.hpp"
#include "../util/mbuf.hpp"
#include "message.hpp"

// Id of the last query vn_send_dns_query queued. Every query draws a new unpredictable id;
// the low 16 bits are the id.
extern int vn_dns_tid;

// Inserts the 12-byte header of msg at pos: its id as stored, its flags, its question and
// answer counts (big-endian) and zero authority and additional counts. Returns what
// mbuf_insert returns (12, or 0 when the buffer cannot grow).
int vn_dns_insert_header(mbuf *io, size_t pos, const vn_dns_message *msg);

// Appends the question section of a parsed message as it stands in its packet. Returns the
// bytes appended; 0 when there are no questions.
size_t vn_dns_copy_questions(mbuf *io, const vn_dns_message *msg);

// Appends the len bytes of dotted text at name as an uncompressed name. A final '.' and the
// names "" and "." stand for the root. Returns the bytes appended, or -1 (nothing appended)
// for an empty label inside the name, a label over 63 bytes or a name over 255 bytes.
int vn_dns_encode_name(mbuf *io, const char *name, size_t len);

// Appends a record: the owner name (nlen bytes of dotted text), type and class, and for an
// answer the time to live and the data: for CNAME rdata is the target's dotted text (rlen
// bytes), for other types rlen raw bytes. Returns the bytes appended, or -1 (nothing
// appended) for a record of kind VN_DNS_RECORD_NONE, a name that does not encode, or data
// over 65535 bytes.
int vn_dns_encode_record(mbuf *io, const vn_dns_resource_record *rr, const char *name, size_t nlen,
                         const void *rdata, size_t rlen);

// The largest reply sent over UDP (RFC 1035 4.2.1; clients that announce more with EDNS are
// not told apart).
inline constexpr size_t VN_DNS_UDP_MAX = 512;

// Queues one message on the connection: as it is on UDP, after its 16-bit big-endian length
// on a stream. Messages over 65535 bytes are not sent. A reply (QR set) over VN_DNS_UDP_MAX
// bytes on UDP is truncated: TC is set, and only its questions and the answers that fit
// whole in VN_DNS_UDP_MAX bytes are sent, with the authority and additional counts zero.
void vn_send_dns_message(vn_connection *nc, const void *msg, size_t len);

// Queues a query for name (recursion desired, class IN) with a new unpredictable id, which
// vn_dns_tid then holds. Nothing is sent when the name does not encode.
void vn_send_dns_query(vn_connection *nc, const char *name, int query_type);
