// UTF-8 validation: every scalar value in the encoding of RFC 3629, and the forms it
// forbids (overlong, surrogates, beyond U+10FFFF, stray and missing bytes), whole and cut.
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace
{

// The encoding table of RFC 3629 section 3, applied to any value below 2^21, and with
// `extra` more bytes than needed (an overlong form).
std::string encode(uint32_t cp, int extra = 0)
{
    int len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    len += extra;
    if (len == 1)
        return std::string(1, static_cast<char>(cp));
    std::string s(static_cast<size_t>(len), '\0');
    for (int i = len - 1; i > 0; i--) {
        s[static_cast<size_t>(i)] = static_cast<char>(0x80 | (cp & 0x3f));
        cp >>= 6;
    }
    static const unsigned char lead[] = {0, 0, 0xc0, 0xe0, 0xf0};
    s[0] = static_cast<char>(lead[len] | cp);
    return s;
}

int check(const std::string &s, size_t *unfinished)
{
    return kt_utf8_check(reinterpret_cast<const unsigned char *>(s.data()), s.size(), unfinished);
}

int valid(const std::string &s)
{
    return kt_utf8_valid(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

TEST(Utf8, EveryScalarValueAndItsCutForms)
{
    for (uint32_t cp = 0; cp <= 0x10ffff; cp++) {
        std::string s = encode(cp);
        bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
        ASSERT_EQ(valid("x" + s + "y"), surrogate ? 0 : 1) << std::hex << cp;
        if (surrogate)
            continue;
        // Every proper prefix may still become the character.
        for (size_t k = 1; k < s.size(); k++) {
            size_t unfinished = 99;
            ASSERT_EQ(check("ab" + s.substr(0, k), &unfinished), 1) << std::hex << cp;
            ASSERT_EQ(unfinished, k);
            ASSERT_EQ(valid(s.substr(0, k) + "a"), 0) << std::hex << cp;
        }
        // One byte longer than needed is an overlong form.
        if (s.size() < 4) {
            ASSERT_EQ(valid(encode(cp, 1)), 0) << std::hex << cp;
        }
    }
    for (uint32_t cp = 0x110000; cp < 0x200000; cp += 0x1111)
        EXPECT_EQ(valid(encode(cp)), 0) << std::hex << cp;
}

TEST(Utf8, BytesThatNeverBelong)
{
    struct Case {
        const char *name;
        std::string in;
        int ok;
        size_t unfinished;
    } cases[] = {
        {"empty", "", 1, 0},
        {"ascii", "hello, world", 1, 0},
        {"lone continuation", "a\x80", 0, 0},
        {"C0 and C1 never start a character", "\xc1\xbf", 0, 0},
        {"F5 and above never start a character", "\xf5\x80\x80\x80", 0, 0},
        {"FE", "\xfe", 0, 0},
        {"FF", "\xff", 0, 0},
        {"E0 then a byte below A0 can only be overlong", "\xe0\x9f", 0, 0},
        {"ED then a byte above 9F can only be a surrogate", "\xed\xa0", 0, 0},
        {"F4 then a byte above 8F is beyond U+10FFFF", "\xf4\x90", 0, 0},
        {"a start byte followed by ASCII",
         "\xe1\xbd"
         "a",
         0, 0},
        {"two starts", "\xce\xce\xba", 0, 0},
        {"noncharacters are valid", "\xef\xbf\xbe\xef\xbf\xbf", 1, 0},
        {"a complete text ending in a cut character", "\xce\xba\xe1\xbd", 1, 2},
        {"E0 A0 may still become a character", "\xe0\xa0", 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t unfinished = 99;
        EXPECT_EQ(check(c.in, &unfinished), c.ok);
        if (c.ok) {
            EXPECT_EQ(unfinished, c.unfinished);
        }
    }
}

TEST(Utf8, AnInvalidByteIsFoundAtAnyPlaceInALongAsciiRun)
{
    // The run of ASCII is taken eight bytes at a time; the bad byte may sit in any lane.
    for (size_t at = 0; at < 40; at++) {
        SCOPED_TRACE(at);
        std::string s(40, 'a');
        s[at] = '\xff';
        EXPECT_EQ(valid(s), 0);
        s[at] = '\x7f';
        EXPECT_EQ(valid(s), 1);
    }
}

} // namespace
