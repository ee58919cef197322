// DNS messages: parsing with its count and pointer limits, decoding names into bounded
// buffers, record data, the addresses of an answer, writing names and records, and every
// proper prefix of a valid message failing cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dns/encode.hpp"
#include "dns/message.hpp"
#include "dns_test_util.hpp"
#include "util/mbuf.hpp"

using namespace dnstest;

namespace
{

// Record type numbers as they stand on the wire, for the messages built by hand. The library is
// then asked with its own constants, such as VN_DNS_A_RECORD for a record built with kA, so the
// two sets have to agree.
constexpr unsigned kA = 1, kCname = 5, kMx = 15;

// The bytes in an exact-size heap block, so that a read one byte too far is caught.
struct Exact {
    // An empty string still gets one byte of storage while len stays 0, so the parser receives a
    // real pointer together with a length of zero. EveryProperPrefixFails depends on this for its
    // prefix of 0 bytes.
    explicit Exact(const std::string &s) : len(s.size()), p(new char[s.size() ? s.size() : 1])
    {
        memcpy(p.get(), s.data(), s.size());
    }
    size_t len;
    std::unique_ptr<char[]> p;
};

// Decodes a name for comparison in one expression: the text, or "<fail>" when the decoder returns
// a negative value. rc, if given, is set before that early return, so the caller sees failures
// too.
std::string decode(const vn_dns_message &m, const vn_str &name, size_t room = 300,
                   int *rc = nullptr)
{
    // Filled with 'Z' rather than zeros, so a terminator found below must have been written by the
    // decoder.
    std::vector<char> dst(room, 'Z');
    int n = vn_dns_uncompress_name(&m, &name, dst.data(), room);
    if (rc != nullptr)
        *rc = n;
    if (n < 0)
        return "<fail>";
    EXPECT_EQ(strlen(dst.data()), static_cast<size_t>(n));
    return dst.data();
}

// A reply: www.example.com A, answered by a CNAME to web.example.net (compressed against the
// question) and that name's address.
const std::string kQuestion = question(wname("www.example.com"), kA);
// The offsets follow from the sizes: the header takes 12 bytes, the question 21 (a 17-byte name
// plus type and class), and a record with a pointer as its name has 12 bytes before its data. The
// CNAME's data thus starts at 12 + 21 + 12 = 45, where the second answer's name points. kQuestion
// must be defined first, as both are initialized in order of definition.
const std::string kReply = header(0x1234, 0x8180, 1, 2) + kQuestion +
                           answer(ptr(12), kCname, 1, 300, wname("web.example.net")) +
                           answer(ptr(12 + 21 + 12), kA, 1, 60, ipv4("10.1.2.3"));

TEST(DnsParse, ReplyWithCompressedNames)
{
    // The parsed message points into this block instead of copying it, as the check on packet.p
    // shows, so the block must outlive m.
    Exact in(kReply);
    vn_dns_message m;
    ASSERT_EQ(vn_parse_dns(in.p.get(), static_cast<int>(in.len), &m), 0);
    EXPECT_EQ(m.packet.p, in.p.get());
    EXPECT_EQ(m.packet.len, in.len);
    // Compared as bytes because the id is not converted to host order: on a little-endian machine
    // it reads as 0x3412. The flags and counts are converted and compare as plain numbers.
    EXPECT_EQ(memcmp(&m.id, "\x12\x34", 2), 0); // as stored on the wire
    EXPECT_EQ(m.flags, 0x8180);
    ASSERT_EQ(m.question_count, 1);
    ASSERT_EQ(m.answer_count, 2);

    const vn_dns_resource_record &q = m.questions[0];
    EXPECT_EQ(q.kind, VN_DNS_RECORD_QUESTION);
    EXPECT_EQ(q.name.len, 17u); // up to and including its zero byte
    EXPECT_EQ(decode(m, q.name), "www.example.com");
    EXPECT_EQ(q.type, 1);
    EXPECT_EQ(q.rr_class, 1);

    const vn_dns_resource_record &alias = m.answers[0];
    EXPECT_EQ(alias.kind, VN_DNS_RECORD_ANSWER);
    EXPECT_EQ(alias.name.len, 2u); // a pointer to offset 12
    EXPECT_EQ(decode(m, alias.name), "www.example.com");
    EXPECT_EQ(alias.ttl, 300);
    char target[64];
    ASSERT_EQ(vn_dns_parse_record_data(&m, &alias, target, sizeof(target)), 0);
    EXPECT_STREQ(target, "web.example.net");

    const vn_dns_resource_record &addr = m.answers[1];
    EXPECT_EQ(decode(m, addr.name), "web.example.net"); // a pointer into the CNAME's data
    in_addr a{};
    ASSERT_EQ(vn_dns_parse_record_data(&m, &addr, &a, sizeof(a)), 0);
    EXPECT_EQ(dotted(a), "10.1.2.3");

    // A null previous record starts the search at the first answer. Passing a found record
    // continues after it, so the second call finds nothing more.
    EXPECT_EQ(vn_dns_next_record(&m, VN_DNS_A_RECORD, nullptr), &m.answers[1]);
    EXPECT_EQ(vn_dns_next_record(&m, VN_DNS_A_RECORD, &m.answers[1]), nullptr);
    EXPECT_EQ(vn_dns_next_record(&m, VN_DNS_CNAME_RECORD, nullptr), &m.answers[0]);
    EXPECT_EQ(vn_dns_next_record(&m, kMx, nullptr), nullptr);

    in_addr addrs[4];
    ASSERT_EQ(vn_dns_get_addresses(&m, addrs, 4), 1);
    EXPECT_EQ(dotted(addrs[0]), "10.1.2.3");
}

TEST(DnsParse, Messages)
{
    // The question's name sits right after the 12-byte header, so ptr(12) in the answers below
    // refers to it.
    const std::string q = question(wname("a.b"), kA);
    std::string forty;
    // Each of these answers takes 16 bytes, 12 before the data and 4 of address. Cutting the text
    // to 32 * 16 bytes therefore leaves exactly 32 whole records.
    for (int i = 0; i < 40; i++)
        forty += answer(ptr(12), kA, 1, 1, ipv4("10.0.0.1"));
    // Literals holding raw bytes pass an explicit length, since they may contain zeros, and are
    // split after a hex escape, which would otherwise swallow following letters that are hex
    // digits ("\x05ab"). In the case for data past the end, 14 of 16 bytes remain, so 2 of the 4
    // announced data bytes are there.
    struct Case {
        const char *name;
        std::string bytes;
        int rc;
        // Compared only when rc is 0; the zeros in failing cases are fillers.
        int questions, answers;
    } cases[] = {
        {"header only", header(1, 0, 0, 0), 0, 0, 0},
        {"short header", header(1, 0, 0, 0).substr(0, 11), -1, 0, 0},
        {"40 answers read as 32", header(1, 0x8000, 1, 40) + q + forty, 0, 1, 32},
        {"surplus answers never read", header(1, 0x8000, 1, 40) + q + forty.substr(0, 32 * 16), 0,
         1, 32},
        {"answer announced, missing", header(1, 0x8000, 1, 1) + q, -1, 0, 0},
        {"empty data at the end", header(1, 0x8000, 1, 1) + q + answer(ptr(12), 99, 1, 5, ""), 0, 1,
         1},
        {"data past the end",
         header(1, 0x8000, 1, 1) + q + answer(ptr(12), kA, 1, 5, "abcd").substr(0, 14), -1, 0, 0},
        {"label past the end",
         header(1, 0, 1, 0) + std::string("\x05"
                                          "ab",
                                          3),
         -1, 0, 0},
        {"extended label type",
         header(1, 0, 1, 0) +
             std::string("\x41"
                         "a\0",
                         3) +
             u16(1) + u16(1),
         -1, 0, 0},
        {"type cut short", header(1, 0, 1, 0) + wname("a") + std::string("\0\x01\0", 3), -1, 0, 0},
        {"authority and additional not read", header(1, 0, 1, 0, 5, 5) + q, 0, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exact in(c.bytes);
        vn_dns_message m;
        ASSERT_EQ(vn_parse_dns(in.p.get(), static_cast<int>(in.len), &m), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(m.question_count, c.questions);
            EXPECT_EQ(m.answer_count, c.answers);
        }
    }
}

TEST(DnsName, Decoding)
{
    // Two labels of 3 and 7 characters; at 12 + 13 a pointer loop, at 12 + 17 a chain of
    // 15 pointers back to the name, then a 16th.
    std::string body = wname("abc.defghij");
    body += ptr(12 + 15) + ptr(12 + 13);
    for (unsigned i = 0; i < 16; i++)
        body += ptr(i == 0 ? 12 : 12 + 17 + 2 * (i - 1));
    body += std::string("\x03"
                        "abc",
                        4) +
            ptr(12); // a label before a pointer
    std::string long_name;
    for (int i = 0; i < 4; i++)
        long_name += std::string(i < 3 ? 63 : 61, 'a' + i) + (i < 3 ? "." : ""); // 253
    size_t long_at = 12 + body.size();
    body += wname(long_name);
    size_t too_long_at = 12 + body.size();
    body += wname(long_name + "x");
    std::string pkt = header(0, 0, 0, 0) + body;
    Exact in(pkt);
    vn_dns_message m;
    ASSERT_EQ(vn_parse_dns(in.p.get(), static_cast<int>(in.len), &m), 0);
    auto at = [&](size_t off) { return vn_str{in.p.get() + off, 2}; };

    struct Case {
        const char *name;
        size_t off;
        size_t room;
        std::string want; // "<fail>": 0 and the empty text
    } cases[] = {
        {"fits", 12, 12, "abc.defghij"},
        {"one byte short of its terminator", 12, 11, "<fail>"},
        {"only the first label fits", 12, 7, "<fail>"},
        {"no room at all", 12, 1, "<fail>"},
        {"pointer loop", 12 + 13, 300, "<fail>"},
        {"15 pointers", 12 + 17 + 2 * 14, 300, "abc.defghij"},
        {"16 pointers", 12 + 17 + 2 * 15, 300, "<fail>"},
        {"label then pointer", 12 + 17 + 32, 300, "abc.abc.defghij"},
        {"253 characters", long_at, 300, long_name},
        {"254 characters", too_long_at, 300, "<fail>"},
        {"outside the message", pkt.size(), 300, "<fail>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vn_str name = at(c.off);
        std::vector<char> dst(c.room + 1, 'Z'); // one guard byte
        int rc = vn_dns_uncompress_name(&m, &name, dst.data(), c.room);
        EXPECT_EQ(dst[c.room], 'Z');
        if (c.want == "<fail>") {
            EXPECT_EQ(rc, 0); // never a negative count
            EXPECT_EQ(dst[0], '\0');
        } else {
            EXPECT_EQ(rc, static_cast<int>(c.want.size()));
            EXPECT_EQ(std::string(dst.data()), c.want);
        }
    }
    // The root name is the empty text.
    std::string root_pkt = header(0, 0, 1, 0) + question(wname(""), 2);
    Exact root(root_pkt);
    ASSERT_EQ(vn_parse_dns(root.p.get(), static_cast<int>(root.len), &m), 0);
    int rc = 0;
    EXPECT_EQ(decode(m, m.questions[0].name, 4, &rc), "");
    EXPECT_EQ(rc, 0);
}

TEST(DnsRecordData, ByType)
{
    // All five answers parse, because their data lies inside the message. Whether the data suits
    // the record type is decided later, by vn_dns_parse_record_data.
    std::string pkt = header(1, 0x8000, 1, 5) + question(wname("x"), kA) +
                      answer(ptr(12), kA, 1, 1, ipv4("1.2.3.4")) +
                      answer(ptr(12), kA, 1, 1, "12345") + // not 4 bytes
                      answer(ptr(12), kA, 1, 1, "123") +
                      answer(ptr(12), kCname, 1, 1,
                             std::string("\x05"
                                         "ab",
                                         3)) + // bad name
                      answer(ptr(12), kMx, 1, 1, u16(10) + wname("mx"));
    Exact in(pkt);
    vn_dns_message m;
    ASSERT_EQ(vn_parse_dns(in.p.get(), static_cast<int>(in.len), &m), 0);
    char buf[64];
    EXPECT_EQ(vn_dns_parse_record_data(&m, &m.answers[0], buf, 4), 0);
    EXPECT_EQ(std::string(buf, 4), ipv4("1.2.3.4"));
    EXPECT_EQ(vn_dns_parse_record_data(&m, &m.answers[0], buf, 3), -1);
    // Refilled because the first call left an address in buf; the check of buf[0] below could not
    // otherwise tell an untouched buffer from a written one.
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(vn_dns_parse_record_data(&m, &m.answers[1], buf, sizeof(buf)), -1);
    EXPECT_EQ(buf[0], 'Z'); // nothing of the next record handed out
    EXPECT_EQ(vn_dns_parse_record_data(&m, &m.answers[2], buf, sizeof(buf)), -1);
    // The label announces 5 bytes where the record's data holds 2.
    EXPECT_EQ(vn_dns_parse_record_data(&m, &m.answers[3], buf, sizeof(buf)), -1);
    // The MX data is well formed, but this call does not decode that type and refuses it.
    EXPECT_EQ(vn_dns_parse_record_data(&m, &m.answers[4], buf, sizeof(buf)), -1);
}

TEST(DnsAddresses, FollowOnlyTheAskedNameAndItsAliases)
{
    const std::string q = question(wname("WWW.example.com"), kA);
    struct Case {
        const char *name;
        std::string answers;
        // Goes into the header as the answer count, so it must equal the number of records in
        // answers: a higher one fails to parse, and with a lower one the last records go unread.
        int count;
        std::vector<std::string> want;
    } cases[] = {
        {"direct, case differs",
         answer(wname("www.EXAMPLE.com"), kA, 1, 1, ipv4("1.1.1.1")) +
             answer(ptr(12), kA, 1, 1, ipv4("1.1.1.2")),
         2,
         {"1.1.1.1", "1.1.1.2"}},
        {"another owner is not taken",
         answer(wname("evil.example"), kA, 1, 1, ipv4("6.6.6.6")) +
             answer(ptr(12), kA, 1, 1, ipv4("1.1.1.1")),
         2,
         {"1.1.1.1"}},
        {"only another owner", answer(wname("evil.example"), kA, 1, 1, ipv4("6.6.6.6")), 1, {}},
        {"chain of two aliases, answers out of order",
         answer(wname("c.example"), kA, 1, 1, ipv4("3.3.3.3")) +
             answer(wname("b.example"), kCname, 1, 1, wname("c.example")) +
             answer(ptr(12), kCname, 1, 1, wname("b.example")) +
             answer(wname("b.example"), kA, 1, 1, ipv4("6.6.6.6")),
         4,
         {"3.3.3.3"}},
        {"alias loop",
         answer(ptr(12), kCname, 1, 1, wname("b.example")) +
             answer(wname("b.example"), kCname, 1, 1, wname("www.example.com")),
         2,
         {}},
        {"wrong class", answer(ptr(12), kA, 3, 1, ipv4("1.1.1.1")), 1, {}},
        {"short address", answer(ptr(12), kA, 1, 1, "123"), 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Exact in(header(1, 0x8180, 1, static_cast<unsigned>(c.count)) + q + c.answers);
        vn_dns_message m;
        ASSERT_EQ(vn_parse_dns(in.p.get(), static_cast<int>(in.len), &m), 0);
        in_addr addrs[8];
        int n = vn_dns_get_addresses(&m, addrs, 8);
        // Stops the test on a mismatch, because the loop below indexes c.want up to n.
        ASSERT_EQ(n, static_cast<int>(c.want.size()));
        for (int i = 0; i < n; i++)
            EXPECT_EQ(dotted(addrs[i]), c.want[static_cast<size_t>(i)]);
    }
}

// Encodes the first len bytes of text and returns just what was appended, with the encoder's
// result in rc.
std::string encode_name(const std::string &text, size_t len, int *rc)
{
    mbuf b;
    mbuf_init(&b, 0);
    // Something already in the buffer shows that the encoder appends behind existing bytes, and
    // that a failure takes back its own output alone.
    mbuf_append(&b, "pre", 3);
    *rc = vn_dns_encode_name(&b, text.data(), len);
    std::string out(b.buf + 3, b.len - 3);
    mbuf_free(&b);
    return out;
}

TEST(DnsEncode, Names)
{
    const std::string l63(63, 'x'), l64(64, 'x');
    std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y');
    struct Case {
        const char *name;
        std::string text;
        size_t len;       // npos: the whole text
        // Empty can stand for failure because no valid encoding is empty: even the root is one
        // zero byte.
        std::string want; // empty: fails
    } cases[] = {
        {"two labels", "www.example", std::string::npos, wname("www.example")},
        {"final dot is the root", "www.example.", std::string::npos, wname("www.example")},
        {"empty is the root", "", std::string::npos, std::string(1, '\0')},
        {"dot is the root", ".", std::string::npos, std::string(1, '\0')},
        {"length bounds the labels", "www.example.com", 3, wname("www")},
        {"length ends in a dot", "www.example.com", 4, wname("www")},
        {"63-byte label", l63, std::string::npos, wname(l63)},
        {"64-byte label", l64, std::string::npos, ""},
        {"empty label inside", "a..b", std::string::npos, ""},
        {"leading dot", ".a", std::string::npos, ""},
        {"two final dots", "a..", std::string::npos, ""},
        {"253 characters", n253, std::string::npos, wname(n253)},
        {"253 characters and a final dot", n253 + ".", std::string::npos, wname(n253)},
        {"254 characters", n253 + "y", std::string::npos, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        size_t len = c.len == std::string::npos ? c.text.size() : c.len;
        std::string got = encode_name(c.text, len, &rc);
        if (c.want.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(got, ""); // nothing left behind
        } else {
            EXPECT_EQ(rc, static_cast<int>(c.want.size()));
            EXPECT_EQ(hex(got), hex(c.want));
        }
    }
}

TEST(DnsEncode, ReplyFromParsedQueryRoundTrips)
{
    Exact in(header(0xbeef, 0x0100, 1, 0) + question(wname("www.example.com"), kA));
    vn_dns_message query;
    ASSERT_EQ(vn_parse_dns(in.p.get(), static_cast<int>(in.len), &query), 0);

    mbuf b;
    mbuf_init(&b, 0);
    // The name's 17 bytes plus 2 each for type and class.
    ASSERT_EQ(vn_dns_copy_questions(&b, &query), 17u + 4);
    vn_dns_resource_record rr{};
    rr.kind = VN_DNS_RECORD_ANSWER;
    rr.type = VN_DNS_CNAME_RECORD;
    rr.rr_class = 1;
    rr.ttl = 300;
    const char *target = "web.example.net";
    // The owner name takes 17 bytes, the type, class, TTL and data length take 10, and the target
    // 17. A CNAME's data is passed as dotted text and encoded as a name, whereas the A record
    // below takes its 4 address bytes as they are.
    EXPECT_EQ(vn_dns_encode_record(&b, &rr, "www.example.com", 15, target, strlen(target)),
              17 + 10 + 17);
    rr.type = VN_DNS_A_RECORD;
    rr.ttl = 60;
    EXPECT_EQ(vn_dns_encode_record(&b, &rr, target, strlen(target), ipv4("10.1.2.3").data(), 4),
              17 + 10 + 4);
    // Refused records leave nothing behind.
    size_t before = b.len;
    // The kind stays zero, which is refused although the owner name "a" is valid.
    vn_dns_resource_record none{};
    EXPECT_EQ(vn_dns_encode_record(&b, &none, "a", 1, "x", 1), -1);
    rr.type = VN_DNS_CNAME_RECORD;
    // The owner name is valid and only the data fails, so whatever was written before the failure
    // must be taken back. The next call fails on the owner itself.
    EXPECT_EQ(vn_dns_encode_record(&b, &rr, "a", 1, "b..c", 4), -1);
    EXPECT_EQ(vn_dns_encode_record(&b, &rr, "a..b", 4, "c", 1), -1);
    EXPECT_EQ(b.len, before);

    vn_dns_message reply{};
    // Copied as stored, in wire order, so the bytes be ef go out again without conversion.
    reply.id = query.id;
    reply.flags = 0x8180;
    reply.question_count = 1;
    reply.answer_count = 2;
    // The header goes in last, at offset 0, pushing the 21 + 44 + 31 = 96 bytes already written
    // behind it.
    ASSERT_EQ(vn_dns_insert_header(&b, 0, &reply), 12);
    std::string wire(b.buf, b.len);
    mbuf_free(&b);

    // The same bytes as the reply written by hand, without compression.
    std::string want = header(0xbeef, 0x8180, 1, 2) + question(wname("www.example.com"), kA) +
                       answer(wname("www.example.com"), kCname, 1, 300, wname(target)) +
                       answer(wname(target), kA, 1, 60, ipv4("10.1.2.3"));
    EXPECT_EQ(hex(wire), hex(want));
}

// Every proper prefix of a valid message (without authority or additional records, which are
// not read) fails to parse, and reading it never leaves the prefix.
TEST(DnsParse, EveryProperPrefixFails)
{
    // The last answer has empty data, so the message ends with its 2-byte length field, and
    // cutting a single byte already breaks that field. The second question has a pointer as its
    // name, which puts a cut inside a pointer among the prefixes.
    std::string big = header(7, 0x8180, 2, 3) + question(wname("a.example"), kA) +
                      question(ptr(12), kMx) + answer(ptr(12), kCname, 1, 9, wname("b.example")) +
                      answer(wname("b.example"), kA, 1, 9, ipv4("1.2.3.4")) +
                      answer(ptr(12), 99, 1, 9, "");
    const std::string messages[] = {
        kReply,
        big,
        header(1, 0x0100, 1, 0) + question(wname("www.example.com"), kA),
        header(1, 0x8183, 1, 0) + question(wname(""), 2),
    };
    for (const auto &msg : messages) {
        SCOPED_TRACE(hex(msg));
        {
            // The uncut message must parse, or the failures below would prove nothing about the
            // cuts.
            Exact whole(msg);
            vn_dns_message m;
            ASSERT_EQ(vn_parse_dns(whole.p.get(), static_cast<int>(whole.len), &m), 0);
        }
        // Below 12 bytes the header itself is incomplete; from there on it still announces records
        // that the prefix no longer holds in full.
        for (size_t n = 0; n < msg.size(); n++) {
            Exact cut(msg.substr(0, n));
            vn_dns_message m;
            EXPECT_EQ(vn_parse_dns(cut.p.get(), static_cast<int>(cut.len), &m), -1) << n;
        }
    }
}

} // namespace
