// The codec against an independent one (dnspython, through tests/dns/reference_codec.py): for
// every message of its table, parsing its compressed and its uncompressed form gives the
// same header and records, and writing the records with our encoder gives the uncompressed
// form byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "dns/encode.hpp"
#include "dns/message.hpp"
#include "dns_test_util.hpp"
#include "util/mbuf.hpp"
#include "util/reference_tools.hpp"

using namespace dnstest;

namespace
{

// Runs the Python script, turns each tab-separated output line into a Case, and checks our codec
// against it in both directions. Parsing is compared field by field for both wire forms, and
// encoding is compared as one block of bytes with the uncompressed form. Within a line, semicolons
// separate records and vertical bars separate the fields of a record, so the same splitting
// function serves all three levels.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    if (s.empty())
        return out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep))
        out.push_back(item);
    // getline gives no item after a final separator, so the empty last field is added here: "a;"
    // becomes "a" and "". Without it a line with an empty last column would lose a field.
    if (s.back() == sep)
        out.push_back("");
    return out;
}

struct Record {
    std::string name;
    int type, rr_class;
    long ttl;
    std::string form, data; // answers only
};

// One message of the table: the values to expect, and its two wire forms as raw bytes, already
// converted from hex.
struct Case {
    std::string label;
    unsigned id, flags;
    std::vector<Record> questions, answers;
    std::string compressed, plain;
};

std::vector<Record> records(const std::string &field)
{
    std::vector<Record> out;
    for (const std::string &r : split(field, ';')) {
        std::vector<std::string> f = split(r, '|');
        Record rec{f.at(0), std::stoi(f.at(1)), std::stoi(f.at(2)), 0, "", ""};
        if (f.size() == 6) {
            rec.ttl = std::stol(f[3]);
            rec.form = f[4];
            rec.data = f[5];
        }
        out.push_back(rec);
    }
    return out;
}

std::vector<Case> reference_cases()
{
    // Beside this file (CTest also says where the sources are).
    const char *src = getenv("VN_SOURCE_DIR");
    // __FILE__ is the path given to the compiler and may be relative, which is why the environment
    // variable goes first.
    std::string here = __FILE__;
    std::string script = src != nullptr ? std::string(src) + "/tests/dns/reference_codec.py"
                                        : here.substr(0, here.rfind('/')) + "/reference_codec.py";
    std::string out;
    // A failed run gives an empty list, which the test's minimum count turns into a failure.
    if (!vn_test::run_capture("/usr/bin/python3 " + vn_test::shell_quote(script), &out))
        return {};
    std::vector<Case> cases;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f = split(line, '\t');
        // Lines with any other number of fields are not cases and are passed over.
        if (f.size() != 7)
            continue;
        cases.push_back(Case{f[0], static_cast<unsigned>(std::stoul(f[1])),
                             static_cast<unsigned>(std::stoul(f[2])), records(f[3]), records(f[4]),
                             unhex(f[5]), unhex(f[6])});
    }
    return cases;
}

// A DNS name is at most 255 bytes, so 300 leaves room. A failure becomes "<fail>", which shows up
// as a mismatch with the expected name.
std::string name_of(const vn_dns_message &m, const vn_str &name)
{
    char buf[300];
    return vn_dns_uncompress_name(&m, &name, buf, sizeof(buf)) < 0 ? "<fail>" : buf;
}

void expect_parsed(const Case &c, const std::string &wire)
{
    vn_dns_message m;
    ASSERT_EQ(vn_parse_dns(wire.data(), static_cast<int>(wire.size()), &m), 0);
    // The parsed id keeps its wire byte order, so its two bytes are compared as they lie in
    // memory; the flags on the next line are compared as a number.
    EXPECT_EQ(hex(std::string(reinterpret_cast<const char *>(&m.id), 2)), hex(u16(c.id)));
    EXPECT_EQ(m.flags, c.flags);
    // The counts must match before the loops below, which index the parsed arrays by the expected
    // sizes.
    ASSERT_EQ(m.question_count, static_cast<int>(c.questions.size()));
    ASSERT_EQ(m.answer_count, static_cast<int>(c.answers.size()));
    for (size_t i = 0; i < c.questions.size(); i++) {
        const vn_dns_resource_record &q = m.questions[i];
        EXPECT_EQ(name_of(m, q.name), c.questions[i].name);
        EXPECT_EQ(q.type, c.questions[i].type);
        EXPECT_EQ(q.rr_class, c.questions[i].rr_class);
    }
    for (size_t i = 0; i < c.answers.size(); i++) {
        const vn_dns_resource_record &a = m.answers[i];
        const Record &want = c.answers[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(name_of(m, a.name), want.name);
        EXPECT_EQ(a.type, want.type);
        EXPECT_EQ(a.rr_class, want.rr_class);
        EXPECT_EQ(a.ttl, want.ttl);
        char data[300];
        // The form says how to compare the data: an address as dotted text, a cname as a name,
        // since its bytes may contain compression pointers, and anything else as raw hex.
        if (want.form == "a") {
            in_addr addr{};
            ASSERT_EQ(vn_dns_parse_record_data(&m, &a, &addr, sizeof(addr)), 0);
            EXPECT_EQ(dotted(addr), want.data);
        } else if (want.form == "cname") {
            ASSERT_EQ(vn_dns_parse_record_data(&m, &a, data, sizeof(data)), 0);
            EXPECT_EQ(std::string(data), want.data);
        } else {
            EXPECT_EQ(hex(std::string(a.data.p, a.data.len)), want.data);
        }
    }
}

// Uses EXPECT throughout because ASSERT cannot be used in a function that returns a value; a
// failed step is reported and the bytes built so far are still returned.
std::string encoded(const Case &c)
{
    mbuf b;
    mbuf_init(&b, 0);
    vn_dns_message head{};
    uint16_t id = htons(static_cast<uint16_t>(c.id)); // stored as it goes on the wire
    head.id = id;
    head.flags = static_cast<uint16_t>(c.flags);
    head.question_count = static_cast<int>(c.questions.size());
    head.answer_count = static_cast<int>(c.answers.size());
    // A DNS header is always 12 bytes. It goes in first, and the records follow in the order of
    // its counts: questions, then answers.
    EXPECT_EQ(vn_dns_insert_header(&b, 0, &head), 12);
    for (const Record &r : c.questions) {
        vn_dns_resource_record rr{};
        rr.kind = VN_DNS_RECORD_QUESTION;
        rr.type = r.type;
        rr.rr_class = r.rr_class;
        EXPECT_GT(vn_dns_encode_record(&b, &rr, r.name.data(), r.name.size(), nullptr, 0), 0);
    }
    for (const Record &r : c.answers) {
        vn_dns_resource_record rr{};
        rr.kind = VN_DNS_RECORD_ANSWER;
        rr.type = r.type;
        rr.rr_class = r.rr_class;
        rr.ttl = static_cast<int>(r.ttl);
        // Addresses and raw data are turned into bytes here, while a cname is passed as text for
        // the encoder to write as a name.
        std::string data = r.form == "a"     ? ipv4(r.data.c_str())
                           : r.form == "raw" ? unhex(r.data)
                                             : r.data;
        EXPECT_GT(
            vn_dns_encode_record(&b, &rr, r.name.data(), r.name.size(), data.data(), data.size()),
            0);
    }
    // Copied with an explicit length, because wire data contains zero bytes, and before the buffer
    // is freed.
    std::string out(b.buf, b.len);
    mbuf_free(&b);
    return out;
}

TEST(DnsCodecCross, AgreesWithDnspython)
{
    std::vector<Case> cases = reference_cases();
    // Without this check a script that printed nothing would leave the loop empty and the test
    // would pass.
    ASSERT_GE(cases.size(), 10u) << "tests/dns/reference_codec.py (python3-dnspython) failed";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        {
            SCOPED_TRACE("compressed");
            expect_parsed(c, c.compressed);
        }
        {
            SCOPED_TRACE("uncompressed");
            expect_parsed(c, c.plain);
        }
        // Compared with the uncompressed form for every case, since the encoder writes names in
        // full.
        EXPECT_EQ(hex(encoded(c)), hex(c.plain));
    }
}

} // namespace
