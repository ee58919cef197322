// DNS message parsing: the header and the question and answer records as slices of the
// packet, compressed names decoded into text, record data, and the addresses an answer gives.
#include "dns/message.hpp"

#include <cstring>

#include "dns/internal.hpp"
#include "util/ascii.hpp"

namespace
{

constexpr size_t kHeaderSize = 12;
// Pointers followed while decoding one name; a 16th pointer is taken for a loop.
constexpr int kMaxPointerJumps = 15;
// A name takes at most 255 bytes on the wire (RFC 1035 3.1), its final zero byte included.
constexpr size_t kMaxWireName = 255;

unsigned read16(const unsigned char *p)
{
    return (unsigned{p[0]} << 8) | p[1];
}

uint32_t read32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

const unsigned char *bytes(const char *p)
{
    return reinterpret_cast<const unsigned char *>(p);
}

// Offset of p in the packet, or the packet's length when p does not point into it. Compared
// as integers: p may come from anywhere.
size_t offset_in(vn_str packet, const char *p)
{
    auto start = reinterpret_cast<uintptr_t>(packet.p);
    auto at = reinterpret_cast<uintptr_t>(p);
    if (packet.p == nullptr || at < start || at - start >= packet.len)
        return packet.len;
    return static_cast<size_t>(at - start);
}

} // namespace

int dns_decode_name(vn_str packet, const char *at, size_t avail, char *dst, size_t dst_len)
{
    if (dst == nullptr || dst_len == 0)
        return -1;
    dst[0] = '\0';
    const unsigned char *b = bytes(packet.p);
    size_t off = offset_in(packet, at);
    // Up to the first pointer the name must lie within avail bytes; after it, in the packet.
    size_t len = off < packet.len && packet.len - off > avail ? off + avail : packet.len;
    size_t out = 0;  // characters written
    size_t wire = 0; // wire bytes of the labels so far, length bytes included
    int jumps = 0;
    for (;;) {
        if (off >= len)
            return dst[0] = '\0', -1;
        unsigned c = b[off];
        if (c == 0)
            break;
        if ((c & 0xc0) == 0xc0) {
            if (off + 1 >= len || ++jumps > kMaxPointerJumps)
                return dst[0] = '\0', -1;
            off = ((c & 0x3f) << 8) | b[off + 1];
            len = packet.len;
            continue;
        }
        // 0x40 to 0xbf are the extended label types, which nothing here speaks.
        if (c > 63 || off + 1 + c >= len)
            return dst[0] = '\0', -1;
        wire += 1 + c;
        size_t need = out + (out > 0 ? 1 : 0) + c;
        if (wire + 1 > kMaxWireName || need + 1 > dst_len)
            return dst[0] = '\0', -1;
        if (out > 0)
            dst[out++] = '.';
        memcpy(dst + out, b + off + 1, c);
        out += c;
        off += 1 + c;
    }
    dst[out] = '\0';
    return static_cast<int>(out);
}

bool dns_same_name(const char *a, const char *b)
{
    size_t alen = strlen(a), blen = strlen(b);
    // A final '.' names the root explicitly; "example.com." and "example.com" are one name.
    if (alen > 0 && a[alen - 1] == '.')
        alen--;
    if (blen > 0 && b[blen - 1] == '.')
        blen--;
    if (alen != blen)
        return false;
    for (size_t i = 0; i < alen; i++) {
        // Only ASCII letters fold (RFC 4343); every other byte compares as it is.
        if (vn_ascii_lower(a[i]) != vn_ascii_lower(b[i]))
            return false;
    }
    return true;
}

const char *vn_parse_dns_resource_record(const char *data, const char *end,
                                         vn_dns_resource_record *rr, int is_answer)
{
    const unsigned char *p = bytes(data), *e = bytes(end);
    if (p >= e)
        return nullptr;
    // Walk the owner name up to its last byte: the zero byte or a pointer's second byte.
    const unsigned char *last = p;
    for (;;) {
        if (last >= e)
            return nullptr;
        unsigned c = *last;
        if (c == 0)
            break;
        if ((c & 0xc0) == 0xc0) {
            last++;
            break;
        }
        if (c > 63)
            return nullptr;
        if (static_cast<size_t>(e - last) <= c + 1)
            return nullptr;
        last += c + 1;
    }
    // Type and class follow the name.
    if (last >= e || e - last < 5)
        return nullptr;
    rr->name.p = data;
    rr->name.len = static_cast<size_t>(last - p) + 1;
    rr->type = static_cast<int>(read16(last + 1));
    rr->rr_class = static_cast<int>(read16(last + 3));
    rr->kind = is_answer ? VN_DNS_RECORD_ANSWER : VN_DNS_RECORD_QUESTION;
    rr->ttl = 0;
    rr->data.p = nullptr;
    rr->data.len = 0;
    const unsigned char *next = last + 5;
    if (!is_answer)
        return reinterpret_cast<const char *>(next);
    // An answer goes on with its time to live, the data length and the data.
    if (e - next < 6)
        return nullptr;
    rr->ttl = static_cast<int>(read32(next));
    size_t dlen = read16(next + 4);
    next += 6;
    if (static_cast<size_t>(e - next) < dlen)
        return nullptr;
    rr->data.p = reinterpret_cast<const char *>(next);
    rr->data.len = dlen;
    return reinterpret_cast<const char *>(next + dlen);
}

int vn_parse_dns(const char *buf, int len, vn_dns_message *msg)
{
    memset(msg, 0, sizeof(*msg));
    if (buf == nullptr || len < static_cast<int>(kHeaderSize))
        return -1;
    msg->packet.p = buf;
    msg->packet.len = static_cast<size_t>(len);
    const unsigned char *b = bytes(buf);
    memcpy(&msg->id, b, sizeof(msg->id));
    msg->flags = static_cast<uint16_t>(read16(b + 2));
    int questions = static_cast<int>(read16(b + 4));
    int answers = static_cast<int>(read16(b + 6));
    msg->question_count = questions < VN_DNS_MAX_RECORDS ? questions : VN_DNS_MAX_RECORDS;
    msg->answer_count = answers < VN_DNS_MAX_RECORDS ? answers : VN_DNS_MAX_RECORDS;

    const char *end = buf + len;
    const char *p = buf + kHeaderSize;
    for (int i = 0; i < msg->question_count; i++) {
        if ((p = vn_parse_dns_resource_record(p, end, &msg->questions[i], 0)) == nullptr)
            return -1;
    }
    for (int i = 0; i < msg->answer_count; i++) {
        if ((p = vn_parse_dns_resource_record(p, end, &msg->answers[i], 1)) == nullptr)
            return -1;
    }
    return 0;
}

int vn_dns_uncompress_name(const vn_dns_message *msg, const vn_str *name, char *dst, size_t dst_len)
{
    // A caller that takes the count as a length gets 0 for a name that does not decode, as
    // for the root name; the text is the empty one either way.
    int n = dns_decode_name(msg->packet, name->p, msg->packet.len, dst, dst_len);
    return n < 0 ? 0 : n;
}

int vn_dns_parse_record_data(const vn_dns_message *msg, const vn_dns_resource_record *rr, void *dst,
                             size_t dst_len)
{
    switch (rr->type) {
    case VN_DNS_A_RECORD:
        // Exactly four bytes: other lengths are malformed and must not yield the bytes of
        // whatever follows the record.
        if (rr->data.len != 4 || dst_len < 4 || rr->data.p == nullptr)
            return -1;
        memcpy(dst, rr->data.p, 4);
        return 0;
    case VN_DNS_CNAME_RECORD:
        if (rr->data.p == nullptr)
            return -1;
        // The target lies within the record's data, up to a pointer to elsewhere.
        return dns_decode_name(msg->packet, rr->data.p, rr->data.len, static_cast<char *>(dst),
                               dst_len) < 0
                   ? -1
                   : 0;
    default:
        return -1;
    }
}

vn_dns_resource_record *vn_dns_next_record(vn_dns_message *msg, int type,
                                           vn_dns_resource_record *prev)
{
    int i = 0;
    if (prev != nullptr) {
        auto at = reinterpret_cast<uintptr_t>(prev),
             first = reinterpret_cast<uintptr_t>(msg->answers);
        if (at < first || at >= first + sizeof(msg->answers))
            return nullptr;
        i = static_cast<int>((at - first) / sizeof(msg->answers[0])) + 1;
    }
    for (; i < msg->answer_count; i++) {
        if (msg->answers[i].type == type)
            return &msg->answers[i];
    }
    return nullptr;
}

int vn_dns_get_addresses(const vn_dns_message *msg, in_addr *addrs, int max)
{
    if (msg->question_count < 1)
        return 0;
    constexpr size_t kNameBuf = VN_DNS_MAX_NAME_LEN + 2;
    char wanted[kNameBuf], owner[kNameBuf];
    if (dns_decode_name(msg->packet, msg->questions[0].name.p, msg->packet.len, wanted,
                        sizeof(wanted)) < 0)
        return 0;
    // Each step moves from the wanted name to its alias target, or takes the wanted name's
    // addresses when it has no alias (a name with an alias has no other data, RFC 1034 3.6.2);
    // a chain longer than the answer section must loop.
    for (int step = 0; step <= msg->answer_count; step++) {
        int found = 0;
        const vn_dns_resource_record *alias = nullptr;
        for (int i = 0; i < msg->answer_count; i++) {
            const vn_dns_resource_record &rr = msg->answers[i];
            if ((rr.type != VN_DNS_A_RECORD && rr.type != VN_DNS_CNAME_RECORD) || rr.rr_class != 1)
                continue;
            if (dns_decode_name(msg->packet, rr.name.p, msg->packet.len, owner, sizeof(owner)) <
                    0 ||
                !dns_same_name(owner, wanted))
                continue;
            if (rr.type == VN_DNS_CNAME_RECORD) {
                if (alias == nullptr)
                    alias = &rr;
            } else if (rr.data.len == 4) {
                if (found < max)
                    memcpy(&addrs[found], rr.data.p, 4);
                found++;
            }
        }
        if (alias == nullptr)
            return found < max ? found : max;
        if (vn_dns_parse_record_data(msg, alias, wanted, sizeof(wanted)) != 0)
            return 0;
    }
    return 0;
}
