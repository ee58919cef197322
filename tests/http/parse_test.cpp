// Message heads and chunk framing: tables of requests, responses and chunks, each parsed from
// an exact-size heap copy (so a read past the end is caught), whole and in every prefix.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "http/parse.hpp"
#include "support/slice_text.hpp"

namespace
{

// An exact-size heap copy of a test input.
struct Exact {
    // An empty input still allocates one byte, because malloc(0) may return null; n stays 0, so
    // the parser is told that there is nothing to read.
    explicit Exact(std::string_view s) : p(static_cast<char *>(malloc(s.empty() ? 1 : s.size())))
    {
        memcpy(p, s.data(), s.size());
        n = s.size();
    }
    ~Exact()
    {
        free(p);
    }
    // Two objects holding the same p would free it twice, so copying is ruled out.
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    char *p;
    size_t n;
};

using peers::text_of;

// Returns the parser's own result: the length of the head when positive, 0 for incomplete, -1 for
// invalid. On success the slices in hm point into a buffer shared by all calls on this thread, so
// the next successful call invalidates them; finish the checks on one message before parsing
// another.
int parse(std::string_view in, http_message *hm, bool req)
{
    Exact e(in);
    int r = vn_parse_http(e.p, static_cast<int>(e.n), hm, req ? 1 : 0);
    if (r > 0) {
        // Make the slices survive the copy for the checks below.
        static thread_local std::string keep;
        // The heap copy is freed on return, which would leave every slice dangling. This string
        // holds the same bytes and outlives the call.
        keep.assign(in);
        // A slice keeps its offset and changes only its base: one that began 4 bytes into the heap
        // copy begins 4 bytes into keep. Null slices stay null, since the tests tell an absent
        // part from an empty one.
        auto fix = [&](vn_str &s) {
            if (s.p != nullptr)
                s.p = keep.data() + (s.p - e.p);
        };
        fix(hm->message);
        fix(hm->body);
        fix(hm->method);
        fix(hm->uri);
        fix(hm->protocol);
        fix(hm->status_text);
        fix(hm->query_string);
        // Walks all the slots rather than the filled ones; unused slots have a null pointer and
        // pass through fix unchanged.
        for (int i = 0; i < VN_HTTP_MAX_HEADERS; i++) {
            fix(hm->header_names[i]);
            fix(hm->header_values[i]);
        }
    }
    return r;
}

// Every proper prefix of a complete head is "incomplete" (0), or invalid (-1) when the whole
// head is invalid; never more.
void check_prefixes(std::string_view in, bool req, int whole)
{
    // For a valid head only the cuts inside it count, as a cut in the body already has a complete
    // head. With whole = 16 the loop tries lengths 0 to 15; for an invalid head it tries every
    // length short of the full input.
    size_t stop = whole > 0 ? static_cast<size_t>(whole) : in.size();
    for (size_t k = 0; k < stop; k++) {
        http_message hm{};
        hm.status_code = 12345; // untouched unless the result is positive
        Exact e(in.substr(0, k));
        int r = vn_parse_http(e.p, static_cast<int>(k), &hm, req ? 1 : 0);
        if (whole > 0)
            ASSERT_EQ(r, 0) << "prefix " << k;
        else
            ASSERT_LE(r, 0) << "prefix " << k;
        ASSERT_EQ(hm.status_code, 12345);
    }
}

// One request and what the parser must make of it. want is the length of the head with its blank
// line, or -1 for an invalid one; with -1 the fields after it are not compared.
struct ReqCase {
    const char *name;
    // Built from a literal, a view ends at the first NUL. The row that tests a NUL byte therefore
    // gives its length, 19, explicitly; otherwise the input would shrink to "GET /".
    std::string_view in;
    int want;
    const char *method, *uri, *query, *proto;
    size_t body_len; // VN_HTTP_UNDETERMINED_LEN for "until close"
};

const size_t U = VN_HTTP_UNDETERMINED_LEN;

const ReqCase req_cases[] = {
    {"bare LFs", "GET / HTTP/1.0\n\n", 16, "GET", "/", "", "HTTP/1.0", 0},
    {"crlf", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", 28, "GET", "/x", "", "HTTP/1.1", 0},
    {"query", "GET /a/b?x=1&y=2 HTTP/1.1\r\n\r\n", 29, "GET", "/a/b", "x=1&y=2", "HTTP/1.1", 0},
    {"empty query", "GET /p? HTTP/1.1\r\n\r\n", 20, "GET", "/p", "", "HTTP/1.1", 0},
    {"leading crlf", "\r\nGET / HTTP/1.1\r\n\r\n", 20, "GET", "/", "", "HTTP/1.1", 0},
    {"two leading line ends", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", -1, "", "", "", "", 0},
    {"tab in line", "GET\t/ HTTP/1.1\r\n\r\n", -1, "", "", "", "", 0},
    {"tab in target", "GET /a\tb HTTP/1.1\r\n\r\n", -1, "", "", "", "", 0},
    {"tab before protocol", "GET /a \tHTTP/1.1\r\n\r\n", -1, "", "", "", "", 0},
    {"tab in header value", "GET / HTTP/1.1\r\nA:\tb\r\n\r\n", 24, "GET", "/", "", "HTTP/1.1", 0},
    {"vertical tab", "GET / HTTP/1.1\r\nA:\vb\r\n\r\n", -1, "", "", "", "", 0},
    {"nul", std::string_view("GET /\0 HTTP/1.1\r\n\r\n", 19), -1, "", "", "", "", 0},
    {"del", "GET /\x7f HTTP/1.1\r\n\r\n", -1, "", "", "", "", 0},
    {"high byte", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", 20, "GET", "/\xc3\xa9", "", "HTTP/1.1", 0},
    {"no protocol", "GET /\r\n\r\n", -1, "", "", "", "", 0},
    {"method only", "GET\r\n\r\n", -1, "", "", "", "", 0},
    {"post no length", "POST /f HTTP/1.1\r\n\r\n", 20, "POST", "/f", "", "HTTP/1.1", U},
    {"put lower case", "put /f HTTP/1.1\r\n\r\n", 19, "put", "/f", "", "HTTP/1.1", U},
    {"post length", "POST /f HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 39, "POST", "/f", "",
     "HTTP/1.1", 5},
    {"length 12abc", "GET / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 41, "GET", "/", "",
     "HTTP/1.1", 12},
    {"length name with suffix", "GET / HTTP/1.1\r\nContent-Lengthy: 7\r\n\r\n", 38, "GET", "/", "",
     "HTTP/1.1", 7},
    {"later length wins", "GET / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\n", 56,
     "GET", "/", "", "HTTP/1.1", 4},
    {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 39, "POST", "/", "",
     "HTTP/1.1", U},
    {"negative length 5", "GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 38, "GET", "/", "",
     "HTTP/1.1", 0},
    {"negative after positive",
     "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: -1\r\n\r\n", 58, "POST", "/", "",
     "HTTP/1.1", U},
    {"huge length saturates", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 57,
     "POST", "/", "", "HTTP/1.1", 9223372036854775807ull},
    {"max length", "POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n", 56, "POST",
     "/", "", "HTTP/1.1", 9223372036854775807ull},
};

TEST(ParseRequest, Table)
{
    for (const ReqCase &c : req_cases) {
        SCOPED_TRACE(c.name);
        http_message hm{};
        int r = parse(c.in, &hm, true);
        ASSERT_EQ(r, c.want);
        // The result for the whole input decides what the prefixes may return, so this has to
        // follow the check of r.
        check_prefixes(c.in, true, r);
        if (r <= 0)
            continue;
        EXPECT_EQ(text_of(hm.method), c.method);
        EXPECT_EQ(text_of(hm.uri), c.uri);
        EXPECT_EQ(text_of(hm.query_string), c.query);
        EXPECT_EQ(text_of(hm.protocol), c.proto);
        EXPECT_EQ(hm.body.len, c.body_len);
        // The body starts right behind the head even when none of it has arrived; the pointer then
        // stands at the end of the input.
        EXPECT_EQ(hm.body.p, hm.message.p + r);
        // An undetermined body makes the whole message undetermined too; the head length is not
        // added to the marker. With a known length they add up: 39 + 5 = 44 for "post length".
        if (c.body_len == U)
            EXPECT_EQ(hm.message.len, U);
        else
            EXPECT_EQ(hm.message.len, static_cast<size_t>(r) + c.body_len);
        // The response fields must keep their zero state after a request.
        EXPECT_EQ(hm.status_code, 0);
        EXPECT_EQ(hm.status_text.p, nullptr);
    }
}

TEST(ParseRequest, EmptyQueryIsNotNull)
{
    http_message hm{};
    ASSERT_GT(parse("GET /p? HTTP/1.1\r\n\r\n", &hm, true), 0);
    // "/p?" has a query of length 0, "/p" has none, and only the pointer tells them apart. The
    // second parse reuses hm uncleared, so the parser itself must reset the slice left by the
    // first.
    EXPECT_NE(hm.query_string.p, nullptr);
    EXPECT_EQ(hm.query_string.len, 0u);
    ASSERT_GT(parse("GET /p HTTP/1.1\r\n\r\n", &hm, true), 0);
    EXPECT_EQ(hm.query_string.p, nullptr);
}

// One response head, with want as in ReqCase; code and text are compared only when the head is
// valid.
struct RespCase {
    const char *name;
    std::string_view in;
    int want;
    int code;
    const char *text;
};

// Codes from 100 to 599 pass, with 099 and 600 just outside. The space after the code is required
// even when no text follows: "200" straight before the line end is invalid, while "200 " gives a
// head of 17 bytes with an empty text.
const RespCase resp_cases[] = {
    {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 38, 200, "OK"},
    {"no text", "HTTP/1.1 200\r\n\r\n", -1, 0, ""},
    {"space then crlf", "HTTP/1.1 200 \r\n\r\n", 17, 200, ""},
    {"99", "HTTP/1.1 099 Low\r\n\r\n", -1, 0, ""},
    {"600", "HTTP/1.1 600 High\r\n\r\n", -1, 0, ""},
    {"599", "HTTP/1.1 599 Edge\r\n\r\n", 21, 599, "Edge"},
    {"100", "HTTP/1.1 100 Continue\r\n\r\n", 25, 100, "Continue"},
    {"short", "HTTP/1.1 20\r\n\r\n", -1, 0, ""},
    {"words", "HTTP/1.1 404 Not Found\r\n\r\n", 26, 404, "Not Found"},
    {"tab in text", "HTTP/1.1 404 Not\tFound\r\n\r\n", -1, 0, ""},
};

TEST(ParseResponse, Table)
{
    for (const RespCase &c : resp_cases) {
        SCOPED_TRACE(c.name);
        http_message hm{};
        int r = parse(c.in, &hm, false);
        ASSERT_EQ(r, c.want);
        check_prefixes(c.in, false, r);
        if (r <= 0)
            continue;
        EXPECT_EQ(hm.status_code, c.code);
        EXPECT_EQ(text_of(hm.status_text), c.text);
        EXPECT_EQ(text_of(hm.protocol), "HTTP/1.1");
        EXPECT_EQ(hm.method.p, nullptr);
        EXPECT_EQ(hm.uri.p, nullptr);
    }
}

TEST(ParseResponse, NoLengthLastsUntilClose)
{
    http_message hm{};
    ASSERT_GT(parse("HTTP/1.1 200 OK\r\n\r\nbody", &hm, false), 0);
    // Four body bytes have already arrived, yet the length stays undetermined: without
    // Content-Length a response is not measured by what is there.
    EXPECT_EQ(hm.body.len, U);
    EXPECT_EQ(hm.message.len, U);
}

TEST(ParseHeaders, Rules)
{
    http_message hm{};
    ASSERT_GT(parse("GET / HTTP/1.1\r\nEmpty:\r\nHost:    example  \r\nX::y\r\n"
                    "T:\t a\tb \t\r\nOnly-Tabs:\t\t\r\n\r\n",
                    &hm, true),
              0);
    // "Empty:" has no value and takes no slot, so Host comes first.
    EXPECT_EQ(text_of(hm.header_names[0]), "Host");
    EXPECT_EQ(text_of(hm.header_values[0]), "example");
    // A second colon counts as part of the separator, so the value is "y" and not ":y".
    EXPECT_EQ(text_of(hm.header_names[1]), "X");
    EXPECT_EQ(text_of(hm.header_values[1]), "y");
    // White space around a value, tabs too, is not part of it; inside it stays.
    EXPECT_EQ(text_of(hm.header_names[2]), "T");
    EXPECT_EQ(text_of(hm.header_values[2]), "a\tb");
    // A value of tabs alone trims down to nothing and is dropped in the same way as "Empty:".
    EXPECT_EQ(hm.header_names[3].len, 0u);

    // A folded continuation ends the list.
    ASSERT_GT(parse("GET / HTTP/1.1\r\nA: 1\r\n folded\r\nB: 2\r\n\r\n", &hm, true), 0);
    EXPECT_EQ(text_of(hm.header_names[0]), "A");
    // The head still parses with a positive length, but B behind the folded line is not stored.
    // Slot 1 held X after the first parse, so this also shows that old headers are cleared.
    EXPECT_EQ(hm.header_names[1].len, 0u);
    EXPECT_EQ(vn_get_http_header(&hm, "B"), nullptr);
}

TEST(ParseHeaders, Lookup)
{
    http_message hm{};
    ASSERT_GT(parse("GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n", &hm, true), 0);
    // Names match without regard to case but over their whole length: neither the shorter "Hos"
    // nor the longer "Hostx" finds Host.
    vn_str *v = vn_get_http_header(&hm, "host");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(text_of(*v), "h");
    EXPECT_EQ(vn_get_http_header(&hm, "Hos"), nullptr);
    EXPECT_EQ(vn_get_http_header(&hm, "Hostx"), nullptr);
    ASSERT_NE(vn_get_http_header(&hm, "ACCEPT"), nullptr);
}

TEST(ParseHeaders, AtMost39Stored)
{
    std::string in = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 45; i++)
        in += "H" + std::to_string(i) + ": v\r\n";
    in += "\r\n";
    http_message hm{};
    // The result covers the whole head, including the six headers that find no slot.
    ASSERT_EQ(parse(in, &hm, true), static_cast<int>(in.size()));
    for (int i = 0; i < 39; i++)
        EXPECT_EQ(text_of(hm.header_names[i]), "H" + std::to_string(i));
    // H0 to H38 fill slots 0 to 38. Slot 39 stays empty, and H39 cannot be looked up although it
    // was in the input.
    EXPECT_EQ(hm.header_names[39].len, 0u);
    EXPECT_EQ(hm.header_names[39].p, nullptr);
    EXPECT_EQ(vn_get_http_header(&hm, "H39"), nullptr);
}

TEST(ParseScanners, SkipAndLineLen)
{
    const char *s = "ab  cd";
    vn_str v;
    // The slice ends at the first delimiter, and the returned pointer is past the whole run of
    // them: both spaces are skipped, which leads to index 4, the "c".
    const char *p = vn_skip(s, s + 6, " ", &v);
    EXPECT_EQ(text_of(v), "ab");
    EXPECT_EQ(p, s + 4);
    const char z[] = {'a', '\0', 'b'};
    // A NUL ends the token although it is not in the delimiter list, and it is stepped over like
    // one.
    p = vn_skip(z, z + 3, ",", &v);
    EXPECT_EQ(text_of(v), "a");
    EXPECT_EQ(p, z + 2);
    // The count includes the line feed, 3 + 1 = 4, so 0 is free to mean that no complete line is
    // there yet.
    EXPECT_EQ(vn_get_line_len("abc\ndef", 7), 4u);
    EXPECT_EQ(vn_get_line_len("abc", 3), 0u);
    EXPECT_EQ(vn_get_line_len("", 0), 0u);
}

TEST(ParseRequestLen, Rules)
{
    // The length runs through the blank line, which may be a bare line feed or a CR LF pair. A
    // lone CR after the line feed does not complete it, and a control byte makes the result -1.
    EXPECT_EQ(vn_http_get_request_len("a\n\n", 3), 3);
    EXPECT_EQ(vn_http_get_request_len("a\n\r\n", 4), 4);
    EXPECT_EQ(vn_http_get_request_len("a\n\r", 3), 0);
    EXPECT_EQ(vn_http_get_request_len("a\n\rx", 4), 0);
    EXPECT_EQ(vn_http_get_request_len("a\x01", 2), -1);
    EXPECT_EQ(vn_http_get_request_len("", 0), 0);
}

// want is the size of the whole chunk in the input, or 0 when nothing can be taken. The parser
// returns the same 0 for a chunk that is cut off and for one that is malformed.
struct ChunkCase {
    const char *name;
    std::string_view in;
    size_t want;
    const char *payload;
};

// "hello" counts 1 digit, 2 for the line end, 5 of data and 2 for the closing line end: 10. The
// last chunk has no data and still counts 5, so it differs from a failure. Up to six size digits
// are read, and bytes behind a chunk, as in "lower hex", are not counted.
const ChunkCase chunk_cases[] = {
    {"hello", "5\r\nhello\r\n", 10, "hello"},
    {"cut", "5\r\nhel", 0, ""},
    {"upper hex", "A\r\n0123456789\r\n", 15, "0123456789"},
    {"lower hex", "a\r\n0123456789\r\nrest", 15, "0123456789"},
    {"terminator", "0\r\n\r\n", 5, ""},
    {"six digits", "000005\r\nhello\r\n", 15, "hello"},
    {"seven digits", "0000005\r\nhello\r\n", 0, ""},
    {"extension", "5;x=y\r\nhello\r\n", 0, ""},
    {"space", "5 \r\nhello\r\n", 0, ""},
    {"no digits", "\r\nhello\r\n", 0, ""},
    {"bad tail", "5\r\nhelloXY", 0, ""},
    {"bare lf", "5\nhello\r\n", 0, ""},
    {"trailer", "0\r\nX: y\r\n\r\n", 0, ""},
    {"huge size", "FFFFFFFFFFFFFFFFFF\r\n", 0, ""},
};

TEST(ParseChunk, Table)
{
    for (const ChunkCase &c : chunk_cases) {
        SCOPED_TRACE(c.name);
        Exact e(c.in);
        const char *data = nullptr;
        // Starts at a wrong value, so the terminator row passes only if the parser really stores a
        // length of 0.
        size_t len = 99;
        size_t r = vn_http_parse_chunk(e.p, e.n, &data, &len);
        ASSERT_EQ(r, c.want);
        if (r > 0) {
            EXPECT_EQ(std::string(data, len), c.payload);
            // The payload is a pointer into the input, not a copy: it begins right after the line
            // feed of the size line, at offset 3 for "hello".
            EXPECT_EQ(data, e.p + (c.in.find('\n') + 1));
        }
        // Every proper prefix of a complete chunk is incomplete.
        for (size_t k = 0; r > 0 && k < r; k++) {
            Exact pe(c.in.substr(0, k));
            ASSERT_EQ(vn_http_parse_chunk(pe.p, k, &data, &len), 0u) << "prefix " << k;
        }
    }
}

} // namespace
