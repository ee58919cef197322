// Static file serving: the small routines (MIME types, entity tags, dates, ranges, hidden
// names, index files), the URI-to-path mapping with hostile URIs, and whole answers of
// vn_serve_http written onto a connection of the null interface.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "http/auth.hpp"
#include "http/handler.hpp"
#include "http/parse.hpp"
#include "http/serve.hpp"
#include "support/descriptors.hpp"
#include "support/slice_text.hpp"
#include "support/temp_tree.hpp"

namespace fs = std::filesystem;

namespace
{

using peers::text_of;

using peers::DescriptorShortage;
using peers::open_descriptors;
using peers::TempTree;

// A request parsed from text that stays alive with the record.
struct Request {
    // The parsed message points into this text. A copied or moved Request would have slices into
    // the old string, so it is used where it was built.
    std::string text;
    http_message hm{};
    explicit Request(std::string t) : text(std::move(t))
    {
        // A result of 0 or less would mean an incomplete or malformed head. The check does not
        // abort, as gtest's fatal assertions cannot be used in a constructor.
        int n = vn_parse_http(text.data(), (int)text.size(), &hm, 1);
        EXPECT_GT(n, 0) << text;
    }
};

// The other fields stay zero. A fixed time and size let the expected entity tags be written out by
// hand.
struct stat stat_of(time_t mtime, off_t size)
{
    struct stat st {
    };
    st.st_mtime = mtime;
    st.st_size = size;
    return st;
}

TEST(Serve, MimeTypes)
{
    vn_serve_http_opts none{};
    vn_serve_http_opts extra{};
    // The extra list is consulted before the built-in types: "a.tar.gz" changes from
    // application/x-gunzip to application/gzip, and ".md" gains a type.
    extra.extra_mime_types = ".gz=application/gzip,.md=text/markdown";
    struct Case {
        const char *path;
        const vn_serve_http_opts *opts;
        // Only the last extension counts, and its case does not matter, as "a.JPG" and "x.Svg"
        // show.
        const char *want;
    } cases[] = {
        {"a.JPG", &none, "image/jpeg"},
        {"a.tar.gz", &none, "application/x-gunzip"},
        {"a.tar.gz", &extra, "application/gzip"},
        {"README.md", &extra, "text/markdown"},
        {"a.unknown", &none, "text/plain"},
        {"noext", &none, "text/plain"},
        {"html", &none, "text/plain"},  // must be longer than the extension
        {"xhtml", &none, "text/plain"}, // the extension must follow a "."
        {"/d/x.html", &none, "text/html"},
        {"x.shtml", &none, "text/html"},
        {"x.js", &none, "application/x-javascript"},
        {"x.ra", &none, "audio/x-pn-realaudio"},
        {"x.webm", &none, "video/webm"},
        {"x.bmp", &none, "image/bmp"},
        {"x.Svg", &none, "image/svg+xml"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(text_of(vn_get_mime_type(c.path, "text/plain", c.opts)), c.want);
    }
}

TEST(Serve, EntityTag)
{
    char buf[50];
    // 1600000000 is 5f5e1000 in hex. The tag is the modification time in hex, a dot and the size
    // in decimal, all inside double quotes.
    struct stat st = stat_of(1600000000, 1234);
    vn_http_construct_etag(buf, sizeof(buf), &st);
    EXPECT_STREQ(buf, "\"5f5e1000.1234\"");
}

TEST(Serve, GmtTimeString)
{
    // The cases cover the epoch itself, the leap day of 2000 (a century year that has one) and the
    // last second of a leap day.
    struct Case {
        time_t t;
        const char *want;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
    };
    for (const auto &c : cases) {
        char buf[50];
        vn_gmt_time_string(buf, sizeof(buf), &c.t);
        EXPECT_STREQ(buf, c.want);
    }
}

TEST(Serve, ParseDateLayouts)
{
    struct Case {
        const char *in;
        // 0 doubles as the failure result, which is why dates of 1970 cannot be told from bad
        // input. 1 January 1971 is 365 * 86400 = 31536000, and 1 March 2000 lies 86400 after the
        // leap day above it.
        time_t want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"06 Nov 1994 08:49:37", 784111777},
        {"06/Nov/1994 08:49:37", 784111777},
        {"06-Nov-1994 08:49:37", 784111777},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Wed, 01 Mar 2000 00:00:00 GMT", 951868800},
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0}, // 1970 and earlier are refused
        {"Mon, 01 Jan 1900 00:00:00 GMT", 0},
        // Fields roll over, but not back past 1971: no accepted date names such a second.
        {"01 Jan 1971 00:00:-1", 0},
        {"01 Jan 1971 00:00:00", 31536000},
        {"29/Feb/2000 0:0:-923267926", 0},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},
        {"Sun, 06 nov 1994 08:49:37 GMT", 0}, // month names are case-sensitive
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
        {"", 0},
        {"garbage", 0},
        {"Sun, 06 Nov 1994 08:49", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(vn_parse_date_string(c.in), c.want);
    }
}

TEST(Serve, DateRoundTripMatchesTimegm)
{
    // Every 17 hours and 13 seconds from 1971 to 2100: formatting then parsing is the
    // identity, and agrees with the C library's conversion.
    for (time_t t = 31536000; t < 4102444800; t += 17 * 3600 + 13) {
        // The loop starts at the earliest date the parser accepts. A step of 61213 seconds is no
        // whole number of days, so hours, minutes and seconds vary along with the date.
        char buf[50];
        vn_gmt_time_string(buf, sizeof(buf), &t);
        // Stops at the first mismatch; going on could print tens of thousands of failures for a
        // single cause.
        ASSERT_EQ(vn_parse_date_string(buf), t) << buf;
    }
}

TEST(Serve, MonthsAndLeapYears)
{
    EXPECT_EQ(vn_get_month_index("Jan"), 0);
    EXPECT_EQ(vn_get_month_index("Dec"), 11);
    // Month names must match in case and in length, so "dec" and "Decx" both give -1.
    EXPECT_EQ(vn_get_month_index("dec"), -1);
    EXPECT_EQ(vn_get_month_index("Decx"), -1);
    // Counts the leap years from year 1 up to and including the given one: for 400 that is 100 - 4
    // + 1 = 97, and for 2000 it is 500 - 20 + 5 = 485.
    EXPECT_EQ(vn_num_leap_years(1), 0);
    EXPECT_EQ(vn_num_leap_years(4), 1);
    EXPECT_EQ(vn_num_leap_years(100), 24);
    EXPECT_EQ(vn_num_leap_years(400), 97);
    EXPECT_EQ(vn_num_leap_years(2000), 485);
}

TEST(Serve, RangeHeader)
{
    struct Case {
        std::string in;
        // The number of bounds read: 2 for a closed range, 1 for an open one, 0 for no usable
        // range. "bytes=-3" is read as a single start of -3.
        int n;
        // -7 marks an output that was not written, so the cases also show that a refused value
        // leaves both bounds alone. Two hundred zeros before a 7 still read as 7: what must fit is
        // the number, not its count of digits.
        int64_t a, b;
    } cases[] = {
        {"bytes=0-0", 2, 0, 0},
        {"bytes=5-", 1, 5, -7},
        {"bytes=-3", 1, -3, -7},
        {"bytes=9-20", 2, 9, 20},
        {"Bytes=2-3", 2, 2, 3},
        {"items=1-2", 0, -7, -7},
        {"", 0, -7, -7},
        // Only one whole range is read: anything else in the value makes it no range at all.
        {"bytes=1-2,5-6", 0, -7, -7},
        {"bytes=1-2x", 0, -7, -7},
        {"bytes=+2-3", 0, -7, -7},
        {"bytes=2-+3", 0, -7, -7},
        {"bytes= 1-2", 0, -7, -7},
        {"bytes=1", 0, -7, -7},
        {"bytes=-", 0, -7, -7},
        {"bytes=--3", 0, -7, -7},
        {"bytes=" + std::string(200, '1') + "-", 0, -7, -7}, // does not fit
        {"bytes=" + std::string(200, '0') + "7-", 1, 7, -7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        int64_t a = -7, b = -7;
        // The copy has no terminator and its spare byte is left unset, so the parser must stop at
        // the slice's length. The spare byte also keeps the size above zero for the empty case.
        char *copy = static_cast<char *>(malloc(c.in.size() + 1));
        memcpy(copy, c.in.data(), c.in.size());
        vn_str h = vn_mk_str_n(copy, c.in.size());
        EXPECT_EQ(vn_http_parse_range_header(&h, &a, &b), c.n);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
        free(copy);
    }
}

TEST(Serve, HiddenNames)
{
    vn_serve_http_opts o{};
    // The passwords file is matched as a prefix of the file name and without case, so a leftover
    // such as ".HTPASSWD.old" is hidden along with it.
    o.per_dir_passwords_file = ".htpasswd";
    // "|" separates alternatives and "$" ties the match to the end: "a.bak" is hidden while
    // "a.bak.txt" is not.
    o.hidden_file_pattern = "**.bak$|secret";
    struct Case {
        const char *path;
        // Decides whether "." and ".." count as hidden. A real file name gives the same answer
        // either way.
        int exclude_specials;
        int want;
    } cases[] = {
        {"/r/.htpasswd", 0, 1},
        {".htpasswd", 0, 1},
        {"/r/.HTPASSWD.old", 0, 1},
        {"/r/htpasswd", 0, 0},
        {"/r/a.bak", 0, 1},
        {"/r/a.bak.txt", 0, 0},
        {"/r/secret", 0, 1},
        {"/r/index.html", 0, 0},
        {".", 1, 1},
        {"..", 1, 1},
        {".", 0, 0},
        {"/r/..", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(vn_is_file_hidden(c.path, &o, c.exclude_specials), c.want);
    }
}

TEST(Serve, CreationRequests)
{
    auto creation = [](const char *method) {
        // The request lives until the lambda returns, which is long enough because only a number
        // leaves it.
        Request r(std::string(method) + " /x HTTP/1.1\r\n\r\n");
        return vn_is_creation_request(&r.hm);
    };
    EXPECT_EQ(creation("PUT"), 1);
    EXPECT_EQ(creation("MKCOL"), 1);
    // Methods compare with case, so a lower-case "put" creates nothing.
    EXPECT_EQ(creation("put"), 0);
    EXPECT_EQ(creation("GET"), 0);
}

TEST(Serve, IndexFile)
{
    TempTree t;
    t.file("d/index.htm", "x");
    t.dir("d/index.html"); // a directory does not count
    // The function hands back an allocated path in index, which the caller must free.
    char *index = nullptr;
    struct stat st {
    };
    // "index.html" is first in the list but is a directory here, so the search goes on to
    // "index.htm".
    vn_find_index_file((t.root / "d").c_str(), "index.html,index.htm", &index, &st);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(std::string(index), (t.root / "d" / "index.htm").string());
    // The stat result belongs to the file that was found, whose content is one byte.
    EXPECT_EQ(st.st_size, 1);
    free(index);
    // index still holds the address freed above, so a null afterwards shows that the function
    // clears it when nothing is found.
    vn_find_index_file((t.root / "d").c_str(), "a.html,b.html", &index, &st);
    EXPECT_EQ(index, nullptr);
}

TEST(Serve, NotModified)
{
    struct stat st = stat_of(784111777, 10);
    struct Case {
        const char *headers;
        // When an entity tag is sent it decides alone: a wrong tag gives 0 even beside a matching
        // date. A date gives 1 when it is not earlier than the modification time; "yesterday" does
        // not parse and gives 0.
        int want;
    } cases[] = {
        // 784111777 is 0x2ebc98a1.
        {"If-None-Match: \"2EBC98A1.10\"\r\n", 1},
        {"If-None-Match: \"2ebc98a1.10\"\r\n", 1},
        {"If-None-Match: \"2ebc98a1.11\"\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
         0},
        {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 1},
        {"If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n", 0},
        {"If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT\r\n", 1},
        {"If-Modified-Since: yesterday\r\n", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        Request r(std::string("GET / HTTP/1.1\r\n") + c.headers + "\r\n");
        EXPECT_EQ(vn_is_not_modified(&r.hm, &st), c.want);
    }
}

// ---- The mapping ----------------------------------------------------------------------

struct Mapped {
    // When this is 0 the two strings stay empty, and the table expects them so.
    int rc;
    std::string path, remainder;
};

// The host is sent only when a case names one, since a rewrite rule may depend on it.
Mapped map(const std::string &uri, const vn_serve_http_opts &o, const char *host = nullptr)
{
    std::string text = "GET " + uri + " HTTP/1.1\r\n";
    if (host != nullptr)
        text += std::string("Host: ") + host + "\r\n";
    Request r(text + "\r\n");
    // Starts as null so that the free below also holds when the mapping refuses the URI and sets
    // no path.
    char *path = nullptr;
    vn_str rem{};
    Mapped m;
    m.rc = vn_uri_to_local_path(&r.hm, &o, &path, &rem);
    if (m.rc) {
        m.path = path;
        // Turned into a string of its own while the request, whose text the slice may point into,
        // is still alive.
        m.remainder = text_of(rem);
    }
    free(path);
    return m;
}

TEST(Serve, MappingTable)
{
    TempTree t;
    // "a/b.txt" and "b" give the dot cases real targets, while "x.txt" and the script are regular
    // files where a path can stop with more URI behind them.
    t.file("a/b.txt", "b");
    t.file("b", "b");
    t.file("cgi-bin/x.cgi", "#!/bin/sh\n");
    t.file("x.txt", "x");
    std::string root = t.str();
    vn_serve_http_opts o{};
    o.document_root = root.c_str();
    // A prefix rule matches whole components: "/pics/a.png" is rewritten and "/picsx" is not. An
    // "@" rule compares the Host value without case but with its port, so "H1" matches and
    // "h1:8000" does not.
    o.rewrites = "/pics=/data/images,@h1=/srv/one,/up/=/srv/up";
    struct Case {
        const char *uri;
        const char *host;
        // An encoded slash, an encoded NUL and a broken escape are refused outright. A ".." that
        // would climb above the root stops there, so "/%2e%2e/%2e%2e/etc" ends up as etc below the
        // root.
        int rc;
        // The walk ends at the first regular file, and the rest of the URI is kept as sent. So
        // "/x.txt/%2e%2e/a/b.txt" stays at x.txt with its escapes intact, while
        // "/a/missing/%2e%2e/b.txt" passes no file and reaches a/b.txt.
        std::string path, remainder;
    } cases[] = {
        {"/", nullptr, 1, root, ""},
        {"/a/b.txt", nullptr, 1, root + "/a/b.txt", ""},
        {"/a/%2e%2e/b", nullptr, 1, root + "/b", ""},
        {"/a/%2E%2E/b", nullptr, 1, root + "/b", ""},
        {"/%2e%2e/%2e%2e/etc", nullptr, 1, root + "/etc", ""},
        {"/../../etc/passwd", nullptr, 1, root + "/etc/passwd", ""},
        {"/a/./%2e/b.txt", nullptr, 1, root + "/a/b.txt", ""},
        {"/a%2fb", nullptr, 0, "", ""},
        {"/a%2Fb", nullptr, 0, "", ""},
        {"/%2e%2e%2f%2e%2e%2fetc", nullptr, 0, "", ""},
        {"/a%00b", nullptr, 0, "", ""},
        {"/a%zz", nullptr, 0, "", ""},
        {"/a%2", nullptr, 0, "", ""},
        {"/..\\..\\etc", nullptr, 1, root + "/..\\..\\etc", ""},
        {"/%c0%ae%c0%ae/x", nullptr, 1, root + "/\xc0\xae\xc0\xae/x", ""},
        {"/a+b", nullptr, 1, root + "/a+b", ""},
        {"/a//b.txt", nullptr, 1, root + "/a/b.txt", ""},
        {"/cgi-bin/x.cgi/more/path", nullptr, 1, root + "/cgi-bin/x.cgi", "/more/path"},
        {"/x.txt/more/path", nullptr, 1, root + "/x.txt", "/more/path"},
        {"/x.txt/", nullptr, 1, root + "/x.txt", "/"},
        {"/x.txt//", nullptr, 1, root + "/x.txt", "//"},
        {"/x.txt/%2e%2e/a/b.txt", nullptr, 1, root + "/x.txt", "/%2e%2e/a/b.txt"},
        {"/a/", nullptr, 1, root + "/a", ""},
        {"//a//", nullptr, 1, root + "/a", ""},
        {"/a/missing/%2e%2e/b.txt", nullptr, 1, root + "/a/b.txt", ""},
        {"/pics/a.png", nullptr, 1, "/data/images/a.png", ""},
        {"/pics", nullptr, 1, "/data/images", ""},
        {"/picsx", nullptr, 1, root + "/picsx", ""},
        {"/pics/%2e%2e/%2e%2e/etc", nullptr, 1, "/data/images/etc", ""},
        {"/up/f", nullptr, 1, "/srv/up/f", ""},
        {"/x", "H1", 1, "/srv/one/x", ""},
        {"/x", "h1:8000", 1, root + "/x", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        Mapped m = map(c.uri, o, c.host);
        EXPECT_EQ(m.rc, c.rc);
        EXPECT_EQ(m.path, c.path);
        EXPECT_EQ(m.remainder, c.remainder);
    }
}

// Whatever the URI, a mapped path is the root or lies below it, and names no ".." component.
TEST(Serve, MappingNeverLeavesTheRoot)
{
    TempTree t;
    t.file("a/b/c.txt", "c");
    std::string root = t.str();
    vn_serve_http_opts o{};
    o.document_root = root.c_str();
    // Dots come plain, encoded and half encoded, next to empty pieces, encoded separators and an
    // encoded percent sign. Sixteen pieces make 16 + 256 + 4096 + 65536 = 69904 URIs.
    const char *pieces[] = {"..", "%2e%2e", "%2E.", ".%2e", "%2e",     ".",      "a",   "b",
                            "",   "%00",    "%2f",  "%5c",  "..%5c..", "%c0%ae", "%25", "c.txt"};
    const size_t np = sizeof(pieces) / sizeof(pieces[0]);
    // Every URI of up to four pieces.
    for (size_t n = 1; n <= 4; n++) {
        // idx works like an odometer with one wheel per piece; each wheel holds an index into the
        // list.
        std::vector<size_t> idx(n, 0);
        for (;;) {
            std::string uri;
            for (size_t k : idx)
                uri += std::string("/") + pieces[k];
            Mapped m = map(uri, o);
            if (m.rc) {
                ASSERT_EQ(m.path.compare(0, root.size(), root), 0) << uri;
                // The prefix check alone would let a sibling through: "/tmp/root2" also starts
                // with "/tmp/root". The next character must therefore be a slash unless the path
                // is the root itself.
                ASSERT_TRUE(m.path.size() == root.size() || m.path[root.size()] == '/') << uri;
                fs::path rel(m.path.substr(root.size()));
                // Walking the path by component catches ".." as a whole name without tripping over
                // names that merely contain dots.
                for (const fs::path &part : rel)
                    ASSERT_NE(part.string(), "..") << uri;
                ASSERT_EQ(m.path.find('\0'), std::string::npos) << uri;
            }
            size_t k = 0;
            // Moves the first wheel on; a wheel that reaches the end goes back to 0 and carries
            // into the next. When the carry runs past the last wheel, every combination has been
            // tried.
            while (k < n && ++idx[k] == np)
                idx[k++] = 0;
            if (k == n)
                break;
        }
    }
}

// ---- Whole answers --------------------------------------------------------------------

// A manager on the null interface and one connection whose output is inspected.
struct Conn {
    // The manager's address is given to the connection's constructor function, so a Conn must stay
    // where it was built and not be copied.
    vn_mgr mgr{};
    vn_connection *nc = nullptr;
    Conn()
    {
        vn_mgr_init_opts mo{};
        mo.main_iface = &vn_null_iface_vtable;
        vn_mgr_init_opt(&mgr, nullptr, mo);
        // The handler does nothing: vn_serve_http is called directly and its output is read from
        // the buffer. The manager is told of the connection afterwards, so that freeing the
        // manager covers it.
        nc = vn_create_connection(
            &mgr, [](vn_connection *, int, void *) {}, vn_add_sock_opts{});
        vn_add_conn(&mgr, nc);
    }
    ~Conn()
    {
        vn_mgr_free(&mgr);
    }
    // Everything queued so far, with the rest of a running file transfer.
    std::string out()
    {
        std::string s;
        // The bound turns a transfer that never finishes into a failed comparison instead of a
        // test that hangs.
        for (int i = 0; i < 1000; i++) {
            // The buffer pointer may be null when nothing was queued, and append must not be given
            // a null pointer.
            s.append(nc->send_mbuf.buf != nullptr ? nc->send_mbuf.buf : "", nc->send_mbuf.len);
            // Emptying the buffer stands in for sending it. Without this the next turn would
            // append the same bytes again.
            mbuf_clear(&nc->send_mbuf);
            vn_http_proto_data *pd = static_cast<vn_http_proto_data *>(nc->proto_data);
            // With no file open there is nothing left to produce, and the answer is complete.
            if (pd == nullptr || pd->file.fp == nullptr)
                break;
            vn_http_transfer_file_data(nc);
        }
        return s;
    }
};

struct Answer {
    std::string head, body;
    uint64_t flags;
    bool has(const std::string &line) const
    {
        // Asks for a line end on both sides, so only whole header lines match: "Content-Length: 1"
        // is not found in "Content-Length: 10". The status line has no line end before it and
        // cannot match.
        return head.find("\r\n" + line + "\r\n") != std::string::npos;
    }
    std::string status() const
    {
        // When nothing was queued the head is empty and so is the status, which is what the script
        // cases in the tables expect.
        return head.substr(0, head.find("\r\n"));
    }
};

// Each call has its own connection, which is gone on return. Flags and protocol data cannot carry
// over, and a test that reuses a nonce does so from another connection.
Answer serve(const std::string &request, vn_serve_http_opts o)
{
    Conn c;
    Request r(request);
    vn_serve_http(c.nc, &r.hm, o);
    // Runs a file transfer to its end first, so the flags read below are those left after the
    // whole answer.
    std::string all = c.out();
    Answer a;
    size_t end = all.find("\r\n\r\n");
    // Keeps the line end of the last header, which has() needs to find that line. Without an empty
    // line everything counts as head and the body stays empty.
    a.head = end == std::string::npos ? all : all.substr(0, end + 2);
    // Answers that are not file heads carry the date after the status line (and the Server
    // line when there is one).
    size_t date = a.head.find("\r\nDate: ");
    // The Date must come straight after the status line, or after one Server line, which takes 19
    // characters and a line end, 21 in all. A Date anywhere else keeps its value.
    if (date != std::string::npos &&
        date == a.head.find("\r\n") + (a.has("Server: Vornet/6.14") ? 21 : 0)) {
        date += 8;
        a.head.replace(date, a.head.find("\r\n", date) - date, "<now>");
    }
    a.body = end == std::string::npos ? "" : all.substr(end + 4);
    a.flags = c.nc->flags;
    return a;
}

// Undoes chunked encoding and checks its form. Errors come back as marker strings, so that a
// failed comparison prints what went wrong.
std::string dechunk(const std::string &s)
{
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        size_t eol = s.find("\r\n", i);
        if (eol == std::string::npos)
            return "<bad chunking>";
        // The size is hexadecimal. A line that holds no number makes stoul throw, which gtest
        // reports as a failure.
        size_t n = std::stoul(s.substr(i, eol - i), nullptr, 16);
        // After the zero size exactly one empty line may follow; anything else would be stray
        // bytes on a connection that is kept open.
        if (n == 0)
            return s.substr(eol + 2) == "\r\n" ? out : "<bad end>";
        out += s.substr(eol + 2, n);
        // Skips the size line's end, the data and the data's own line end. In "5\\r\\nhi
        // 42\\r\\n0" the size line ends at 1, so the next size is at 1 + 2 + 5 + 2 = 10.
        i = eol + 2 + n + 2;
    }
    // The text ran out before a zero chunk, so the answer was cut short.
    return "<no end>";
}

struct ServeFixture : ::testing::Test {
    TempTree t;
    std::string root;
    // Tests copy these options and change the copy, which keeps the fixture's own set available
    // for comparison within one test.
    vn_serve_http_opts o{};
    void SetUp() override
    {
        // Each byte is the digit of its own offset, so the bytes a range should return can be read
        // off directly: 2-4 gives "234".
        t.file("ten.txt", "0123456789");
        t.file("index.html", "<p>home</p>");
        t.file("sub/page.html", "page");
        // Takes effect only in tests that set a realm. Its one user belongs to realm "r", so no
        // test's credentials match it.
        t.file(".htpasswd", "u:r:0\n");
        t.file("x.cgi", "#!/bin/sh\n");
        t.file("x.shtml", "<!--#echo var=x -->");
        t.file("secret/inner.txt", "inner");
        t.file("empty.txt", "");
        t.dir("nolisting");
        root = t.str();
        // The options hold just a pointer into root, and so does every copy of them. Changing root
        // after this would leave them dangling.
        o.document_root = root.c_str();
    }
};

TEST_F(ServeFixture, FileHead)
{
    Answer a = serve("GET /ten.txt HTTP/1.1\r\n\r\n", o);
    EXPECT_EQ(a.status(), "HTTP/1.1 200 OK");
    EXPECT_TRUE(a.has("Server: Vornet/6.14"));
    EXPECT_TRUE(a.has("Accept-Ranges: bytes"));
    EXPECT_TRUE(a.has("Content-Type: text/plain"));
    EXPECT_TRUE(a.has("Connection: keep-alive"));
    EXPECT_TRUE(a.has("Content-Length: 10"));
    EXPECT_EQ(a.body, "0123456789");
    // HTTP/1.1 keeps the connection by default, and the length tells the client where the body
    // ends.
    EXPECT_FALSE(a.flags & VN_F_SEND_AND_CLOSE);
    // The lines come in this order, each once.
    const char *order[] = {"Server:",       "Date:",       "Last-Modified:",  "Accept-Ranges:",
                           "Content-Type:", "Connection:", "Content-Length:", "Etag:"};
    size_t pos = 0;
    for (const char *h : order) {
        size_t p = a.head.find(std::string("\r\n") + h);
        ASSERT_NE(p, std::string::npos) << h;
        // Each line must start after the one before it, so this fails when two lines change
        // places.
        EXPECT_GT(p, pos) << h;
        pos = p;
    }
    // The dates are the formatter's.
    struct stat st;
    // The file was written moments ago, so its time is not known in advance; the expected lines
    // are built from what the file system reports.
    ASSERT_EQ(stat((t.root / "ten.txt").c_str(), &st), 0);
    char mod[50], etag[50];
    vn_gmt_time_string(mod, sizeof(mod), &st.st_mtime);
    vn_http_construct_etag(etag, sizeof(etag), &st);
    EXPECT_TRUE(a.has(std::string("Last-Modified: ") + mod));
    EXPECT_TRUE(a.has(std::string("Etag: ") + etag));
}

TEST_F(ServeFixture, KeepAliveRules)
{
    struct Case {
        const char *req;
        const char *conn;
        // Without a Connection header the version decides: HTTP/1.0 closes and HTTP/1.1 stays
        // open. The header overrides either, and its value is compared without case.
        bool closes;
    } cases[] = {
        {"GET /ten.txt HTTP/1.0\r\n\r\n", "close", true},
        {"GET /ten.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
        {"GET /ten.txt HTTP/1.1\r\nConnection: close\r\n\r\n", "close", true},
        {"GET /ten.txt HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", "keep-alive", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.req);
        Answer a = serve(c.req, o);
        EXPECT_TRUE(a.has(std::string("Connection: ") + c.conn));
        EXPECT_EQ((a.flags & VN_F_SEND_AND_CLOSE) != 0, c.closes);
        EXPECT_EQ(a.body, "0123456789");
    }
}

TEST_F(ServeFixture, Ranges)
{
    struct Case {
        const char *range;
        const char *status;
        // Null means that the line must not appear at all, as in a plain 200 answer.
        const char *content_range;
        const char *length;
        // The end is cut to the file, so 9-20 of ten bytes gives 9-9 and one byte. A start at or
        // past the end, or an end before the start, is a 416. A value the parser refuses, and also
        // "bytes=-3", gets the whole file.
        const char *body;
    } cases[] = {
        {"bytes=0-0", "HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-0/10",
         "Content-Length: 1", "0"},
        {"bytes=5-", "HTTP/1.1 206 Partial Content", "Content-Range: bytes 5-9/10",
         "Content-Length: 5", "56789"},
        {"bytes=2-4", "HTTP/1.1 206 Partial Content", "Content-Range: bytes 2-4/10",
         "Content-Length: 3", "234"},
        // A range past the end gets the bytes that exist.
        {"bytes=9-20", "HTTP/1.1 206 Partial Content", "Content-Range: bytes 9-9/10",
         "Content-Length: 1", "9"},
        {"bytes=-0", "HTTP/1.1 416 Requested Range Not Satisfiable", "Content-Range: bytes */10",
         "Content-Length: 0", ""},
        {"bytes=10-", "HTTP/1.1 416 Requested Range Not Satisfiable", "Content-Range: bytes */10",
         "Content-Length: 0", ""},
        {"bytes=4-3", "HTTP/1.1 416 Requested Range Not Satisfiable", "Content-Range: bytes */10",
         "Content-Length: 0", ""},
        {"bytes=-3", "HTTP/1.1 200 OK", nullptr, "Content-Length: 10", "0123456789"},
        {"lines=1-2", "HTTP/1.1 200 OK", nullptr, "Content-Length: 10", "0123456789"},
        {"bytes=1-2x", "HTTP/1.1 200 OK", nullptr, "Content-Length: 10", "0123456789"},
        {"bytes=+2-3", "HTTP/1.1 200 OK", nullptr, "Content-Length: 10", "0123456789"},
        {"bytes=0-1,3-4", "HTTP/1.1 200 OK", nullptr, "Content-Length: 10", "0123456789"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        Answer a = serve(std::string("GET /ten.txt HTTP/1.1\r\nRange: ") + c.range + "\r\n\r\n", o);
        EXPECT_EQ(a.status(), c.status);
        if (c.content_range != nullptr)
            EXPECT_TRUE(a.has(c.content_range));
        else
            EXPECT_EQ(a.head.find("Content-Range"), std::string::npos);
        EXPECT_TRUE(a.has(c.length));
        EXPECT_EQ(a.body, c.body);
        // Even a 416 leaves the connection open, since its length of 0 marks its end.
        EXPECT_FALSE(a.flags & VN_F_SEND_AND_CLOSE);
    }
}

// A range applies only to the version of the file that If-Range names; for any other the
// whole file comes, so a resumed download never splices two versions.
TEST_F(ServeFixture, IfRange)
{
    struct stat st;
    ASSERT_EQ(stat((t.root / "ten.txt").c_str(), &st), 0);
    char etag[50], mod[50], before[50];
    vn_http_construct_etag(etag, sizeof(etag), &st);
    vn_gmt_time_string(mod, sizeof(mod), &st.st_mtime);
    time_t earlier = st.st_mtime - 1;
    vn_gmt_time_string(before, sizeof(before), &earlier);
    // A weak tag does not promise identical bytes, so it must not select a range even when the
    // rest of it matches.
    std::string weak = std::string("W/") + etag;
    struct Case {
        // The tag with 5f5e1000 has the right size but another time, so the size alone is not
        // enough. A value that is neither a known tag nor a date counts as another version.
        std::string if_range;
        const char *status;
        const char *body;
    } cases[] = {
        {etag, "HTTP/1.1 206 Partial Content", "234"},
        {mod, "HTTP/1.1 206 Partial Content", "234"},
        {"\"5f5e1000.10\"", "HTTP/1.1 200 OK", "0123456789"},
        {weak, "HTTP/1.1 200 OK", "0123456789"},
        {before, "HTTP/1.1 200 OK", "0123456789"},
        {"yesterday", "HTTP/1.1 200 OK", "0123456789"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.if_range);
        Answer a = serve(
            "GET /ten.txt HTTP/1.1\r\nRange: bytes=2-4\r\nIf-Range: " + c.if_range + "\r\n\r\n", o);
        EXPECT_EQ(a.status(), c.status);
        EXPECT_EQ(a.body, c.body);
    }
}

TEST_F(ServeFixture, HeadSendsNoBody)
{
    Answer a = serve("HEAD /ten.txt HTTP/1.1\r\n\r\n", o);
    EXPECT_EQ(a.status(), "HTTP/1.1 200 OK");
    // The length is the one a GET would announce, although no byte of the body follows.
    EXPECT_TRUE(a.has("Content-Length: 10"));
    EXPECT_EQ(a.body, "");
    EXPECT_FALSE(a.flags & VN_F_SEND_AND_CLOSE);
    // Whether the connection closes depends on the version here just as it does for GET.
    Answer b = serve("HEAD /ten.txt HTTP/1.0\r\n\r\n", o);
    EXPECT_EQ(b.body, "");
    EXPECT_TRUE(b.flags & VN_F_SEND_AND_CLOSE);
}

TEST_F(ServeFixture, NotModifiedHasNoBody)
{
    struct stat st;
    ASSERT_EQ(stat((t.root / "ten.txt").c_str(), &st), 0);
    char etag[50], mod[50];
    vn_http_construct_etag(etag, sizeof(etag), &st);
    vn_gmt_time_string(mod, sizeof(mod), &st.st_mtime);
    std::string upper = etag;
    for (char &ch : upper)
        ch = (char)toupper((unsigned char)ch);
    // Each header is sent alone, so each must bring about the 304 by itself. The tag goes out in
    // upper case while the answer shows the file's own form.
    for (std::string h : {"If-None-Match: " + upper, std::string("If-Modified-Since: ") + mod}) {
        SCOPED_TRACE(h);
        Answer a = serve("GET /ten.txt HTTP/1.1\r\n" + h + "\r\n\r\n", o);
        EXPECT_EQ(a.status(), "HTTP/1.1 304 OK");
        EXPECT_TRUE(a.has(std::string("Etag: ") + etag));
        // A 304 has no body, and any length beside it would describe bytes that never come.
        EXPECT_EQ(a.head.find("Content-Length"), std::string::npos);
        EXPECT_EQ(a.body, "");
    }
    // Another tag wins over a matching date.
    Answer b = serve(std::string("GET /ten.txt HTTP/1.1\r\nIf-None-Match: \"x\"\r\n"
                                 "If-Modified-Since: ") +
                         mod + "\r\n\r\n",
                     o);
    // The date alone would have given a 304, so the whole file shows that the tag was looked at
    // first.
    EXPECT_EQ(b.status(), "HTTP/1.1 200 OK");
    // One second before the modification time.
    time_t before = st.st_mtime - 1;
    vn_gmt_time_string(mod, sizeof(mod), &before);
    Answer c =
        serve(std::string("GET /ten.txt HTTP/1.1\r\nIf-Modified-Since: ") + mod + "\r\n\r\n", o);
    EXPECT_EQ(c.status(), "HTTP/1.1 200 OK");
}

TEST_F(ServeFixture, DecisionTable)
{
    vn_serve_http_opts off = o;
    // Turns off listings only: "/sub/" gives 403, while "/" still answers with its index file.
    off.directory_listing = "no";
    vn_serve_http_opts hidden = o;
    // The pattern applies to directories on the way as well as to the last name, so
    // "/secret/inner.txt" is hidden through its directory.
    hidden.hidden_file_pattern = "secret|*.cgi$";
    vn_serve_http_opts deny = o;
    // This entry covers every IPv4 address, so even a plain file is refused.
    deny.access_list = "-0.0.0.0/0";
    vn_serve_http_opts bad_acl = o;
    // A list that cannot be parsed refuses the request; it is not skipped as if no list had been
    // set.
    bad_acl.access_list = "x1.2.3.4";
    vn_serve_http_opts no_root = o;
    // An empty root is a configuration error and gives 500. A rewrite rule with an empty target,
    // set up below, ends the same way.
    no_root.document_root = "";
    vn_serve_http_opts empty_rule = o;
    empty_rule.rewrites = "/e=";
    vn_serve_http_opts proxy = o;
    // A rule to an upstream that cannot be used (no TLS here) answers 502 at once.
    proxy.rewrites = "/api=https://127.0.0.1:1";
    vn_serve_http_opts port = o;
    port.rewrites = "%0=https://s"; // the null interface reports port 0
    struct Case {
        const char *req;
        const vn_serve_http_opts *opts;
        const char *status;
        // A PUT to the passwords file gets the plain "Not Found" of a hidden name, while a PUT to
        // another name gets "Open failed". "/ten.txt/more" is a 501 because a plain file has no
        // use for the extra path, and 501 reads "OK" in the status table.
        const char *body;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", &off, "HTTP/1.1 200 OK", "<p>home</p>"},
        {"GET /sub/ HTTP/1.1\r\n\r\n", &off, "HTTP/1.1 403 Forbidden", "Forbidden"},
        {"GET /sub HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 301 Moved", ""},
        {"GET /missing HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 404 Not Found", "Not Found"},
        {"GET /.htpasswd HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 404 Not Found", "Not Found"},
        {"PUT /.htpasswd HTTP/1.1\r\nContent-Length: 0\r\n\r\n", &o, "HTTP/1.1 404 Not Found",
         "Not Found"},
        {"PUT /new.txt HTTP/1.1\r\nContent-Length: 0\r\n\r\n", &o, "HTTP/1.1 404 Not Found",
         "Open failed"},
        {"GET /a%2fb HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 404 Not Found", "Not Found"},
        {"GET /a%00b HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 404 Not Found", "Not Found"},
        {"GET /a%zz HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 404 Not Found", "Not Found"},
        {"GET a HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 400 Bad Request", "Bad Request"},
        {"GET /a\rb HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 400 Bad Request", "Bad Request"},
        {"GET /ten.txt/more HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 501 OK", "OK"},
        // A script answers later, from its own connection: nothing is queued at once.
        {"GET /x.cgi HTTP/1.1\r\n\r\n", &o, "", ""},
        {"GET /x.cgi/info HTTP/1.1\r\n\r\n", &o, "", ""},
        {"GET /missing.cgi HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 404 Not Found", "Not Found"},
        {"GET /x.cgi HTTP/1.1\r\n\r\n", &hidden, "HTTP/1.1 404 Not Found", "Not Found"},
        {"GET /x.shtml HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 200 OK", ""},
        {"GET /secret/inner.txt HTTP/1.1\r\n\r\n", &hidden, "HTTP/1.1 404 Not Found", "Not Found"},
        {"GET /secret/inner.txt HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 200 OK", "inner"},
        {"GET /ten.txt HTTP/1.1\r\n\r\n", &deny, "HTTP/1.1 403 Forbidden", "Forbidden"},
        {"GET /ten.txt HTTP/1.1\r\n\r\n", &bad_acl, "HTTP/1.1 403 Forbidden", "Forbidden"},
        {"GET /ten.txt HTTP/1.1\r\n\r\n", &no_root, "HTTP/1.1 500 Internal Server Error",
         "Server configuration error"},
        {"GET /e/x HTTP/1.1\r\n\r\n", &empty_rule, "HTTP/1.1 500 Internal Server Error",
         "Server configuration error"},
        {"GET /api/x HTTP/1.1\r\n\r\n", &proxy, "HTTP/1.1 502 Bad Gateway", "Bad Gateway"},
        {"GET /p?q=1 HTTP/1.1\r\n\r\n", &port, "HTTP/1.1 301 Moved", ""},
        {"GET /empty.txt HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 200 OK", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.req);
        // The options are passed by value, so no case can change them for a later one that shares
        // the same set.
        Answer a = serve(c.req, *c.opts);
        EXPECT_EQ(a.status(), c.status);
        EXPECT_EQ(a.body, c.body);
    }
}

// Files are opened while the path is looked up: whatever the answer, nothing stays open, and
// a FIFO neither blocks the server nor is read.
TEST_F(ServeFixture, NoDescriptorOutlivesTheAnswer)
{
    // Opening a FIFO for reading normally waits for a writer, and none exists here, so a blocking
    // open would hang the test.
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);
    vn_serve_http_opts hidden = o;
    hidden.hidden_file_pattern = "ten.txt";
    std::string etag = serve("GET /ten.txt HTTP/1.1\r\n\r\n", o).head;
    // "Etag: " has 6 characters. Taking the tag from a real answer gives the 304 case a value that
    // is sure to match the file.
    etag = etag.substr(etag.find("Etag: ") + 6);
    etag = etag.substr(0, etag.find("\r\n"));
    struct Case {
        std::string req;
        const vn_serve_http_opts *opts;
        const char *status;
        const char *body;
    } cases[] = {
        {"GET /ten.txt HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 200 OK", "0123456789"},
        {"HEAD /ten.txt HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 200 OK", ""},
        {"GET /ten.txt HTTP/1.1\r\nRange: bytes=20-\r\n\r\n", &o,
         "HTTP/1.1 416 Requested Range Not Satisfiable", ""},
        {"GET /ten.txt HTTP/1.1\r\nIf-None-Match: " + etag + "\r\n\r\n", &o, "HTTP/1.1 304 OK", ""},
        {"GET /ten.txt HTTP/1.1\r\n\r\n", &hidden, "HTTP/1.1 404 Not Found", "Not Found"},
        {"GET /x.cgi HTTP/1.1\r\n\r\n", &o, "", ""},
        {"GET /x.shtml HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 200 OK", ""},
        {"GET /pipe HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 403 Forbidden", "Open failed"},
        {"GET /sub HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 301 Moved", ""},
        {"GET /empty.txt HTTP/1.1\r\n\r\n", &o, "HTTP/1.1 200 OK", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.req);
        // Counted anew for each case. serve() has destroyed its connection by the time of the
        // second count, so any surplus was left open beyond the connection's life.
        size_t before = open_descriptors();
        Answer a = serve(c.req, *c.opts);
        EXPECT_EQ(a.status(), c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST_F(ServeFixture, Redirects)
{
    // The directory redirect's lines are fixed without a Server line.
    Answer a = serve("GET /sub?x=1 HTTP/1.1\r\n\r\n", o);
    // The redirect adds the slash and drops the query. It has a length of 0, so the connection can
    // stay open.
    EXPECT_EQ(a.head,
              "HTTP/1.1 301 Moved\r\nDate: <now>\r\nLocation: /sub/\r\nContent-Length: 0\r\n");
    EXPECT_FALSE(a.flags & VN_F_SEND_AND_CLOSE);

    vn_serve_http_opts port = o;
    // The first rule does not match "/p", which shows that the port rule is still found further
    // down the list.
    port.rewrites = "/x=/y,%0=https://s";
    Answer b = serve("GET /p?q=1 HTTP/1.1\r\n\r\n", port);
    // Here the request's URI is appended whole, with its query, to the rule's target.
    EXPECT_EQ(b.head, "HTTP/1.1 301 Moved\r\nServer: Vornet/6.14\r\nDate: <now>\r\n"
                      "Content-Length: 0\r\nLocation: https://s/p?q=1\r\n");
    EXPECT_FALSE(b.flags & VN_F_SEND_AND_CLOSE);

    // Only a path may follow the rule's target: anything else would let the request name the
    // host the browser goes to ("https://s" "@evil.example/").
    for (const char *target : {"@evil.example/", "*", ".evil.example/", ":1@evil.example/"}) {
        SCOPED_TRACE(target);
        Answer c = serve(std::string("GET ") + target + " HTTP/1.1\r\n\r\n", port);
        EXPECT_EQ(c.status(), "HTTP/1.1 400 Bad Request");
        // The 400 alone is not enough: the head must not name a target either, since a client
        // might follow it.
        EXPECT_EQ(c.head.find("Location"), std::string::npos) << c.head;
    }
}

// The directory redirect names a path on this server, whatever the URI held: a Location
// that starts with two slashes or a slash and a backslash names another host to a browser.
TEST_F(ServeFixture, DirectoryRedirectStaysOnThisServer)
{
    // The directories have to exist, or the answers would be 404 and no Location would be written.
    // Two of the names contain a real backslash.
    t.dir("evil.com");
    t.dir("a\\b");
    t.dir("\\evil.com");
    struct Case {
        const char *uri;
        // Leading slashes shrink to one and plain ".." is resolved, while "%2e%2e" is kept as
        // sent. A backslash becomes "%5C", so it cannot be read as a second slash.
        const char *location;
    } cases[] = {
        {"//evil.com/%2e%2e", "Location: /evil.com/%2e%2e/"},
        {"//evil.com", "Location: /evil.com/"},
        {"///evil.com", "Location: /evil.com/"},
        {"/sub/..//evil.com", "Location: /evil.com/"},
        {"/\\evil.com", "Location: /%5Cevil.com/"},
        {"/a\\b", "Location: /a%5Cb/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        Answer a = serve(std::string("GET ") + c.uri + " HTTP/1.1\r\n\r\n", o);
        EXPECT_EQ(a.status(), "HTTP/1.1 301 Moved");
        EXPECT_TRUE(a.has(c.location)) << a.head;
    }
}

// Answers that would leave the connection open say "Connection: close" and close it when
// the request does not keep the connection (HTTP/1.0, or "Connection: close").
TEST_F(ServeFixture, ShortAnswersFollowTheRequestsConnection)
{
    vn_serve_http_opts realm = o;
    realm.auth_realm = "r"; // the fixture's .htpasswd protects the root
    // The null interface reports port 0, so this rule redirects every path.
    vn_serve_http_opts port = o;
    port.rewrites = "%0=https://s";
    struct Case {
        const char *what;
        const vn_serve_http_opts *opts;
        const char *uri;
        const char *status;
    } cases[] = {
        {"directory redirect", &o, "/sub", "HTTP/1.1 301 Moved"},
        {"port redirect", &port, "/p", "HTTP/1.1 301 Moved"},
        {"challenge", &realm, "/ten.txt", "HTTP/1.1 401 Unauthorized"},
    };
    struct Version {
        const char *head;
        // Each of the three answers is tried with all four heads, twelve requests in all, so the
        // rule is tested apart from the reason for the answer.
        bool closes;
    } versions[] = {
        {" HTTP/1.1\r\n\r\n", false},
        {" HTTP/1.1\r\nConnection: close\r\n\r\n", true},
        {" HTTP/1.0\r\n\r\n", true},
        {" HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
    };
    for (const auto &c : cases) {
        for (const auto &v : versions) {
            SCOPED_TRACE(std::string(c.what) + ":" + v.head);
            Answer a = serve(std::string("GET ") + c.uri + v.head, *c.opts);
            EXPECT_EQ(a.status(), c.status);
            // The line must be there exactly when the flag is set: a client told nothing would
            // otherwise reuse a connection that is about to close.
            EXPECT_EQ(a.has("Connection: close"), v.closes);
            EXPECT_EQ((a.flags & VN_F_SEND_AND_CLOSE) != 0, v.closes);
        }
    }
}

TEST_F(ServeFixture, Options)
{
    vn_serve_http_opts x = o;
    // Header lines are separated by a line end with none after the last; the server adds that one.
    x.extra_headers = "X-A: 1\r\nX-B: 2";
    Answer a = serve("OPTIONS /ten.txt HTTP/1.1\r\n\r\n", x);
    // The head has no Content-Length, so the close checked below is what marks the end of this
    // answer.
    EXPECT_EQ(a.head,
              "HTTP/1.1 200 OK\r\nServer: Vornet/6.14\r\nDate: <now>\r\nX-A: 1\r\nX-B: 2\r\n"
              "Allow: GET, POST, HEAD, CONNECT, OPTIONS\r\n");
    EXPECT_TRUE(a.flags & VN_F_SEND_AND_CLOSE);
    // The path is looked up before the method is answered, so OPTIONS on a missing name is a 404
    // and not a list of methods.
    Answer b = serve("OPTIONS /missing HTTP/1.1\r\n\r\n", x);
    EXPECT_EQ(b.status(), "HTTP/1.1 404 Not Found");
}

// An application's own Date in the extra headers is the one Date an answer carries.
TEST_F(ServeFixture, OneDateLine)
{
    vn_serve_http_opts x = o;
    // The lower-case name shows that the server looks for its presence without regard to case.
    x.extra_headers = "X-A: 1\r\ndate: Thu, 01 Jan 1970 00:00:00 GMT";
    for (const char *request :
         {"GET /ten.txt HTTP/1.1\r\n\r\n", "OPTIONS /ten.txt HTTP/1.1\r\n\r\n",
          "GET /nolisting/ HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(request);
        Answer a = serve(request, x);
        // Looks at the text after each line end, which skips the status line. After the last line
        // end the comparison starts right at the end of the string, which is still allowed and
        // simply finds no match.
        size_t dates = 0;
        for (size_t at = 0; (at = a.head.find("\r\n", at)) != std::string::npos; at += 2)
            dates +=
                a.head.compare(at + 2, 5, "Date:") == 0 || a.head.compare(at + 2, 5, "date:") == 0;
        EXPECT_EQ(dates, 1u) << a.head;
        // The line that remains must be the application's, unchanged and not replaced by the
        // current time.
        EXPECT_TRUE(a.has("date: Thu, 01 Jan 1970 00:00:00 GMT")) << a.head;
    }
}

TEST_F(ServeFixture, ExtraHeadersAndMime)
{
    vn_serve_http_opts x = o;
    x.extra_headers = "Cache-Control: no-cache";
    x.extra_mime_types = ".txt=text/x-ten";
    Answer a = serve("GET /ten.txt HTTP/1.1\r\n\r\n", x);
    // In a file's head the extra lines come between Server and Date, while OPTIONS puts them after
    // Date.
    EXPECT_EQ(a.head.find("HTTP/1.1 200 OK\r\nServer: Vornet/6.14\r\nCache-Control: no-cache\r\n"),
              0u);
    EXPECT_TRUE(a.has("Content-Type: text/x-ten"));

    // Extra headers longer than any usual head come out whole, in place, with the body after.
    std::string big = "X-Big: " + std::string(700, 'b') + "\r\nX-After: 1";
    // The options keep only this pointer, so big must outlive the call that uses it.
    x.extra_headers = big.c_str();
    Answer b = serve("GET /ten.txt HTTP/1.1\r\n\r\n", x);
    EXPECT_EQ(b.head.find("HTTP/1.1 200 OK\r\nServer: Vornet/6.14\r\n" + big + "\r\nDate: "), 0u);
    EXPECT_TRUE(b.has("Content-Length: 10"));
    EXPECT_EQ(b.body, "0123456789");
}

TEST_F(ServeFixture, Listing)
{
    // The sizes sit at the limits of the units: 1023 is still shown in bytes, 1024 becomes "1.0k"
    // and 1048576 becomes "1.0M".
    t.file("list/small", std::string(1023, 'a'));
    t.file("list/k", std::string(1024, 'a'));
    t.file("list/m", std::string(1048576, 'a'));
    // The space and the "<" need different treatment in the link and in the visible text, which
    // the row check below tells apart.
    t.file("list/a b<c.txt", "x");
    t.file("list/.htpasswd", "u:r:0\n");
    t.file("list/skip.bak", "x");
    t.dir("list/dir");
    vn_serve_http_opts x = o;
    x.hidden_file_pattern = "**.bak$";
    x.extra_headers = "X-Extra: 1";
    Answer a = serve("GET /list/ HTTP/1.1\r\n\r\n", x);
    EXPECT_EQ(a.head, "HTTP/1.1 200 OK\r\nServer: Vornet/6.14\r\nDate: <now>\r\nX-Extra: 1\r\n"
                      "Transfer-Encoding: chunked\r\nContent-Type: text/html; charset=utf-8\r\n"
                      "Connection: close\r\n");
    // The page closes the connection although chunked encoding already marks its end.
    EXPECT_TRUE(a.flags & VN_F_SEND_AND_CLOSE);
    std::string page = dechunk(a.body);
    EXPECT_NE(page.find("<title>Index of /list/</title><script>function srt("), std::string::npos);
    EXPECT_NE(page.find("srt(tb, sc, so, true);}</script><style>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Index of /list/</h1>"), std::string::npos);
    EXPECT_NE(page.find("<address>Vornet/6.14</address>\n</body></html>"), std::string::npos);
    // Finds the row by its link and name, then compares the size cell. It returns "ok", a marker
    // or the row itself, so a failure prints the text that was wrong.
    auto row = [&](const std::string &href, const std::string &name, const std::string &size_attr,
                   const std::string &size_text) {
        std::string prefix = "<tr><td><a href=\"" + href + "\">" + name + "</a></td><td>";
        size_t p = page.find(prefix);
        if (p == std::string::npos)
            return std::string("<missing " + href + ">");
        // Searching from the end of the prefix steps over the cell in between, whose content the
        // test does not fix.
        size_t q = page.find("</td><td name=", p + prefix.size());
        return page.substr(q, page.find('\n', q) - q) ==
                       "</td><td name=" + size_attr + ">" + size_text + "</td></tr>"
                   ? std::string("ok")
                   : page.substr(p, page.find('\n', p) - p);
    };
    EXPECT_EQ(row("small", "small", "1023", "1023"), "ok");
    EXPECT_EQ(row("k", "k", "1024", "1.0k"), "ok");
    EXPECT_EQ(row("m", "m", "1048576", "1.0M"), "ok");
    // A directory has a slash after its name in both the link and the text, and -1 where a file
    // has its size.
    EXPECT_EQ(row("dir/", "dir/", "-1", "[DIRECTORY]"), "ok");
    // The link is URL-encoded and the text HTML-escaped: "<" is "%3c" in one and "&lt;" in the
    // other.
    EXPECT_EQ(row("a%20b%3cc.txt", "a b&lt;c.txt", "1", "1"), "ok");
    // Hidden without any option naming it, so ".htpasswd" is the default name for a passwords
    // file.
    EXPECT_EQ(page.find(".htpasswd"), std::string::npos);
    EXPECT_EQ(page.find("skip.bak"), std::string::npos);
    EXPECT_EQ(page.find("href=\".\""), std::string::npos);
    EXPECT_EQ(page.find("href=\"..\""), std::string::npos);

    Answer h = serve("HEAD /list/ HTTP/1.1\r\n\r\n", x);
    // HEAD sends not even the final zero chunk, yet it closes just as GET does.
    EXPECT_EQ(h.body, "");
    EXPECT_TRUE(h.flags & VN_F_SEND_AND_CLOSE);

    // An HTTP/1.0 client cannot read chunks: it gets the same page, ended by the close.
    Answer old = serve("GET /list/ HTTP/1.0\r\n\r\n", x);
    EXPECT_EQ(old.head.find("Transfer-Encoding"), std::string::npos);
    EXPECT_TRUE(old.has("Connection: close"));
    EXPECT_TRUE(old.flags & VN_F_SEND_AND_CLOSE);
    // The same bytes as the page put together from chunks, so the two clients differ only in the
    // framing.
    EXPECT_EQ(old.body, page);
}

TEST_F(ServeFixture, ListingEscapesTheUri)
{
    t.dir("x<y");
    // The title shows the URI as it was sent: "%3c" stays encoded, although the directory it leads
    // to has a real "<" in its name.
    Answer a = serve("GET /x%3cy/ HTTP/1.1\r\n\r\n", o);
    std::string page = dechunk(a.body);
    EXPECT_NE(page.find("<title>Index of /x%3cy/</title>"), std::string::npos);
    t.dir("p<q");
    // Here the "<" is sent raw. It reaches the right directory and must be escaped in both places
    // where the page prints the URI.
    Answer b = serve("GET /p<q/ HTTP/1.1\r\n\r\n", o);
    page = dechunk(b.body);
    EXPECT_NE(page.find("<title>Index of /p&lt;q/</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Index of /p&lt;q/</h1>"), std::string::npos);
}

// ---- Authentication through the file server --------------------------------------------

std::string ha1(const char *user, const char *realm, const char *pass);

TEST_F(ServeFixture, DigestProtectedTree)
{
    // Both passwords files must admit the request: the fixture's per-directory file beside
    // ten.txt knows only another user, so alice is refused until it is gone.
    std::string pw = t.file("pwfile", "alice:land:" + ha1("alice", "land", "secret") + "\n");
    vn_serve_http_opts x = o;
    x.auth_realm = "land";
    // The options hold a pointer into pw, which stays alive to the end of the test.
    x.global_passwords_file = pw.c_str();
    {
        Answer a = serve("GET /ten.txt HTTP/1.1\r\n\r\n", x);
        // The quoted text has 7 characters, so q points at the first character of the nonce.
        size_t q = a.head.find("nonce=\"") + 7;
        std::string nonce = a.head.substr(q, a.head.find('"', q) - q);
        char hdr[512];
        vn_http_create_digest_auth_header(hdr, sizeof(hdr), "GET", "/ten.txt", "land", "alice",
                                          "secret", nonce.c_str());
        // The header text ends with its own line end, so the one added here is the empty line that
        // ends the head.
        EXPECT_EQ(serve(std::string("GET /ten.txt HTTP/1.1\r\n") + hdr + "\r\n", x).status(),
                  "HTTP/1.1 401 Unauthorized");
    }
    fs::remove(t.root / ".htpasswd");
    Answer a = serve("GET /ten.txt HTTP/1.1\r\n\r\n", x);
    EXPECT_EQ(a.status(), "HTTP/1.1 401 Unauthorized");
    // The challenge's lines are fixed without a Server line.
    size_t p = a.head.find("WWW-Authenticate: Digest qop=\"auth\", realm=\"land\", nonce=\"");
    ASSERT_NE(p, std::string::npos);
    // Compares everything before the challenge, which shows that no other line comes in front of
    // it.
    EXPECT_EQ(a.head.substr(0, p), "HTTP/1.1 401 Unauthorized\r\nDate: <now>\r\n");
    EXPECT_TRUE(a.has("Content-Length: 0"));
    // The connection stays open, so the client can send its credentials on it.
    EXPECT_FALSE(a.flags & (VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY));
    size_t q = a.head.find("nonce=\"", p) + 7;
    std::string nonce = a.head.substr(q, a.head.find('"', q) - q);

    // One nonce serves both passwords, so the difference in status can come only from the
    // password.
    for (auto [pass, status] : {std::pair{"secret", "HTTP/1.1 200 OK"},
                                std::pair{"wrong", "HTTP/1.1 401 Unauthorized"}}) {
        char hdr[512];
        // The digest is computed over the target with its query, and the request must carry the
        // same target.
        vn_http_create_digest_auth_header(hdr, sizeof(hdr), "GET", "/ten.txt?v=1", "land", "alice",
                                          pass, nonce.c_str());
        Answer b = serve(std::string("GET /ten.txt?v=1 HTTP/1.1\r\n") + hdr + "\r\n", x);
        EXPECT_EQ(b.status(), status) << pass;
    }
    // The digest covers the target as sent, also when it is not in normal form.
    char hdr[512];
    vn_http_create_digest_auth_header(hdr, sizeof(hdr), "GET", "/sub/../ten.txt", "land", "alice",
                                      "secret", nonce.c_str());
    EXPECT_EQ(serve(std::string("GET /sub/../ten.txt HTTP/1.1\r\n") + hdr + "\r\n", x).status(),
              "HTTP/1.1 200 OK");

    // A per-directory file protects its directory too, but only when a realm is set.
    fs::remove(pw);
    // With the file gone and the option cleared, only per-directory files are left to decide.
    x.global_passwords_file = nullptr;
    // This protects sub/ and its listing but not ten.txt, which lies above it. The last request
    // uses options without a realm, so the same page comes back without a challenge.
    t.file("sub/.htpasswd", "bob:land:" + ha1("bob", "land", "pw") + "\n");
    EXPECT_EQ(serve("GET /sub/page.html HTTP/1.1\r\n\r\n", x).status(),
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(serve("GET /sub/ HTTP/1.1\r\n\r\n", x).status(), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(serve("GET /ten.txt HTTP/1.1\r\n\r\n", x).status(), "HTTP/1.1 200 OK");
    EXPECT_EQ(serve("GET /sub/page.html HTTP/1.1\r\n\r\n", o).status(), "HTTP/1.1 200 OK");
}

// Right credentials for a nonce that has expired get a challenge that says so, so that the
// client retries with the new nonce without asking its user again; wrong ones do not.
TEST_F(ServeFixture, ExpiredNonceIsStale)
{
    std::string pw = t.file("pwfile", "alice:land:" + ha1("alice", "land", "secret") + "\n");
    fs::remove(t.root / ".htpasswd");
    vn_serve_http_opts x = o;
    x.auth_realm = "land";
    x.global_passwords_file = pw.c_str();
    char old_nonce[32], new_nonce[32];
    // The nonce is the time in hex. One from 7200 seconds ago has expired, while the current time
    // is accepted.
    snprintf(old_nonce, sizeof(old_nonce), "%lx", (unsigned long)vn_time() - 7200);
    snprintf(new_nonce, sizeof(new_nonce), "%lx", (unsigned long)vn_time());
    struct Case {
        const char *pass;
        const char *nonce;
        const char *status;
        // Set only for the right password with the old nonce. Saying it for a wrong password would
        // make the client retry without asking its user for a new one.
        bool stale;
    } cases[] = {
        {"secret", new_nonce, "HTTP/1.1 200 OK", false},
        {"secret", old_nonce, "HTTP/1.1 401 Unauthorized", true},
        {"wrong", old_nonce, "HTTP/1.1 401 Unauthorized", false},
        {"wrong", new_nonce, "HTTP/1.1 401 Unauthorized", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pass) + " " + c.nonce);
        char hdr[512];
        vn_http_create_digest_auth_header(hdr, sizeof(hdr), "GET", "/ten.txt", "land", "alice",
                                          c.pass, c.nonce);
        Answer a = serve(std::string("GET /ten.txt HTTP/1.1\r\n") + hdr + "\r\n", x);
        EXPECT_EQ(a.status(), c.status);
        // The leading comma and the line end require the mark to be the last item of the
        // challenge.
        EXPECT_EQ(a.head.find(", stale=true\r\n") != std::string::npos, c.stale) << a.head;
    }
}

TEST_F(ServeFixture, AccessFailsClosed)
{
    // Only a per-directory file that does not exist means "not protected": a passwords file
    // that is named but missing, one that cannot be read, or one whose name cannot even be
    // composed refuses.
    std::string pw = t.file("pwfile", "alice:land:" + ha1("alice", "land", "secret") + "\n");
    vn_serve_http_opts global = o;
    global.auth_realm = "land";
    global.global_passwords_file = pw.c_str();
    vn_serve_http_opts per_dir = o; // the fixture's .htpasswd protects the root, not sub/
    per_dir.auth_realm = "r";
    vn_serve_http_opts missing = global;
    // Kept in a variable because the options store a pointer; a temporary string would be gone
    // before the request.
    std::string gone = (t.root / "no-such-file").string();
    missing.global_passwords_file = gone.c_str();
    vn_serve_http_opts no_file_here = o;
    no_file_here.auth_realm = "land";
    // A single component of 5000 characters is more than a path can hold, so the passwords file
    // beside it cannot be named.
    std::string deep = "/sub/" + std::string(5000, 'd') + "/x.txt";

    struct Case {
        const char *what;
        const vn_serve_http_opts *opts;
        std::string uri;
        // With one descriptor to spare, the page itself can be opened during the lookup and none
        // is left for the passwords file. Each such case has a partner without shortage.
        int spare_descriptors; // -1: no shortage
        const char *status;
    } cases[] = {
        {"global file, no credentials", &global, "/sub/page.html", -1, "HTTP/1.1 401 Unauthorized"},
        {"global file out of reach", &global, "/sub/page.html", 1, "HTTP/1.1 401 Unauthorized"},
        {"per-dir file out of reach", &per_dir, "/ten.txt", 1, "HTTP/1.1 401 Unauthorized"},
        {"per-dir file, no credentials", &per_dir, "/ten.txt", -1, "HTTP/1.1 401 Unauthorized"},
        {"global file missing", &missing, "/sub/page.html", -1, "HTTP/1.1 401 Unauthorized"},
        {"name too long to look for", &no_file_here, deep, -1, "HTTP/1.1 401 Unauthorized"},
        {"no per-dir file: open", &no_file_here, "/sub/page.html", -1, "HTTP/1.1 200 OK"},
    };
    // Makes sure that the last case finds no passwords file in sub/. Removing a file that is not
    // there is no error.
    fs::remove(t.root / "sub" / ".htpasswd");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built here and not through serve(), because the shortage must cover the call to the
        // server and nothing around it.
        Conn conn;
        Request r("GET " + c.uri + " HTTP/1.1\r\n\r\n");
        {
            // Holds a shortage only when the case wants one. The inner block ends it before the
            // output is read and before a failure has to be reported.
            std::unique_ptr<DescriptorShortage> shortage;
            if (c.spare_descriptors >= 0)
                shortage = std::make_unique<DescriptorShortage>(c.spare_descriptors);
            vn_serve_http(conn.nc, &r.hm, *c.opts);
        }
        std::string out = conn.out();
        EXPECT_EQ(out.substr(0, out.find("\r\n")), c.status);
    }
}

} // namespace

#include "util/md5.hpp"

namespace
{
// Declared earlier and defined here. All unnamed namespaces of one source file are the same
// namespace, so the two match.
std::string ha1(const char *user, const char *realm, const char *pass)
{
    // An MD5 digest in hex has 32 characters, and one more is needed for the terminator.
    char out[33];
    // The arguments are pairs of text and length, ended by a null pointer. In a variable argument
    // list nothing converts them, so the 1 and the null need their casts to arrive with the right
    // type. The digest covers "user:realm:pass".
    kt_md5(out, user, strlen(user), ":", (size_t)1, realm, strlen(realm), ":", (size_t)1, pass,
           strlen(pass), (const char *)nullptr);
    return out;
}
} // namespace
