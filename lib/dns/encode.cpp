// Writing DNS messages: header, uncompressed names, records, the echoed question section,
// and queries and other messages queued on a connection with the framing of its transport.
#include "dns/encode.hpp"

#include <cstring>

#include "core/conn.hpp"
#include "dns/internal.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

int vn_dns_tid = 0;

namespace
{

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabel = 63;     // RFC 1035 2.3.4
constexpr size_t kMaxWireName = 255; // RFC 1035 2.3.4, the final zero byte included
constexpr size_t kQueryBufSize = 64; // a query's buffer starts this large

void put16(unsigned char *p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char *p, uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}

// Appends n bytes or leaves the buffer as it was; false when it could not grow.
bool append(mbuf *io, const void *data, size_t n)
{
    return n == 0 || mbuf_append(io, data, n) == n;
}

// A reply too large for a datagram (RFC 1035 4.2.1): its header with TC set, its questions
// and as many of its answers as fit whole into VN_DNS_UDP_MAX bytes at out. The client asks
// again over TCP for the whole reply. Returns the bytes written.
size_t truncate_reply(const char *msg, size_t len, unsigned char *out)
{
    size_t keep = kHeaderSize;
    unsigned questions = 0, answers = 0;
    vn_dns_message parsed;
    if (vn_parse_dns(msg, static_cast<int>(len), &parsed) == 0) {
        auto end_of = [msg](const char *p, size_t n) { return static_cast<size_t>(p + n - msg); };
        for (int i = 0; i < parsed.question_count; i++) {
            const vn_dns_resource_record &q = parsed.questions[i];
            size_t end = end_of(q.name.p, q.name.len) + 4;
            if (end > VN_DNS_UDP_MAX)
                break;
            keep = end;
            questions++;
        }
        for (int i = 0;
             questions == static_cast<unsigned>(parsed.question_count) && i < parsed.answer_count;
             i++) {
            const vn_dns_resource_record &a = parsed.answers[i];
            size_t end = end_of(a.data.p, a.data.len);
            if (end > VN_DNS_UDP_MAX)
                break;
            keep = end;
            answers++;
        }
    }
    memcpy(out, msg, keep);
    out[2] |= VN_DNS_FLAG_TRUNCATED >> 8;
    put16(out + 4, questions);
    put16(out + 6, answers);
    put16(out + 8, 0);
    put16(out + 10, 0);
    return keep;
}

} // namespace

int dns_encoded_name_length(const char *name, size_t len)
{
    // A final '.' is the root, written as the terminating zero byte that every name has.
    if (len > 0 && name[len - 1] == '.')
        len--;
    if (len == 0)
        return 1;
    size_t wire = 1;
    for (size_t pos = 0;;) {
        const void *dot = memchr(name + pos, '.', len - pos);
        size_t end =
            dot != nullptr ? static_cast<size_t>(static_cast<const char *>(dot) - name) : len;
        size_t label = end - pos;
        // An empty label would put a zero byte inside the name and end it there.
        if (label == 0 || label > kMaxLabel)
            return -1;
        wire += 1 + label;
        if (wire > kMaxWireName)
            return -1;
        if (dot == nullptr)
            return static_cast<int>(wire);
        pos = end + 1;
    }
}

int dns_build_query(mbuf *io, const char *name, int query_type, uint16_t id)
{
    vn_dns_message head{};
    head.id = id;
    head.flags = VN_DNS_FLAG_RECURSION_DESIRED;
    head.question_count = 1;
    vn_dns_resource_record q{};
    q.type = query_type;
    q.rr_class = 1; // IN
    q.kind = VN_DNS_RECORD_QUESTION;
    size_t start = io->len;
    if (vn_dns_insert_header(io, start, &head) == 0 ||
        vn_dns_encode_record(io, &q, name, strlen(name), nullptr, 0) < 0) {
        io->len = start;
        return -1;
    }
    return static_cast<int>(io->len - start);
}

uint16_t dns_random_id()
{
    return static_cast<uint16_t>(kt_random_u32());
}

int vn_dns_insert_header(mbuf *io, size_t pos, const vn_dns_message *msg)
{
    unsigned char h[kHeaderSize] = {};
    memcpy(h, &msg->id, 2);
    put16(h + 2, msg->flags);
    put16(h + 4, static_cast<unsigned>(msg->question_count) & 0xffff);
    put16(h + 6, static_cast<unsigned>(msg->answer_count) & 0xffff);
    return static_cast<int>(mbuf_insert(io, pos, h, sizeof(h)));
}

size_t vn_dns_copy_questions(mbuf *io, const vn_dns_message *msg)
{
    if (msg->question_count <= 0 || msg->packet.len < kHeaderSize)
        return 0;
    const vn_dns_resource_record &last = msg->questions[msg->question_count - 1];
    const char *begin = msg->packet.p + kHeaderSize;
    const char *end = last.name.p + last.name.len + 4;
    if (end < begin || end > msg->packet.p + msg->packet.len)
        return 0;
    size_t n = static_cast<size_t>(end - begin);
    return append(io, begin, n) ? n : 0;
}

int vn_dns_encode_name(mbuf *io, const char *name, size_t len)
{
    int wire = dns_encoded_name_length(name, len);
    if (wire < 0)
        return -1;
    // Checked first and then written in one go, so that a refused name leaves nothing.
    unsigned char out[kMaxWireName];
    size_t n = 0;
    if (len > 0 && name[len - 1] == '.')
        len--;
    for (size_t pos = 0; pos < len;) {
        const void *dot = memchr(name + pos, '.', len - pos);
        size_t end =
            dot != nullptr ? static_cast<size_t>(static_cast<const char *>(dot) - name) : len;
        out[n++] = static_cast<unsigned char>(end - pos);
        memcpy(out + n, name + pos, end - pos);
        n += end - pos;
        pos = end + 1;
    }
    out[n++] = 0;
    return append(io, out, n) ? static_cast<int>(n) : -1;
}

int vn_dns_encode_record(mbuf *io, const vn_dns_resource_record *rr, const char *name, size_t nlen,
                         const void *rdata, size_t rlen)
{
    if (rr->kind == VN_DNS_RECORD_NONE)
        return -1;
    size_t start = io->len;
    auto fail = [&] {
        io->len = start;
        return -1;
    };
    if (vn_dns_encode_name(io, name, nlen) < 0)
        return fail();
    unsigned char fixed[10];
    put16(fixed, static_cast<unsigned>(rr->type) & 0xffff);
    put16(fixed + 2, static_cast<unsigned>(rr->rr_class) & 0xffff);
    if (rr->kind != VN_DNS_RECORD_ANSWER)
        return append(io, fixed, 4) ? static_cast<int>(io->len - start) : fail();
    put32(fixed + 4, static_cast<uint32_t>(rr->ttl));
    if (rr->type == VN_DNS_CNAME_RECORD) {
        // The data length is that of the encoded target, known once it is written.
        put16(fixed + 8, 0);
        if (!append(io, fixed, sizeof(fixed)))
            return fail();
        size_t len_at = io->len - 2;
        int n = vn_dns_encode_name(io, static_cast<const char *>(rdata), rlen);
        if (n < 0)
            return fail();
        put16(reinterpret_cast<unsigned char *>(io->buf) + len_at, static_cast<unsigned>(n));
    } else {
        if (rlen > 0xffff)
            return fail();
        put16(fixed + 8, static_cast<unsigned>(rlen));
        if (!append(io, fixed, sizeof(fixed)) || (rlen > 0 && !append(io, rdata, rlen)))
            return fail();
    }
    return static_cast<int>(io->len - start);
}

void vn_send_dns_message(vn_connection *nc, const void *msg, size_t len)
{
    if (len > 0xffff)
        return;
    // A reply over UDP is cut to what every client takes: a datagram larger than the query
    // asked for would be lost, or would multiply what a forged query's address receives.
    auto *bytes = static_cast<const unsigned char *>(msg);
    if ((nc->flags & VN_F_UDP) && len > VN_DNS_UDP_MAX && (bytes[2] & 0x80) != 0) {
        unsigned char cut[VN_DNS_UDP_MAX];
        size_t n = truncate_reply(static_cast<const char *>(msg), len, cut);
        vn_send(nc, cut, static_cast<int>(n));
        return;
    }
    size_t before = nc->send_mbuf.len;
    size_t framed = len;
    if (!(nc->flags & VN_F_UDP)) {
        unsigned char prefix[2];
        put16(prefix, static_cast<unsigned>(len));
        vn_send(nc, prefix, 2);
        framed += 2;
    }
    vn_send(nc, msg, static_cast<int>(len));
    // A prefix without its message would shift every later message of the stream.
    if (nc->send_mbuf.len != before + framed)
        nc->send_mbuf.len = before;
}

void vn_send_dns_query(vn_connection *nc, const char *name, int query_type)
{
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%s %d", name, query_type));
    uint16_t id = dns_random_id();
    mbuf pkt;
    mbuf_init(&pkt, kQueryBufSize);
    if (dns_build_query(&pkt, name, query_type, id) > 0) {
        vn_dns_tid = id;
        vn_send_dns_message(nc, pkt.buf, pkt.len);
    }
    mbuf_free(&pkt);
}
