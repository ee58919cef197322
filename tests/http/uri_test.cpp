// URI splitting, dot-segment removal and assembly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/uri.hpp"
#include "support/slice_text.hpp"

namespace
{

using peers::text_or_null;

// Parses from an exact-size heap copy so that a read past the end is caught.
struct parsed {
    int rc;
    std::string scheme, user_info, host, path, query, fragment;
    unsigned int port;
};

// The returned strings are copies, since the slices point into the heap copy that is freed before
// returning. When rc is not 0 the strings stay empty and port is left unset, so callers must check
// rc before reading anything else.
parsed parse(std::string_view in)
{
    // An empty input still gets one byte, because malloc(0) may return null and memcpy needs a
    // valid pointer even for zero bytes.
    char *copy = static_cast<char *>(malloc(in.size() ? in.size() : 1));
    memcpy(copy, in.data(), in.size());
    vn_str scheme, ui, host, path, query, frag;
    // A nonzero start value shows whether the parser writes the port itself: cases without a port,
    // such as "h", expect 0 and would otherwise see 12345.
    unsigned int port = 12345;
    parsed r;
    r.rc = vn_parse_uri(vn_mk_str_n(copy, in.size()), &scheme, &ui, &host, &port, &path, &query,
                        &frag);
    if (r.rc == 0) {
        r.scheme = text_or_null(scheme);
        r.user_info = text_or_null(ui);
        r.host = text_or_null(host);
        r.path = text_or_null(path);
        r.query = text_or_null(query);
        r.fragment = text_or_null(frag);
        r.port = port;
    }
    free(copy);
    return r;
}

TEST(Uri, ParseTable)
{
    // "<null>" stands for a component that was not set and "" for one that is set but empty:
    // "/a?b" has an empty host, while "h" has no path at all. Port characters are accumulated
    // without a digit check, so "h:8a" gives 8 * 10 + ('a' - '0') = 80 + 49 = 129. A '?' after '#'
    // belongs to the fragment, as in "f?x".
    struct Case {
        const char *in;
        const char *scheme, *user_info, *host;
        unsigned int port;
        const char *path, *query, *fragment;
    } cases[] = {
        {"ws://u:p@h:8080/a/b?x=1#top", "ws", "u:p", "h", 8080, "/a/b", "x=1", "top"},
        {"h:80", "<null>", "<null>", "h", 80, "<null>", "<null>", "<null>"},
        {"h", "<null>", "<null>", "h", 0, "<null>", "<null>", "<null>"},
        {"/a?b", "<null>", "<null>", "", 0, "/a", "b", ""},
        {"ws://[::1]:9000/", "ws", "<null>", "[::1]", 9000, "/", "<null>", ""},
        {"ws://h/p#f?x", "ws", "<null>", "h", 0, "/p", "<null>", "f?x"},
        {"h:8a", "<null>", "<null>", "h", 129, "<null>", "<null>", "<null>"},
        {"http://example.org", "http", "<null>", "example.org", 0, "<null>", "<null>", "<null>"},
        {"http://a@b/c", "http", "a", "b", 0, "/c", "<null>", ""},
        {"http://h/p?", "http", "<null>", "h", 0, "/p", "<null>", ""},
        {"[::1]:80/x", "<null>", "<null>", "[::1]", 80, "/x", "<null>", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        parsed r = parse(c.in);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.scheme, c.scheme);
        EXPECT_EQ(r.user_info, c.user_info);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.fragment, c.fragment);
    }
}

TEST(Uri, UnclosedBracketFails)
{
    EXPECT_EQ(parse("ws://[::1").rc, -1);
    EXPECT_EQ(parse("[::1").rc, -1);
}

TEST(Uri, HostOfRelativeUriIsEmptyButSet)
{
    const char *in = "/x";
    vn_str host;
    ASSERT_EQ(
        vn_parse_uri(vn_mk_str(in), nullptr, nullptr, &host, nullptr, nullptr, nullptr, nullptr),
        0);
    // The empty host points at the start of the input, which tells it apart from a null slice.
    EXPECT_EQ(host.p, in);
    EXPECT_EQ(host.len, 0u);
}

TEST(Uri, ParseUriComponent)
{
    const char text[] = "ab/cd";
    const char *p = text, *end = text + 5;
    vn_str r;
    parse_uri_component(&p, end, "/", &r);
    EXPECT_EQ(text_or_null(r), "ab");
    // The separator at index 2 is consumed but left out of the result, so the next call starts at
    // 'c'.
    EXPECT_EQ(p, text + 3);
    parse_uri_component(&p, end, "/", &r);
    EXPECT_EQ(text_or_null(r), "cd");
    // With no separator left, the component runs to the end and the cursor stops there, not past
    // it.
    EXPECT_EQ(p, end);
    p = text;
    parse_uri_component(&p, end, "", &r);
    EXPECT_EQ(text_or_null(r), "ab/cd");
}

TEST(Uri, NormalizeTable)
{
    // rc is 1 for a path that starts with '/', and 0 with empty output otherwise. A ".." at the
    // root has nothing to remove: "/a/../../b" drops "a", stays at "/", then appends "b". Double
    // slashes, "..." and percent-encoded dots are kept as they are.
    struct Case {
        const char *in;
        int rc;
        const char *out;
    } cases[] = {
        {"/a/b/../c", 1, "/a/c"},
        {"/a/./b", 1, "/a/b"},
        {"/..", 1, "/"},
        {"/../..", 1, "/"},
        {"/a/..", 1, "/"},
        {"/a//b", 1, "/a//b"},
        {"//", 1, "//"},
        {"a/b", 0, ""},
        {"", 0, ""},
        {"/", 1, "/"},
        {"/a/b/", 1, "/a/b/"},
        {"/a/.", 1, "/a/"},
        {"/a/b/..", 1, "/a/"},
        {"/./", 1, "/"},
        {"/.../x", 1, "/.../x"},
        {"/a/../../b", 1, "/b"},
        {"/%2e%2e/x", 1, "/%2e%2e/x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        size_t n = strlen(c.in);
        // Separate output buffer, exact size.
        char *in = static_cast<char *>(malloc(n ? n : 1));
        char *out = static_cast<char *>(malloc(n ? n : 1));
        memcpy(in, c.in, n);
        // The length of 99 exceeds the buffer on purpose: the call has to overwrite it, also on
        // failure, where the expected output is empty.
        vn_str vin = vn_mk_str_n(in, n), vout = vn_mk_str_n(out, 99);
        EXPECT_EQ(vn_normalize_uri_path(&vin, &vout), c.rc);
        EXPECT_EQ(std::string(vout.p, vout.len), c.out);
        // In place.
        vn_str same = vn_mk_str_n(in, n);
        // Input and output are the same slice here. This run also relies on the first call having
        // left the bytes of in untouched.
        EXPECT_EQ(vn_normalize_uri_path(&same, &same), c.rc);
        EXPECT_EQ(std::string(same.p, same.len), c.out);
        free(in);
        free(out);
    }
}

TEST(Uri, Assemble)
{
    vn_str scheme = vn_mk_str("ws"), host = vn_mk_str("h");
    vn_str bad = vn_mk_str("x/../y"), good = vn_mk_str("/x/../y");
    vn_str out;
    // With the normalize argument at 1, a path without a leading '/' fails, and out is reset to
    // null and zero length, so there is nothing to free.
    EXPECT_EQ(vn_assemble_uri(&scheme, nullptr, &host, 0, &bad, nullptr, nullptr, 1, &out), -1);
    EXPECT_EQ(out.p, nullptr);
    EXPECT_EQ(out.len, 0u);

    ASSERT_EQ(vn_assemble_uri(&scheme, nullptr, &host, 0, &good, nullptr, nullptr, 1, &out), 0);
    EXPECT_EQ(text_or_null(out), "ws://h/y");
    // On success the text is a heap block owned by the caller; the cast is needed because the
    // slice holds a const pointer.
    free(const_cast<char *>(out.p));

    // A null path still becomes "/" when normalizing, and port 0 is left out of the text.
    ASSERT_EQ(vn_assemble_uri(&scheme, nullptr, &host, 0, nullptr, nullptr, nullptr, 1, &out), 0);
    EXPECT_EQ(text_or_null(out), "ws://h/");
    free(const_cast<char *>(out.p));

    vn_str ui = vn_mk_str("u:p"), q = vn_mk_str("a=1"), f = vn_mk_str("top");
    // With normalize at 0 the same relative path is accepted and copied verbatim, directly after
    // the port with no slash added.
    ASSERT_EQ(vn_assemble_uri(&scheme, &ui, &host, 8080, &bad, &q, &f, 0, &out), 0);
    EXPECT_EQ(text_or_null(out), "ws://u:p@h:8080x/../y?a=1#top");
    free(const_cast<char *>(out.p));
}

TEST(Uri, ParseThenAssembleRoundTrip)
{
    const char *in = "ws://u:p@h:8080/a/b?x=1#top";
    vn_str sc, ui, h, p, q, f, out;
    unsigned int port;
    ASSERT_EQ(vn_parse_uri(vn_mk_str(in), &sc, &ui, &h, &port, &p, &q, &f), 0);
    // The parsed slices carry no delimiters, so an exact match shows that assembly puts back
    // "://", "@", ":", "?" and "#".
    ASSERT_EQ(vn_assemble_uri(&sc, &ui, &h, port, &p, &q, &f, 0, &out), 0);
    EXPECT_EQ(text_or_null(out), in);
    free(const_cast<char *>(out.p));
}

} // namespace
