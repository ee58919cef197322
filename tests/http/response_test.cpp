// Response writers and request readers: exact bytes of status lines, heads, error pages,
// redirects, chunks and escaped text queued on a connection of the null interface, answers to
// HEAD without their bodies, and tables for URL decoding, form variables, header parameters,
// multipart parts and the byte builder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "http/handler.hpp"
#include "http/internal.hpp"
#include "http/response.hpp"
#include "http/serve.hpp"
#include "support/null_iface.hpp"

namespace
{

// The tests call the writers directly and look at the send buffer, so events need no handling; a
// handler that wrote anything would spoil the exact comparisons.
void nop_handler(vn_connection *, int, void *)
{
}

// One connection on a manager with the null interface; its send buffer is the output.
class Out : public ::testing::Test
{
  protected:
    // gtest builds a new fixture object for each test, so a HEAD mark or a close flag set in one
    // test cannot reach the next.
    void SetUp() override
    {
        peers::null_mgr_init(&mgr);
        c = peers::add_hand_driven_conn(&mgr, nop_handler);
    }
    void TearDown() override
    {
        // The connection is not freed on its own: it belongs to the manager, and c must not be
        // used after this call.
        vn_mgr_free(&mgr);
    }
    // The output so far; the value of its Date line, which must be the current time, reads
    // "<now>".
    std::string take()
    {
        std::string s(c->send_mbuf.buf, c->send_mbuf.len);
        // Dropping what was copied makes each take() return just the bytes queued since the last
        // one, which lets the table loops compare whole outputs.
        mbuf_remove(&c->send_mbuf, c->send_mbuf.len);
        size_t at = s.find("\r\nDate: ");
        // Chunks and escaped text have no Date line; they come back unchanged.
        if (at != std::string::npos) {
            // The searched text is 8 bytes long, so this moves to the first character of the date
            // itself.
            at += 8;
            size_t end = s.find("\r\n", at);
            time_t t = vn_parse_date_string(s.substr(at, end - at).c_str());
            // Two seconds of slack cover a clock tick between writing and checking. A date that
            // does not parse comes back as 0, which is far from now and fails here too.
            EXPECT_LE(std::abs(static_cast<double>(t) - vn_time()), 2.0) << s;
            // Only the first Date line is replaced, so a second one would keep its real time and
            // break the comparison.
            s.replace(at, end - at, "<now>");
        }
        return s;
    }
    bool closing() const
    {
        // A writer asks for the close by setting this flag. No poll loop runs in these tests, so
        // nothing acts on it and the connection can take further output.
        return (c->flags & VN_F_SEND_AND_CLOSE) != 0;
    }
    // Marks the message being answered as a HEAD request, as the handler does.
    void answering_head()
    {
        // The bit is added to the others and stays set for the rest of the test.
        vn_http_get_proto_data(c)->msg_flags |= VN_HTTP_MSG_HEAD;
    }
    vn_mgr mgr{};
    vn_connection *c = nullptr;
};

// The placeholder must match the one take() puts in, or no expected head would compare equal.
const std::string SRV = "Server: Vornet/6.14\r\nDate: <now>\r\n";

TEST(Status, Texts)
{
    // A code without an entry of its own reads "OK", also when it is an error such as 501 or no
    // status at all such as -1. The error page test relies on this for "501 OK".
    struct Case {
        int code;
        const char *text;
    } cases[] = {{200, "OK"},
                 {206, "Partial Content"},
                 {301, "Moved"},
                 {302, "Found"},
                 {304, "OK"},
                 {400, "Bad Request"},
                 {401, "Unauthorized"},
                 {403, "Forbidden"},
                 {404, "Not Found"},
                 {416, "Requested Range Not Satisfiable"},
                 {418, "I'm a teapot"},
                 {500, "Internal Server Error"},
                 {501, "OK"},
                 {502, "Bad Gateway"},
                 {503, "Service Unavailable"},
                 {-1, "OK"}};
    for (const Case &k : cases)
        EXPECT_STREQ(vn_status_message(k.code), k.text) << k.code;
}

TEST_F(Out, Heads)
{
    struct Case {
        int code;
        // -1 stands for a length not known in advance and selects chunked encoding, while 0 is a
        // real length and is written out. 5000000000 is above the 32-bit limit of 4294967295, so a
        // length cut to 32 bits would show.
        int64_t len;
        // Extra lines are passed without a final line end, which the writer adds. Null and an
        // empty string both add nothing, not even an empty line that would end the head early.
        const char *extra;
        std::string want;
    } cases[] = {
        {200, -1, nullptr, "HTTP/1.1 200 OK\r\n" + SRV + "Transfer-Encoding: chunked\r\n\r\n"},
        {200, 0, nullptr, "HTTP/1.1 200 OK\r\n" + SRV + "Content-Length: 0\r\n\r\n"},
        {200, 0, "", "HTTP/1.1 200 OK\r\n" + SRV + "Content-Length: 0\r\n\r\n"},
        {206, 5000000000, "A: 1\r\nB: 2",
         "HTTP/1.1 206 Partial Content\r\n" + SRV +
             "A: 1\r\nB: 2\r\nContent-Length: 5000000000\r\n\r\n"},
    };
    for (const Case &k : cases) {
        vn_send_head(c, k.code, k.len, k.extra);
        EXPECT_EQ(take(), k.want);
    }
    // The response line writers stop after the header lines and leave out the empty line, so a
    // caller can add more headers before ending the head itself.
    vn_send_response_line_s(c, 418, vn_str{"X: y", 4});
    EXPECT_EQ(take(), "HTTP/1.1 418 I'm a teapot\r\n" + SRV + "X: y\r\n");
    vn_send_response_line(c, 301, nullptr);
    EXPECT_EQ(take(), "HTTP/1.1 301 Moved\r\n" + SRV);
    // None of the calls above asks for a close; that is left to writers such as the error page.
    EXPECT_FALSE(closing());
}

TEST_F(Out, ErrorPages)
{
    // The length is counted from the body, so "Not Found" must announce 9 bytes and an empty
    // reason 0.
    auto page = [](const std::string &status, const std::string &body) {
        return "HTTP/1.1 " + status + "\r\n" + SRV +
               "Content-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        int code;
        // Null falls back to the status text, so 404 gives "Not Found". An empty string counts as
        // a reason that was given and makes an empty body.
        const char *reason;
        std::string want;
    } cases[] = {
        {404, nullptr, page("404 Not Found", "Not Found")},
        {404, "Open failed", page("404 Not Found", "Open failed")},
        {501, nullptr, page("501 OK", "OK")},
        {500, "", page("500 Internal Server Error", "")},
        // Statuses that never carry content get neither the reason nor a length for it.
        {304, nullptr,
         "HTTP/1.1 304 OK\r\n" + SRV + "Content-Type: text/plain\r\nConnection: close\r\n\r\n"},
        {204, "gone",
         "HTTP/1.1 204 OK\r\n" + SRV + "Content-Type: text/plain\r\nConnection: close\r\n\r\n"},
    };
    for (const Case &k : cases) {
        // The previous case left the flag set; without clearing it the closing() check would pass
        // on that leftover.
        c->flags &= ~VN_F_SEND_AND_CLOSE;
        vn_http_send_error(c, k.code, k.reason);
        EXPECT_EQ(take(), k.want);
        EXPECT_TRUE(closing());
    }
}

TEST_F(Out, Redirects)
{
    // The location appears twice under different rules: as it is in the header, and escaped for
    // HTML inside the link. That is why the expected page takes it as two arguments.
    auto page = [](const std::string &loc, const std::string &href, const std::string &extra) {
        // The fixed text is 31 bytes long, so a location of "/x" makes a body of 33, the number
        // the HEAD test looks for. The length counts the escaped form of the location.
        std::string body = "<p>Moved <a href='" + href + "'>here</a>.\r\n";
        return "HTTP/1.1 302 Found\r\n" + SRV + "Location: " + loc +
               "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nCache-Control: no-cache\r\n" + extra + "\r\n" + body;
    };
    struct Case {
        // The extra headers come without a line end and gain one in the output. When they are
        // empty, the head ends right after Cache-Control.
        std::string location, extra, want;
    } cases[] = {
        {"/there", "", page("/there", "/there", "")},
        {"/there", "X-A: 1", page("/there", "/there", "X-A: 1\r\n")},
        {std::string(200, 'l'), "", page(std::string(200, 'l'), std::string(200, 'l'), "")},
        // A quote would end the attribute and let the location write markup.
        {"/a'><script>&", "", page("/a'><script>&", "/a&#39;&gt;&lt;script&gt;&amp;", "")},
        // A line end would end the Location header and let the rest forge headers.
        {"/x\r\nSet-Cookie: a=b", "", page("/x", "/x", "")},
    };
    for (const Case &k : cases) {
        vn_http_send_redirect(c, 302, vn_str{k.location.data(), k.location.size()},
                              vn_str{k.extra.data(), k.extra.size()});
        EXPECT_EQ(take(), k.want);
        // Unlike an error page, a redirect leaves the connection open.
        EXPECT_FALSE(closing());
    }
}

TEST_F(Out, Chunks)
{
    // 255 bytes give the size "FF": chunk sizes are written in upper-case hex without leading
    // zeros.
    std::string ff(255, 'z');
    vn_send_http_chunk(c, ff.data(), ff.size());
    EXPECT_EQ(take(), "FF\r\n" + ff + "\r\n");
    // An empty chunk is the one that ends a chunked body, so a caller must not send one in the
    // middle of an answer.
    vn_send_http_chunk(c, "", 0);
    EXPECT_EQ(take(), "0\r\n\r\n");
    vn_printf_http_chunk(c, "hi %d", 42);
    EXPECT_EQ(take(), "5\r\nhi 42\r\n");
    std::string long_text(150, 'q'); // past the 100-byte local buffer
    // 150 letters and the "!" make 151 bytes, which is 97 in hex.
    vn_printf_http_chunk(c, "%s!", long_text.c_str());
    EXPECT_EQ(take(), "97\r\n" + long_text + "!\r\n");
    // A format that produces no text has the same effect as sending an empty chunk: it ends the
    // body.
    vn_printf_http_chunk(c, "%s", "");
    EXPECT_EQ(take(), "0\r\n\r\n");
}

TEST_F(Out, HtmlEscape)
{
    struct Case {
        // An "&amp;" in the input comes out as it went in, unlike in the redirect page, where a
        // bare "&" becomes "&amp;".
        std::string in, want;
    } cases[] = {
        {"<b>&amp;</b>", "&lt;b&gt;&amp;&lt;/b&gt;"},
        {"plain", "plain"},
        {"", ""},
        {std::string(120, '<'),
         [] {
             // Each "<" grows to four bytes, so 120 bytes of input must come out as 480.
             std::string s;
             for (int i = 0; i < 120; i++)
                 s += "&lt;";
             return s;
         }()},
    };
    for (const Case &k : cases) {
        // The text goes in as an argument, which shows that the formatted result is escaped and
        // not just the format string.
        vn_printf_html_escape(c, "%s", k.in.c_str());
        EXPECT_EQ(take(), k.want);
    }
}

// While a HEAD request is answered, the writers keep the head (with its length) and leave
// out every body byte.
TEST_F(Out, HeadAnswersCarryNoBody)
{
    // One mark covers all the writers below, since take() empties the buffer but leaves the
    // message flags alone.
    answering_head();
    vn_http_send_error(c, 404, nullptr);
    EXPECT_EQ(take(),
              "HTTP/1.1 404 Not Found\r\n" + SRV +
                  "Content-Type: text/plain\r\nConnection: close\r\nContent-Length: 9\r\n\r\n");
    vn_http_send_redirect(c, 301, vn_mk_str("/x"), vn_str{});
    std::string r = take();
    EXPECT_NE(r.find("Content-Length: 33\r\n"), std::string::npos) << r;
    // The output ends with the empty line that closes the head, so no body byte follows it.
    EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");
    // For chunks even the framing must go: a size line or a final line end would be read by the
    // client as the start of the next answer.
    vn_send_http_chunk(c, "abc", 3);
    vn_printf_http_chunk(c, "x");
    vn_printf_html_escape(c, "<p>");
    EXPECT_EQ(take(), "");
}

TEST(UrlDecode, Table)
{
    struct Case {
        std::string in;
        // dst_len counts the terminator, so "abc" fits in 4 bytes and not in 3. With form set, "+"
        // becomes a space; without it, "+" stays.
        int dst_len, form, want;
        // A failed decode still leaves what was decoded before the error: "a%zzb" returns -1 with
        // "a" in the buffer. This is a std::string because "%00x" decodes to a NUL followed by
        // "x".
        std::string out;
    } cases[] = {
        {"%41%2f+", 10, 1, 3, "A/ "},
        {"%41%2F+", 10, 0, 3, "A/+"},
        {"%4", 10, 1, -1, ""},
        {"%", 10, 1, -1, ""},
        {"a%zzb", 10, 1, -1, "a"},
        {"ab%4", 10, 1, -1, "ab"},
        {"abc", 3, 1, -1, "ab"},
        {"abc", 4, 1, 3, "abc"},
        {"", 1, 1, 0, ""},
        {"%00x", 10, 1, 2, std::string("\0x", 2)},
        {"%e2%82%AC", 10, 1, 3, "\xe2\x82\xac"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.in);
        // Filled with "#" so that the terminator checked below must have been written by the
        // decoder.
        std::vector<char> dst(static_cast<size_t>(k.dst_len), '#');
        int r = vn_url_decode(k.in.data(), (int)k.in.size(), dst.data(), k.dst_len, k.form);
        EXPECT_EQ(r, k.want);
        // A failure returns no length, so the length is measured instead, which relies on the
        // decoder ending the buffer on failure as well.
        size_t n = r >= 0 ? (size_t)r : strlen(dst.data());
        EXPECT_EQ(std::string(dst.data(), n), k.out);
        EXPECT_EQ(dst[n], '\0');
    }
}

TEST(FormVar, Table)
{
    struct Case {
        const char *data, *name;
        size_t dst_len;
        // A result of 0 or more is the length of the value. -1 means no data or no name, -2 no
        // usable destination, -3 a value that is malformed or does not fit, and -4 no such
        // variable. "12345678" needs 9 bytes with its terminator, so 8 are too few.
        int want;
        const char *value;
    } cases[] = {
        {"ab=1&b=2", "b", 8, 1, "2"},   {"ab=1&b=2", "B", 8, 1, "2"},
        {"ab=1&b=2", "ab", 8, 1, "1"},  {"ab=1&b=2", "c", 8, -4, ""},
        {"a=12345678", "a", 8, -3, ""}, {"a=1234567", "a", 8, 7, "1234567"},
        {"a=%zz", "a", 8, -3, ""},      {"a=x+y%21&z=", "a", 8, 4, "x y!"},
        {"z=&a=1", "z", 8, 0, ""},      {"xa=1", "a", 8, -4, ""},
        {"a", "a", 8, -4, ""},          {"", "a", 8, -1, ""},
        {"a=1", nullptr, 8, -1, ""},    {"a=1", "a", 0, -2, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.data) + " " + (k.name ? k.name : "(null)"));
        vn_str buf{k.data, strlen(k.data)};
        // The old content shows that the function itself empties the buffer when it finds nothing.
        char dst[16] = "junk";
        int r = vn_get_http_var(&buf, k.name, dst, k.dst_len);
        EXPECT_EQ(r, k.want);
        // With size 0 the function may write nothing, so "junk" may remain. After -3 the content
        // is not checked.
        if (k.dst_len != 0 && r >= 0) {
            EXPECT_STREQ(dst, k.value);
        } else if (k.dst_len != 0 && r != -3) {
            EXPECT_STREQ(dst, "");
        }
    }
    char dst[4];
    EXPECT_EQ(vn_get_http_var(nullptr, "a", dst, sizeof(dst)), -1);
    // The destination is checked before the data: with both null the answer is -2, not -1.
    EXPECT_EQ(vn_get_http_var(nullptr, "a", nullptr, 4), -2);
}

TEST(HeaderParam, Table)
{
    struct Case {
        const char *hdr, *var;
        size_t buf_size;
        // 0 covers a parameter that is absent, empty, unterminated or too long for the buffer, so
        // a caller cannot tell these apart. "12345" needs 6 bytes with its terminator; 5 give 0. A
        // name must match as a whole: "name" is not found inside "filename".
        int want;
        const char *value;
    } cases[] = {
        {"form-data; name=\"f\"; filename=\"a.txt\"", "name", 16, 1, "f"},
        {"form-data; filename=\"a.txt\"; name=\"f\"", "name", 16, 1, "f"},
        {"form-data; filename=\"a.txt\"", "name", 16, 0, ""},
        {"a=\"x\\\"y\"", "a", 16, 3, "x\"y"},
        {"a='it\\'s'", "a", 16, 4, "it's"},
        {"a=\"open", "a", 16, 0, ""},
        {"a=plain, b=2", "a", 16, 5, "plain"},
        {"a=plain;b=2", "b", 16, 1, "2"},
        {"A=1", "a", 16, 0, ""}, // names compare with case
        {"a=", "a", 16, 0, ""},
        {"a", "a", 16, 0, ""},
        {"a=12345", "a", 5, 0, ""},
        {"a=12345", "a", 6, 5, "12345"},
        {"xa=1 a=2", "a", 16, 1, "2"},
        {"username=\"Mufasa\", realm=\"t@h.com\", nonce=\"dcd98b\"", "realm", 16, 7, "t@h.com"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.hdr);
        vn_str h = vn_mk_str(k.hdr);
        char buf[16] = "junk";
        int r = vn_http_parse_header(&h, k.var, buf, k.buf_size);
        EXPECT_EQ(r, k.want);
        if (r > 0) {
            EXPECT_STREQ(buf, k.value);
        }
    }
    // Too long for the caller's buffer: a heap copy the caller frees.
    vn_str h = vn_mk_str("a=0123456789abcdef");
    // The value has 16 characters and cannot fit, so the call points p at a new buffer. Comparing
    // p with the own buffer is how a caller knows whether to free it.
    char small[4];
    char *p = small;
    EXPECT_EQ(vn_http_parse_header2(&h, "a", &p, sizeof(small)), 16);
    // This has to stop the test on failure, because the free below must not be given a stack
    // array.
    ASSERT_NE(p, small);
    EXPECT_STREQ(p, "0123456789abcdef");
    free(p);
    // p still holds the freed address, so it is set back before the next call. With no header the
    // call leaves it alone and there is nothing to free.
    p = small;
    EXPECT_EQ(vn_http_parse_header2(nullptr, "a", &p, sizeof(small)), 0);
    EXPECT_EQ(p, small);
}

TEST(Multipart, TwoParts)
{
    // No boundary is passed to the parser, so it has to take it from the first line of the text.
    // The second part holds a line starting with "--X" to show that a mere prefix of the boundary
    // does not end the data.
    const std::string body = "--XyZ\r\n"
                             "Content-Disposition: form-data; name=\"field\"\r\n\r\n"
                             "value one\r\n"
                             "--XyZ\r\n"
                             "content-disposition: form-data; name=\"up\"; filename=\"a.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\n"
                             "line\r\n--X not a boundary\r\n"
                             "--XyZ--\r\n";
    struct Want {
        const char *name, *file, *data;
    } want[] = {{"field", "", "value one"}, {"up", "a.txt", "line\r\n--X not a boundary"}};
    size_t off = 0;
    for (const Want &w : want) {
        char name[16], file[16];
        const char *data = nullptr;
        size_t data_len = 0;
        size_t next = vn_parse_multipart(body.data() + off, body.size() - off, name, sizeof(name),
                                         file, sizeof(file), &data, &data_len);
        // A return of 0 would leave the offset where it is, and later checks would read outputs
        // that were never filled.
        ASSERT_GT(next, 0u);
        EXPECT_STREQ(name, w.name);
        EXPECT_STREQ(file, w.file);
        // The line end before the boundary belongs to the boundary and is not part of the data.
        EXPECT_EQ(std::string(data, data_len), w.data);
        // The return value counts from the pointer passed in, not from the start of the body, so
        // it is added up.
        off += next;
    }
    char name[16], file[16];
    // Only the closing boundary is left. The 0 is what ends a caller's loop over the parts; null
    // is accepted for the data outputs.
    EXPECT_EQ(vn_parse_multipart(body.data() + off, body.size() - off, name, sizeof(name), file,
                                 sizeof(file), nullptr, nullptr),
              0u);
}

TEST(Multipart, Malformed)
{
    const char *cases[] = {
        "",
        "--\n\r\n",
        "-XyZ\r\n\r\ndata\r\n-XyZ\r\n",
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n", // head not complete
        "--XyZ\r\n\r\nno closing boundary",
        "--XyZ\r\n\x01\r\n\r\n--XyZ\r\n", // control byte in the part head
    };
    for (const char *k : cases) {
        SCOPED_TRACE(k);
        char name[8] = "x", file[8] = "x";
        EXPECT_EQ(vn_parse_multipart(k, strlen(k), name, sizeof(name), file, sizeof(file), nullptr,
                                     nullptr),
                  0u);
    }
    // A name longer than its output is left empty.
    std::string b =
        "--B\r\nContent-Disposition: form-data; name=\"very-long-name\"\r\n\r\nd\r\n--B--";
    // The part itself is still accepted, so the result is above 0. The name is dropped and not cut
    // to "ver", which could be taken for another field.
    char name[4] = "x", file[4] = "x";
    EXPECT_GT(vn_parse_multipart(b.data(), b.size(), name, sizeof(name), file, sizeof(file),
                                 nullptr, nullptr),
              0u);
    EXPECT_STREQ(name, "");
}

TEST(Altbuf, SpillsToTheHeapWithEveryByte)
{
    // Four bytes are exactly filled by "abcd". No room is kept back for a terminator, so the spill
    // comes with the fifth byte.
    char mem[4];
    altbuf ab;
    altbuf_init(&ab, mem, sizeof(mem));
    for (char ch : std::string("abcd"))
        altbuf_append(&ab, ch);
    EXPECT_EQ(altbuf_reallocated(&ab), 0);
    EXPECT_EQ(altbuf_get_buf(&ab, 1), mem);
    altbuf_append(&ab, 'e');
    EXPECT_EQ(altbuf_reallocated(&ab), 1);
    // The four bytes gathered in the caller's memory must move along to the heap, ahead of the new
    // one.
    EXPECT_EQ(ab.len, 5u);
    EXPECT_EQ(std::string(altbuf_get_buf(&ab, 1), ab.len), "abcde");
    // After a spill the reset returns the buffer to its empty state, with the heap mark gone, so
    // the same object can be set up again.
    altbuf_reset(&ab);
    EXPECT_EQ(ab.len, 0u);
    EXPECT_EQ(altbuf_reallocated(&ab), 0);

    altbuf_init(&ab, nullptr, 0); // no caller buffer: straight to the heap
    altbuf_append(&ab, 'z');
    EXPECT_EQ(altbuf_reallocated(&ab), 1);
    EXPECT_EQ(std::string(altbuf_get_buf(&ab, 0), ab.len), "z");
    altbuf_reset(&ab);
}

} // namespace
