// DNS messages (RFC 1035): the parsed message record, parsing, and reading names, record
// data and the addresses of an answer.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "../util/str.hpp"

// Most questions and most answers a parsed message holds; further records are not read.
inline constexpr int VN_DNS_MAX_RECORDS = 32;

// Record types that are interpreted; every other type is carried as raw data.
enum : int {
    VN_DNS_A_RECORD = 1,     // IPv4 address
    VN_DNS_CNAME_RECORD = 5, // alias
};

// What a record is.
enum : int {
    VN_DNS_RECORD_NONE = 0,
    VN_DNS_RECORD_QUESTION = 1,
    VN_DNS_RECORD_ANSWER = 2,
};

// One question or answer. Its slices point into the message's packet.
struct vn_dns_resource_record {
    vn_str name;  // the owner name as it stands in the packet: from its first byte up to and
                  // including its zero byte or the second byte of its compression pointer
    int type;     // record type (16 bits)
    int rr_class; // record class (16 bits)
    int ttl;      // time to live (32 bits); answers only
    int kind;     // VN_DNS_RECORD_*
    vn_str data;  // record data; answers only
};

// A whole message. Valid only as long as the packet bytes are.
struct vn_dns_message {
    vn_str packet;      // the message as received
    uint16_t flags;     // header flags, host order
    uint16_t id;        // transaction id, copied to and from the wire as stored
    int question_count; // questions parsed, at most VN_DNS_MAX_RECORDS
    int answer_count;   // answers parsed, at most VN_DNS_MAX_RECORDS
    vn_dns_resource_record questions[VN_DNS_MAX_RECORDS];
    vn_dns_resource_record answers[VN_DNS_MAX_RECORDS];
};

// Header flag bits (host order).
inline constexpr uint16_t VN_DNS_FLAG_RESPONSE = 0x8000;            // QR: a reply
inline constexpr uint16_t VN_DNS_FLAG_OPCODE = 0x7800;              // the kind of query
inline constexpr uint16_t VN_DNS_FLAG_AUTHORITATIVE = 0x0400;       // AA
inline constexpr uint16_t VN_DNS_FLAG_TRUNCATED = 0x0200;           // TC
inline constexpr uint16_t VN_DNS_FLAG_RECURSION_DESIRED = 0x0100;   // RD
inline constexpr uint16_t VN_DNS_FLAG_RECURSION_AVAILABLE = 0x0080; // RA
inline constexpr uint16_t VN_DNS_FLAG_RCODE = 0x000f;               // response code

// Response codes (the low four flag bits).
enum : int {
    VN_DNS_RCODE_OK = 0,
    VN_DNS_RCODE_FORMAT_ERROR = 1,
    VN_DNS_RCODE_SERVER_FAILURE = 2,
    VN_DNS_RCODE_NAME_ERROR = 3, // the name does not exist
    VN_DNS_RCODE_NOT_IMPLEMENTED = 4,
};

// Longest name in dotted text (RFC 1035: 255 bytes on the wire), without a final '.'.
inline constexpr size_t VN_DNS_MAX_NAME_LEN = 253;

// Parses a message without copying or allocating: the header, then the questions and the
// answers (each count cut to VN_DNS_MAX_RECORDS). 0 on success; -1 when the message is
// shorter than its header or any record it announces is cut short or malformed.
int vn_parse_dns(const char *buf, int len, vn_dns_message *msg);

// Parses one question (is_answer 0) or answer (1) at data, which must lie before end.
// Returns the position after the record, or null when it does not fit before end.
const char *vn_parse_dns_resource_record(const char *data, const char *end,
                                         vn_dns_resource_record *rr, int is_answer);

// Decodes the (possibly compressed) name at name->p into dotted text in dst, always
// NUL-terminated. Returns the characters written (0 for the root name), or 0 with dst the
// empty text when the name is malformed, leaves the message, follows more than 15 pointers,
// is longer than VN_DNS_MAX_NAME_LEN, or does not fit into dst_len bytes with its terminator.
int vn_dns_uncompress_name(const vn_dns_message *msg, const vn_str *name, char *dst,
                           size_t dst_len);

// Copies an answer's data: for type A the 4 address bytes (data of exactly 4 bytes, dst_len
// at least 4), for CNAME the decoded target name (as vn_dns_uncompress_name). 0 on success,
// -1 otherwise and for every other type.
int vn_dns_parse_record_data(const vn_dns_message *msg, const vn_dns_resource_record *rr, void *dst,
                             size_t dst_len);

// The next answer of the given type after prev (from the first answer when prev is null),
// or null.
vn_dns_resource_record *vn_dns_next_record(vn_dns_message *msg, int type,
                                           vn_dns_resource_record *prev);

// The IPv4 addresses that answer the message's first question: the A records (class IN) of
// the asked name, or of the name its chain of CNAME records in the answer leads to. Records
// of other owners are not taken. Stores at most max addresses and returns how many there
// are (up to max); 0 when there are none.
int vn_dns_get_addresses(const vn_dns_message *msg, in_addr *addrs, int max);
