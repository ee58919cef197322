// Parses arbitrary bytes as a DNS message and, when they parse, reads every record through
// every accessor, checks that every view stays inside the packet and every decoded name is
// terminated within its buffer, then writes the message again from what was read and parses
// that, which must give the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dns/encode.hpp"
#include "dns/internal.hpp"
#include "dns/message.hpp"
#include "fuzz_check.hpp"
#include "util/mbuf.hpp"

namespace
{

// Volatile, so the compiler must keep the sums stored here and with them the byte reads in touch.
volatile unsigned s_sink;

// Pointers are compared as integers because the slice may not belong to the packet at all. The
// offset is bounded before it is subtracted, so nothing wraps: in a 20-byte packet, a slice at
// offset 12 passes with length 8 (8 <= 20 - 12) and fails with length 9.
bool inside(const vn_str &packet, const vn_str &s)
{
    // An empty slice refers to no bytes, so its pointer may be anything, null included.
    if (s.len == 0)
        return true;
    auto start = reinterpret_cast<uintptr_t>(packet.p), p = reinterpret_cast<uintptr_t>(s.p);
    return p >= start && p - start <= packet.len && s.len <= packet.len - (p - start);
}

void touch(const vn_str &s)
{
    unsigned sum = 0;
    for (size_t i = 0; i < s.len; i++)
        sum += static_cast<unsigned char>(s.p[i]);
    s_sink = sum;
}

// Decodes a name into buffers of several sizes; the full text, or false when it fails.
bool decode_checked(const vn_dns_message &m, const vn_str &name, std::string *text)
{
    int full = -2;
    for (size_t room : {size_t{1}, size_t{5}, size_t{64}, size_t{256}}) {
        char *dst = static_cast<char *>(malloc(room)); // exact size: an overrun is caught
        // The decoder itself, which tells a failure (-1) from the root name (0); the public
        // function gives 0 for both.
        int rc = dns_decode_name(m.packet, name.p, m.packet.len, dst, room);
        FUZZ_CHECK(rc >= -1 && rc <= static_cast<int>(VN_DNS_MAX_NAME_LEN));
        if (rc < 0) {
            FUZZ_CHECK(dst[0] == '\0');
        } else {
            FUZZ_CHECK(static_cast<size_t>(rc) < room && dst[rc] == '\0');
            if (room == 256)
                text->assign(dst, static_cast<size_t>(rc));
        }
        if (room == 256)
            full = rc;
        free(dst);
    }
    return full >= 0;
}

// What one record read as, kept for writing it again; ok is false when the name or a CNAME target
// has no text that would come back the same.
struct Read {
    std::string name;
    std::string data; // A: 4 bytes; CNAME: the target; others: raw
    bool ok;
};

Read read_record(const vn_dns_message &m, const vn_dns_resource_record &rr, bool answer)
{
    FUZZ_CHECK(inside(m.packet, rr.name) && rr.name.len >= 1);
    FUZZ_CHECK(rr.kind == (answer ? VN_DNS_RECORD_ANSWER : VN_DNS_RECORD_QUESTION));
    FUZZ_CHECK(rr.type >= 0 && rr.type <= 0xffff && rr.rr_class >= 0 && rr.rr_class <= 0xffff);
    touch(rr.name);
    // Braced initialisers run left to right, so r.name is already constructed when decode_checked
    // assigns to it.
    Read r{"", "", decode_checked(m, rr.name, &r.name)};
    // A label that holds a '.' at the end of the text would be written as the root.
    r.ok = r.ok && (r.name.empty() || r.name.back() != '.');
    if (!answer)
        return r;
    FUZZ_CHECK(inside(m.packet, rr.data));
    touch(rr.data);
    char buf[256];
    int rc = vn_dns_parse_record_data(&m, &rr, buf, sizeof(buf));
    if (rr.type == VN_DNS_A_RECORD) {
        FUZZ_CHECK((rc == 0) == (rr.data.len == 4));
        // Kept raw even when the length is not 4, so a malformed A record is also written again
        // byte for byte.
        r.data.assign(rr.data.p, rr.data.len);
        if (rc == 0)
            FUZZ_CHECK(memcmp(buf, rr.data.p, 4) == 0);
    } else if (rr.type == VN_DNS_CNAME_RECORD) {
        if (rc == 0) {
            FUZZ_CHECK(strlen(buf) < sizeof(buf));
            r.data = buf;
            r.ok = r.ok && (r.data.empty() || r.data.back() != '.');
        } else {
            // With no target text there is nothing to encode, and this one record makes the whole
            // message skip the rewrite.
            r.ok = false;
        }
    } else {
        FUZZ_CHECK(rc == -1);
        r.data.assign(rr.data.p, rr.data.len);
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The bound also keeps the casts of size to int exact.
    if (size > 0xffff)
        return 0;
    const char *buf = reinterpret_cast<const char *>(data);
    vn_dns_message m;
    if (vn_parse_dns(buf, static_cast<int>(size), &m) != 0)
        return 0;
    FUZZ_CHECK(m.question_count >= 0 && m.question_count <= VN_DNS_MAX_RECORDS);
    FUZZ_CHECK(m.answer_count >= 0 && m.answer_count <= VN_DNS_MAX_RECORDS);

    Read q[VN_DNS_MAX_RECORDS], a[VN_DNS_MAX_RECORDS];
    bool all_ok = true;
    // The &= does not short-circuit, so later records are still read and checked after one has
    // failed.
    for (int i = 0; i < m.question_count; i++)
        all_ok &= (q[i] = read_record(m, m.questions[i], false)).ok;
    for (int i = 0; i < m.answer_count; i++)
        all_ok &= (a[i] = read_record(m, m.answers[i], true)).ok;

    int a_count = 0;
    for (int type : {VN_DNS_A_RECORD, VN_DNS_CNAME_RECORD}) {
        vn_dns_resource_record *prev = nullptr;
        int seen = 0;
        // Null starts the search, and each record found is the cursor for the next call.
        while ((prev = vn_dns_next_record(&m, type, prev)) != nullptr) {
            FUZZ_CHECK(prev->type == type && prev >= m.answers &&
                       prev < m.answers + m.answer_count);
            seen++;
        }
        if (type == VN_DNS_A_RECORD)
            a_count = seen;
    }
    in_addr addrs[VN_DNS_MAX_RECORDS];
    int n = vn_dns_get_addresses(&m, addrs, VN_DNS_MAX_RECORDS);
    // An upper bound, not an equality: a_count includes A records whose data is not 4 bytes long.
    FUZZ_CHECK(n >= 0 && n <= a_count);

    mbuf out;
    mbuf_init(&out, 0);
    size_t copied = vn_dns_copy_questions(&out, &m);
    // The question section starts right after the 12-byte header and is copied verbatim; with
    // nothing copied, out.buf is not touched.
    FUZZ_CHECK(copied == out.len && (copied == 0 || memcmp(out.buf, buf + 12, copied) == 0));
    mbuf_free(&out);

    // Written again from what was read: the same records come back.
    if (!all_ok)
        return 0;
    mbuf_init(&out, 0);
    vn_dns_message head{};
    head.id = m.id;
    head.flags = m.flags;
    head.question_count = m.question_count;
    head.answer_count = m.answer_count;
    // The counts go out first, so exactly that many records must follow, questions before answers.
    // One refused record clears written, and the incomplete message is never parsed.
    bool written = vn_dns_insert_header(&out, 0, &head) == 12;
    for (int i = 0; written && i < m.question_count; i++)
        written = vn_dns_encode_record(&out, &m.questions[i], q[i].name.data(), q[i].name.size(),
                                       nullptr, 0) > 0;
    for (int i = 0; written && i < m.answer_count; i++)
        written = vn_dns_encode_record(&out, &m.answers[i], a[i].name.data(), a[i].name.size(),
                                       a[i].data.data(), a[i].data.size()) > 0;
    if (written) {
        vn_dns_message again;
        FUZZ_CHECK(vn_parse_dns(out.buf, static_cast<int>(out.len), &again) == 0);
        FUZZ_CHECK(again.id == m.id && again.flags == m.flags);
        FUZZ_CHECK(again.question_count == m.question_count &&
                   again.answer_count == m.answer_count);
        for (int i = 0; i < m.question_count; i++) {
            // Reading through read_record repeats its slice and decode checks on the new packet.
            // Names are compared as decoded text, since their encoded bytes may differ.
            Read r = read_record(again, again.questions[i], false);
            FUZZ_CHECK(r.ok && r.name == q[i].name);
            FUZZ_CHECK(again.questions[i].type == m.questions[i].type);
            FUZZ_CHECK(again.questions[i].rr_class == m.questions[i].rr_class);
        }
        for (int i = 0; i < m.answer_count; i++) {
            Read r = read_record(again, again.answers[i], true);
            FUZZ_CHECK(r.ok && r.name == a[i].name && r.data == a[i].data);
            FUZZ_CHECK(again.answers[i].type == m.answers[i].type);
            FUZZ_CHECK(again.answers[i].ttl == m.answers[i].ttl);
        }
    }
    // Freed only now because the records in again point into this buffer.
    mbuf_free(&out);
    return 0;
}
