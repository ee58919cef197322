// String slices, comparisons, comma lists and the glob matcher.
#include "util/str.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/allocation_hook.hpp"
#include "support/slice_text.hpp"

namespace
{

// Borrows the view's memory and takes its length, so a slice can hold zero bytes. The text must
// outlive the slice; the literals used here do.
vn_str S(std::string_view s)
{
    return vn_mk_str_n(s.data(), s.size());
}

using peers::text_of;

// Reduces a comparison result to -1, 0 or 1.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

TEST(Str, MakeAndCopy)
{
    vn_str n = vn_mk_str(nullptr);
    EXPECT_EQ(n.p, nullptr);
    EXPECT_EQ(n.len, 0u);
    EXPECT_EQ(vn_mk_str("abc").len, 3u);

    EXPECT_EQ(vn_strdup(n).p, nullptr);
    EXPECT_EQ(vn_strdup(vn_mk_str("")).p, nullptr);
    EXPECT_EQ(vn_strdup_nul(vn_mk_str_n("x", 0)).p, nullptr);

    vn_str d = vn_strdup(S(std::string_view("a\0b", 3)));
    ASSERT_NE(d.p, nullptr);
    EXPECT_EQ(text_of(d), std::string_view("a\0b", 3));
    vn_strfree(&d);
    EXPECT_EQ(d.p, nullptr);
    EXPECT_EQ(d.len, 0u);

    vn_str z = vn_strdup_nul(S("hi"));
    EXPECT_EQ(z.len, 2u);
    EXPECT_STREQ(z.p, "hi");
    vn_strfree(&z);
}

TEST(Str, CopyAllocationFailure)
{
    vn_str d, z;
    {
        peers::AllocationHook no_memory(peers::every_allocation);
        d = vn_strdup(S("abc"));
        z = vn_strdup_nul(S("abc"));
    }
    EXPECT_EQ(d.p, nullptr);
    EXPECT_EQ(d.len, 0u);
    EXPECT_EQ(z.p, nullptr);
}

TEST(Str, Comparisons)
{
    const vn_str get = S("GET"), lower = S("get");
    EXPECT_EQ(vn_vcmp(&get, "GET"), 0);
    // A text that is the beginning of the other sorts before it.
    EXPECT_LT(vn_vcmp(&get, "GETX"), 0);
    EXPECT_GT(vn_vcmp(&get, "GE"), 0);
    EXPECT_NE(vn_vcmp(&lower, "GET"), 0);
    EXPECT_EQ(vn_vcasecmp(&lower, "GET"), 0);
    EXPECT_LT(vn_vcasecmp(&lower, "GETS"), 0);
    const vn_str empty = vn_mk_str(nullptr);
    EXPECT_EQ(vn_vcmp(&empty, ""), 0);
    EXPECT_LT(vn_vcmp(&empty, "a"), 0);

    // vn_strcmp is held to exactly -1, 0 or 1. Bytes compare as signed char, so "\x80" is -128 and
    // sorts before "a", and "\xff" is -1.
    struct Case {
        std::string_view a, b;
        int want;
    } cases[] = {
        {"a", "ab", -1},   {"ab", "a", 1}, {"abc", "abc", 0}, {"", "", 0},
        {"\x80", "a", -1}, {"b", "a", 1},  {"a", "\xff", 1},  {"", "x", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        EXPECT_EQ(vn_strcmp(S(c.a), S(c.b)), c.want);
    }
    EXPECT_EQ(vn_strncmp(S("abcd"), S("abxy"), 2), 0);
    // The third letters decide: 'c' is less than 'x'.
    EXPECT_EQ(vn_strncmp(S("abcd"), S("abxy"), 3), -1);
    EXPECT_EQ(vn_str_starts_with(S("/api/x"), S("/api")), 1);
    EXPECT_EQ(vn_str_starts_with(S("/ap"), S("/api")), 0);
    EXPECT_EQ(vn_str_starts_with(S("anything"), S("")), 1);

    EXPECT_EQ(vn_ncasecmp("abc", "xyz", 0), 0);
    EXPECT_EQ(vn_casecmp("Host", "host"), 0);
    EXPECT_EQ(vn_ncasecmp("Hostname", "hostX", 4), 0);
    EXPECT_GT(vn_ncasecmp("Hostname", "host", 5), 0); // shorter second text ends in a difference
    EXPECT_LT(vn_casecmp("a", "B"), 0);
    EXPECT_EQ(sign(vn_casecmp("ab", "ab")), 0);
    // The byte is returned as unsigned, 0xC4 and not a negative number, and letters outside ASCII
    // stay as they are.
    EXPECT_EQ(str_util_lowercase("\xC4"), 0xC4);
    EXPECT_EQ(str_util_lowercase("Q"), 'q');
}

TEST(Str, SearchAndStrip)
{
    const vn_str s = S(std::string_view("ab\0c\xe9", 5));
    EXPECT_EQ(vn_strchr(s, 'c'), s.p + 3);
    EXPECT_EQ(vn_strchr(s, 0), s.p + 2);
    EXPECT_EQ(vn_strchr(s, 0xe9), nullptr); // bytes read as signed char
    EXPECT_EQ(vn_strchr(s, static_cast<signed char>('\xe9')), s.p + 4);

    const vn_str hay = S(std::string_view("xx\0yz", 5));
    EXPECT_EQ(vn_strstr(hay, S(std::string_view("\0y", 2))), hay.p + 2);
    EXPECT_EQ(vn_strstr(hay, S("")), hay.p);
    EXPECT_EQ(vn_strstr(S("ab"), S("abc")), nullptr);
    EXPECT_EQ(vn_strstr(hay, S("yz")), hay.p + 3);
    EXPECT_EQ(vn_strstr(hay, S("zz")), nullptr);

    EXPECT_EQ(text_of(vn_strstrip(S("  x \r\n"))), "x");
    const vn_str spaces = S(" \t\v\f");
    const vn_str stripped = vn_strstrip(spaces);
    EXPECT_EQ(stripped.len, 0u);
    EXPECT_EQ(stripped.p, spaces.p + 4);
    EXPECT_EQ(vn_strstrip(vn_mk_str(nullptr)).len, 0u);

    const char *h = "hello world";
    EXPECT_EQ(c_strnstr(h, "world", 11), h + 6);
    EXPECT_EQ(c_strnstr(h, "world", 10), nullptr);
    EXPECT_EQ(c_strnstr(h, "", 3), h);
    EXPECT_EQ(c_strnstr(h, "", 0), nullptr);
    EXPECT_EQ(c_strnstr(h, "hello world!", 11), nullptr);
}

// Runs the comma-list iterator to the end, "entry" or "entry=value" (value {null,0} as "-").
std::vector<std::string> iterate(std::string_view list, bool with_value)
{
    std::vector<std::string> out;
    vn_str rest = S(list), e, v;
    for (int guard = 0; guard < 100; guard++) {
        rest = vn_next_comma_list_entry_n(rest, &e, with_value ? &v : nullptr);
        if (rest.p == nullptr)
            break;
        std::string item(text_of(e));
        if (with_value)
            item += v.p == nullptr ? std::string("-") : "=" + std::string(text_of(v));
        out.push_back(item);
    }
    return out;
}

TEST(Str, CommaLists)
{
    using L = std::vector<std::string>;
    struct Case {
        std::string_view list;
        bool with_value;
        L want;
    } cases[] = {
        {"index.html,index.htm", false, {"index.html", "index.htm"}},
        {"a=1,b", true, {"a=1", "b-"}},
        {"a=1,b", false, {"a=1", "b"}},
        {"k=", true, {"k="}},
        {"k=v=w", true, {"k=v=w"}},
        {"a,,b", false, {"a", "", "b"}},
        {"a,", false, {"a"}},
        {",a", false, {"", "a"}},
        {" a , b ", false, {" a ", " b "}},
        {"", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.list));
        EXPECT_EQ(iterate(c.list, c.with_value), c.want);
    }

    // 'k=' gives a zero-length value that still points into the list.
    vn_str e, v;
    const vn_str list = S("k=");
    vn_next_comma_list_entry_n(list, &e, &v);
    EXPECT_EQ(v.p, list.p + 2);
    EXPECT_EQ(v.len, 0u);

    // The NUL-terminated form ends at the terminator, then null.
    const char *text = "x,y";
    const char *p = vn_next_comma_list_entry(text, &e, nullptr);
    EXPECT_EQ(p, text + 2);
    p = vn_next_comma_list_entry(p, &e, nullptr);
    EXPECT_EQ(p, text + 3);
    EXPECT_EQ(text_of(e), "y");
    EXPECT_EQ(vn_next_comma_list_entry(p, &e, nullptr), nullptr);
    EXPECT_EQ(vn_next_comma_list_entry(nullptr, &e, nullptr), nullptr);
}

TEST(Str, GlobMatcher)
{
    // want is the number of text bytes matched, and 0 stands for no match as well as an empty one.
    // "?" takes one byte, "*" any run without "/", "**" any run at all, and "$" requires the end
    // of the text. In "**.cgi$" on "/a/b.cgi" the stars take "/a/b" and the rest completes 8
    // bytes.
    struct Case {
        std::string_view pattern, text;
        size_t want;
    } cases[] = {
        {"**.cgi$", "/a/b.cgi", 8},
        {"**.cgi$", "/a/b.cgix", 0},
        {"/api/*", "/api/foo/bar", 8},
        {"abc", "ABCdef", 3},
        {"abc$", "abcdef", 0},
        {"abc$", "abc", 3},
        {"abcdef", "abc", 0},
        {"a|b", "b", 1},
        {"a,b", "b", 1},
        {"a|bc,b", "bc", 2}, // "|" splits first: "a" then "bc,b"
        {"ab|a", "abc", 2},  // first match wins, not the longest
        {"a|ab", "abc", 1},
        {"?", "/", 1},
        {"*", "a/b", 1},
        {"**", "a/b", 3},
        {"*$", "ab", 2},
        {"*$", "a/b", 0},
        {"**$", "a/b", 3},
        {"x*.c", "xa.c", 4},
        {"x*.c", "xa/.c", 0},
        {"x**.c", "xa/.c", 5},
        {"*.c", "a.c.c", 5}, // longest run first
        {"*b", "abab", 4},
        {"a$b", "a$b", 0}, // "$" always ends the match; it never compares as a letter
        {"a$b", "a", 1},
        {"a$", "a$", 0},
        {"**.cgi$", "/x.cgi$.txt", 0},
        {"**.cgi$", "/x.cgi$", 0},
        {"*$", "$", 1}, // a star may take a "$" of the text
        {"", "anything", 0},
        {"abc", "", 0},
        {"", "", 0},
        {"*", "", 0},
        {"/", "/index.html", 1},
        {"/*.html", "/index.html", 11},
        {"/**/x", "/a/b/x/y", 6},
        {"?*?", "ab", 2},
        {"|", "a", 0},
        {"a|", "a", 1},
        {"|a", "a", 1},
        {"**/", "a/b/c", 4},
        {"**/*$", "a/b/c", 5},
        {"**/*$", "a/b/", 0}, // empty text after the last "/" cannot match
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
        EXPECT_EQ(vn_match_prefix_n(S(c.pattern), S(c.text)), c.want);
        // The NUL-terminated form agrees.
        std::string p(c.pattern), t(c.text);
        // The string copies supply the NUL that a string_view does not promise.
        EXPECT_EQ(vn_match_prefix(p.c_str(), static_cast<int>(p.size()), t.c_str()), c.want);
    }
    EXPECT_EQ(vn_match_prefix("abc", 3, nullptr), 0u);
    // The pattern length counts, not its terminator: just "ab" is compared, and it matches two
    // bytes of "abz".
    EXPECT_EQ(vn_match_prefix("abc", 2, "abz"), 2u);
    // A negative length matches nothing; it is not a request to measure the pattern.
    EXPECT_EQ(vn_match_prefix("abc", -1, "abc"), 0u);
}

} // namespace
