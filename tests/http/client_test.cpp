// The HTTP client against nginx: every way a response can be framed (a length, chunks, the end
// of the connection, statuses and methods without a body, a large body), the request bytes it
// writes, and the URLs it refuses.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/conn.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "http/client.hpp"
#include "http/handler.hpp"
#include "http/internal.hpp"
#include "http/parse.hpp"
#include "support/nginx_peer.hpp"

namespace
{

struct Reply {
    int connect_result = 1; // not reported yet
    int status = 0;
    std::string body;
    std::string head;
    int replies = 0;
    bool closed = false;
};

void on_event(vn_connection *c, int ev, void *ev_data)
{
    auto *r = static_cast<Reply *>(c->user_data);
    if (r == nullptr)
        return;
    if (ev == VN_EV_CONNECT) {
        r->connect_result = *static_cast<int *>(ev_data);
    } else if (ev == VN_EV_HTTP_REPLY) {
        auto *hm = static_cast<http_message *>(ev_data);
        r->status = hm->status_code;
        r->body.assign(hm->body.p, hm->body.len);
        r->head.assign(hm->message.p, hm->message.len - hm->body.len);
        r->replies++;
    } else if (ev == VN_EV_CLOSE) {
        r->closed = true;
    }
}

// The connection stops reporting to r, which goes out of scope.
void detach(vn_connection *c, const Reply &r)
{
    if (c != nullptr && !r.closed) {
        c->user_data = nullptr;
        c->flags |= VN_F_CLOSE_IMMEDIATELY;
    }
}

class ClientTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        nginx = new peers::Nginx(R"(
server { listen 127.0.0.1:@PORT@; root html; if_modified_since before;
  location /echo { return 200 "$request_method $request_uri host=$http_host len=$http_content_length auth=$http_authorization x=$http_x_extra\n"; }
  location /empty { return 204; }
  location /chunked/ { ssi on; }
  location /close/ { ssi on; chunked_transfer_encoding off; }
})");
        nginx->file("fixed.txt", "fixed length body\n");
        nginx->file("chunked/page.html", "a<!--# echo var=\"uri\" -->b\n");
        nginx->file("close/page.html", "until<!--# echo var=\"uri\" -->close\n");
        big = std::string(10 << 20, '\0');
        for (size_t i = 0; i < big.size(); i++)
            big[i] = static_cast<char>('a' + (i * 7) % 26);
        nginx->file("big.bin", big);
        ASSERT_TRUE(nginx->start()) << "nginx did not start";
    }
    static void TearDownTestSuite()
    {
        delete nginx;
        nginx = nullptr;
    }
    void SetUp() override
    {
        vn_mgr_init(&mgr, nullptr);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }

    // One request with vn_connect_http; waits for its reply or the close.
    Reply fetch(const std::string &path, const char *extra = nullptr, const char *post = nullptr)
    {
        Reply r;
        vn_connect_opts o{};
        o.user_data = &r;
        vn_connection *c =
            vn_connect_http_opt(&mgr, on_event, o, nginx->url(path).c_str(), extra, post);
        EXPECT_NE(c, nullptr);
        if (c != nullptr)
            peers::poll_until(
                &mgr, [&] { return r.replies > 0 || r.closed; }, 20);
        detach(c, r);
        return r;
    }

    // One request whose bytes the test writes itself.
    Reply fetch_raw(const std::string &request)
    {
        Reply r;
        vn_connect_opts o{};
        o.user_data = &r;
        vn_connection *c =
            vn_connect_http_base(&mgr, on_event, "http", nullptr, "https", nullptr, o,
                                 nginx->url("/").c_str(), nullptr, nullptr, nullptr);
        EXPECT_NE(c, nullptr);
        if (c != nullptr) {
            vn_send(c, request.data(), static_cast<int>(request.size()));
            peers::poll_until(
                &mgr, [&] { return r.replies > 0 || r.closed; }, 20);
        }
        detach(c, r);
        return r;
    }

    vn_mgr mgr{};
    static peers::Nginx *nginx;
    static std::string big;
};

peers::Nginx *ClientTest::nginx = nullptr;
std::string ClientTest::big;

TEST_F(ClientTest, ResponsesOfEveryFraming)
{
    struct Case {
        const char *name;
        std::string path;
        const char *extra;
        const char *post;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"fixed length", "/fixed.txt", nullptr, nullptr, 200, "fixed length body\n"},
        {"chunked", "/chunked/page.html", nullptr, nullptr, 200, "a/chunked/page.htmlb\n"},
        {"until close", "/close/page.html", nullptr, nullptr, 200, "until/close/page.htmlclose\n"},
        {"no content", "/empty", nullptr, nullptr, 204, ""},
        {"not modified", "/fixed.txt", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n",
         nullptr, 304, ""},
        {"not found", "/missing", nullptr, nullptr, 404, ""},
        {"query and extra headers", "/echo?a=1&b=2", "X-Extra: yes\r\n", nullptr, 200,
         "GET /echo?a=1&b=2 host=127.0.0.1:@ len=0 auth= x=yes\n"},
        {"post", "/echo", nullptr, "x=1", 200, "POST /echo host=127.0.0.1:@ len=3 auth= x=\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Reply r = fetch(k.path, k.extra, k.post);
        EXPECT_EQ(r.connect_result, 0);
        EXPECT_EQ(r.replies, 1);
        EXPECT_EQ(r.status, k.status);
        std::string want = k.body;
        if (size_t at = want.find('@'); at != std::string::npos)
            want.replace(at, 1, std::to_string(nginx->port()));
        if (k.status != 404) {
            EXPECT_EQ(r.body, want);
        }
    }
}

TEST_F(ClientTest, UserInformationBecomesBasicAuthorization)
{
    Reply r;
    vn_connect_opts o{};
    o.user_data = &r;
    std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(nginx->port()) + "/echo";
    vn_connection *c = vn_connect_http_opt(&mgr, on_event, o, url.c_str(), nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    peers::poll_until(&mgr, [&] { return r.replies > 0 || r.closed; });
    detach(c, r);
    // Base64 of "alice:s3cret".
    EXPECT_NE(r.body.find("auth=Basic YWxpY2U6czNjcmV0 "), std::string::npos) << r.body;
}

TEST_F(ClientTest, HeadAnswerEndsWithItsHead)
{
    // nginx announces the file's length and sends no body; the reply must not wait for one.
    Reply r = fetch_raw("HEAD /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.replies, 1);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_NE(r.head.find("Content-Length: 10485760"), std::string::npos) << r.head;
}

TEST_F(ClientTest, LargeBodyArrivesWhole)
{
    Reply r = fetch("/big.bin");
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big);
}

TEST_F(ClientTest, RefusedConnectionIsReported)
{
    Reply r;
    vn_connect_opts o{};
    o.user_data = &r;
    std::string url = "http://127.0.0.1:" + std::to_string(peers::free_port()) + "/";
    vn_connection *c = vn_connect_http_opt(&mgr, on_event, o, url.c_str(), nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    peers::poll_until(&mgr, [&] { return r.closed; });
    detach(c, r);
    EXPECT_NE(r.connect_result, 0);
    EXPECT_EQ(r.replies, 0);
}

// What the client writes, read by a plain socket server.
std::string request_bytes(vn_mgr *mgr, const std::string &url_tail, const char *extra,
                          const char *post)
{
    int port = 0;
    int ls = peers::listen_loopback(&port);
    std::string url = "http://" + url_tail;
    size_t at = url.find("@PORT@");
    if (at != std::string::npos)
        url.replace(at, 6, std::to_string(port));
    std::string got;
    if (vn_connect_http(
            mgr, [](vn_connection *, int, void *) {}, url.c_str(), extra, post) != nullptr) {
        int s = -1;
        peers::poll_until(mgr, [&] {
            if (s < 0) {
                fd_set r;
                FD_ZERO(&r);
                FD_SET(ls, &r);
                timeval tv{0, 0};
                if (select(ls + 1, &r, nullptr, nullptr, &tv) == 1)
                    s = accept(ls, nullptr, nullptr);
            }
            if (s >= 0) {
                char buf[4096];
                ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
            }
            size_t end = got.find("\r\n\r\n");
            return end != std::string::npos &&
                   got.size() >= end + 4 + (post != nullptr ? strlen(post) : 0);
        });
        if (s >= 0)
            close(s);
    }
    close(ls);
    return got;
}

TEST(ClientRequest, BytesOnTheWire)
{
    vn_mgr mgr{};
    vn_mgr_init(&mgr, nullptr);
    struct Case {
        const char *url;
        const char *extra;
        const char *post;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:@PORT@/a?b=1", nullptr, nullptr,
         "GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:@PORT@\r\nContent-Length: 0\r\n\r\n"},
        {"127.0.0.1:@PORT@", nullptr, nullptr,
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:@PORT@\r\nContent-Length: 0\r\n\r\n"},
        {"127.0.0.1:@PORT@?q", nullptr, nullptr,
         "GET /?q HTTP/1.1\r\nHost: 127.0.0.1:@PORT@\r\nContent-Length: 0\r\n\r\n"},
        {"127.0.0.1:@PORT@/f#frag", "X: 1\r\n", "x=1",
         "POST /f HTTP/1.1\r\nHost: 127.0.0.1:@PORT@\r\nContent-Length: 3\r\nX: 1\r\n\r\nx=1"},
        {"u:p@127.0.0.1:@PORT@/", nullptr, nullptr,
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:@PORT@\r\nContent-Length: 0\r\n"
         "Authorization: Basic dTpw\r\n\r\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url);
        std::string got = request_bytes(&mgr, k.url, k.extra, k.post);
        // The port differs per case: compare with it put back as the placeholder.
        size_t host = got.find("127.0.0.1:");
        size_t eol = got.find("\r\n", host);
        if (host != std::string::npos && eol != std::string::npos)
            got.replace(host + 10, eol - host - 10, "@PORT@");
        EXPECT_EQ(got, k.want);
    }
    vn_mgr_free(&mgr);
}

// A server on a raw socket answers `reply` to the first request and closes: only answers
// that are whole reach the application.
TEST(ClientRequest, AnswersCutShortByTheClose)
{
    struct Case {
        const char *name;
        std::string reply;
        int replies;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 1, "abc"},
        {"until the close", "HTTP/1.0 200 OK\r\n\r\nuntil close", 1, "until close"},
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, ""},
        {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 0,
         ""},
        {"no terminating chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 0, ""},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-", 0, ""},
    };
    vn_mgr mgr{};
    vn_mgr_init(&mgr, nullptr);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int port = 0;
        int ls = peers::listen_loopback(&port);
        std::thread server([&] {
            int s = accept(ls, nullptr, nullptr);
            char buf[4096];
            std::string got;
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(s, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                got.append(buf, static_cast<size_t>(n));
            }
            send(s, k.reply.data(), k.reply.size(), MSG_NOSIGNAL);
            close(s);
        });
        Reply r;
        vn_connect_opts o{};
        o.user_data = &r;
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
        vn_connection *c = vn_connect_http_opt(&mgr, on_event, o, url.c_str(), nullptr, nullptr);
        EXPECT_NE(c, nullptr);
        peers::poll_until(
            &mgr, [&] { return r.closed; }, 5);
        server.join();
        close(ls);
        detach(c, r);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.replies, k.replies);
        EXPECT_EQ(r.body, k.body);
    }
    vn_mgr_free(&mgr);
}

// A server on a raw socket for one connection: it reads the request head, runs `talk` on the
// socket and closes it. The accept gives up after a few seconds, so a client that never
// comes cannot hang the test.
class RawServer
{
  public:
    explicit RawServer(std::function<void(int)> talk) : ls_(peers::listen_loopback(&port_))
    {
        thread_ = std::thread([this, talk] {
            pollfd p{ls_, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return;
            int s = accept(ls_, nullptr, nullptr);
            std::string got;
            char buf[4096];
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(s, buf, sizeof(buf), 0);
                if (n <= 0)
                    break;
                got.append(buf, static_cast<size_t>(n));
            }
            talk(s);
            close(s);
        });
    }
    ~RawServer()
    {
        thread_.join();
        close(ls_);
    }
    std::string url() const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + "/";
    }

  private:
    int port_ = 0;
    int ls_;
    std::thread thread_;
};

// Sends `head`, then pieces made by `piece` (its argument counts them) until `total` bytes
// went out or the client is gone. Returns the body bytes sent.
size_t stream(int s, const std::string &head, size_t total,
              const std::function<std::string(size_t)> &piece)
{
    if (send(s, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
        return 0;
    size_t sent = 0;
    for (size_t i = 0; sent < total; i++) {
        std::string p = piece(i);
        size_t off = 0;
        while (off < p.size()) {
            ssize_t n = send(s, p.data() + off, p.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return sent;
            off += static_cast<size_t>(n);
        }
        sent += p.size();
    }
    return sent;
}

// What a client application saw of an answer taken as it arrived (or kept whole).
struct Streamed {
    bool drain = false; // drop each chunk's bytes once counted
    size_t bytes = 0;   // body bytes seen
    size_t most_buffered = 0;
    int replies = 0;
    bool closed = false;
};

void on_stream(vn_connection *c, int ev, void *ev_data)
{
    auto *s = static_cast<Streamed *>(c->user_data);
    if (s == nullptr)
        return;
    if (c->recv_mbuf.len > s->most_buffered)
        s->most_buffered = c->recv_mbuf.len;
    if (ev == VN_EV_HTTP_CHUNK && s->drain) {
        s->bytes += static_cast<http_message *>(ev_data)->body.len;
        c->flags |= VN_F_DELETE_CHUNK;
    } else if (ev == VN_EV_HTTP_REPLY) {
        s->bytes += static_cast<http_message *>(ev_data)->body.len;
        s->replies++;
    } else if (ev == VN_EV_CLOSE) {
        s->closed = true;
    }
}

// A server decides how much it sends: a client connection buffers at most its receive limit
// (by default VN_HTTP_CLIENT_RECV_LIMIT) of an answer the application keeps whole, and ends
// without a reply when a longer one comes; one that takes the answer as it arrives, dropping
// each chunk, receives any amount with little buffered.
TEST(ClientRequest, AnswersLargerThanTheBoundStreamOrEnd)
{
    const size_t limit = VN_HTTP_CLIENT_RECV_LIMIT;
    const std::string block(64 << 10, 'x');
    const std::string hex_block = "10000\r\n" + block + "\r\n";
    struct Case {
        const char *name;
        std::string head;
        bool chunked;
        size_t total; // bytes the server sends at most
    };
    const std::vector<Case> cases = {
        {"length far beyond the bound", "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n",
         false, 3 * limit},
        {"no length, until the close", "HTTP/1.1 200 OK\r\n\r\n", false, 3 * limit},
        {"endless chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true,
         3 * limit},
    };
    vn_mgr mgr{};
    vn_mgr_init(&mgr, nullptr);
    for (const Case &k : cases) {
        for (bool drain : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (drain ? ", drained" : ", kept whole"));
            std::atomic<size_t> sent{0};
            Streamed got;
            got.drain = drain;
            {
                RawServer server([&](int s) {
                    sent = stream(s, k.head, k.total,
                                  [&](size_t) { return k.chunked ? hex_block : block; });
                });
                vn_connect_opts o{};
                o.user_data = &got;
                vn_connection *c =
                    vn_connect_http_opt(&mgr, on_stream, o, server.url().c_str(), nullptr, nullptr);
                ASSERT_NE(c, nullptr);
                peers::poll_until(
                    &mgr, [&] { return got.closed; }, 20);
                if (!got.closed) {
                    c->user_data = nullptr;
                    c->flags |= VN_F_CLOSE_IMMEDIATELY;
                    vn_mgr_poll(&mgr, 1);
                }
            }
            EXPECT_TRUE(got.closed);
            EXPECT_LE(got.most_buffered, limit);
            if (drain) {
                // Everything the server sent arrived, never more than a few reads buffered;
                // only the answer that ends with the close is complete.
                EXPECT_LE(got.most_buffered, 1u << 20);
                size_t body = k.chunked ? sent / hex_block.size() * block.size() : sent.load();
                EXPECT_EQ(got.bytes, body);
                EXPECT_EQ(got.replies, std::string(k.name) == "no length, until the close" ? 1 : 0);
            } else {
                // The answer never fitted: no reply, not even a part of it as if it were all.
                EXPECT_EQ(got.replies, 0);
                EXPECT_LT(sent.load(), k.total);
            }
        }
    }
    vn_mgr_free(&mgr);
}

// The head of an answer that arrives over many receive steps is parsed once and kept for the
// steps after: every chunk event still sees it whole and right, whether the application
// drops each chunk or keeps the answer growing in a buffer that moves as it grows.
struct Watched {
    bool drain = false;
    std::string body; // what the chunk events gave, in order (or the latest whole body)
    int chunks = 0;
    int bad_heads = 0; // chunk events whose head was not the one sent
    int replies = 0;
    bool closed = false;
};

void on_watch(vn_connection *c, int ev, void *ev_data)
{
    auto *w = static_cast<Watched *>(c->user_data);
    if (w == nullptr)
        return;
    if (ev == VN_EV_HTTP_CHUNK || ev == VN_EV_HTTP_REPLY) {
        auto *hm = static_cast<http_message *>(ev_data);
        vn_str *mark = vn_get_http_header(hm, "X-Mark");
        if (hm->status_code != 203 || vn_http_sv(hm->status_text) != "Partly" || mark == nullptr ||
            vn_http_sv(*mark) != "m-1" || hm->message.p != c->recv_mbuf.buf)
            w->bad_heads++;
        if (ev == VN_EV_HTTP_REPLY) {
            w->replies++;
            if (!w->drain)
                w->body.assign(hm->body.p, hm->body.len);
        } else {
            w->chunks++;
            if (w->drain) {
                w->body.append(hm->body.p, hm->body.len);
                c->flags |= VN_F_DELETE_CHUNK;
            } else {
                w->body.assign(hm->body.p, hm->body.len);
            }
        }
    } else if (ev == VN_EV_CLOSE) {
        w->closed = true;
    }
}

TEST(ClientRequest, AHeadParsedOnceServesEveryStepOfItsBody)
{
    std::string body(300000, '\0');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<char>('a' + (i * 13) % 26);
    const std::string head =
        "HTTP/1.1 203 Partly\r\nX-Mark: m-1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    const std::string chunked_head =
        "HTTP/1.1 203 Partly\r\nX-Mark: m-1\r\nTransfer-Encoding: chunked\r\n\r\n";
    vn_mgr mgr{};
    vn_mgr_init(&mgr, nullptr);
    for (bool chunked : {false, true}) {
        for (bool drain : {false, true}) {
            SCOPED_TRACE(std::string(chunked ? "chunked" : "length") +
                         (drain ? ", drained" : ", kept"));
            Watched w;
            w.drain = drain;
            {
                RawServer server([&](int s) {
                    const size_t piece = 7000;
                    stream(s, chunked ? chunked_head : head, body.size(), [&](size_t i) {
                        std::string p = body.substr(i * piece, piece);
                        if (!chunked)
                            return p;
                        char size_line[16];
                        snprintf(size_line, sizeof(size_line), "%zx\r\n", p.size());
                        std::string framed = size_line + p + "\r\n";
                        if ((i + 1) * piece >= body.size())
                            framed += "0\r\n\r\n";
                        return framed;
                    });
                });
                vn_connect_opts o{};
                o.user_data = &w;
                vn_connection *c =
                    vn_connect_http_opt(&mgr, on_watch, o, server.url().c_str(), nullptr, nullptr);
                ASSERT_NE(c, nullptr);
                peers::poll_until(
                    &mgr, [&] { return w.replies > 0 || w.closed; }, 20);
                c->user_data = nullptr;
                c->flags |= VN_F_CLOSE_IMMEDIATELY;
                vn_mgr_poll(&mgr, 1);
            }
            EXPECT_EQ(w.replies, 1);
            EXPECT_GT(w.chunks, 10); // the answer did come over many steps
            EXPECT_EQ(w.bad_heads, 0);
            EXPECT_TRUE(w.body == body) << w.body.size() << " bytes";
        }
    }
    vn_mgr_free(&mgr);
}

// Response heads are read as strictly as request heads: one whose framing another reader
// could take otherwise ends the connection without a reply; interim answers are skipped.
TEST(ClientRequest, ResponseHeadsReadStrictly)
{
    struct Case {
        const char *name;
        std::string reply;
        int status; // of the one reply, or 0 for none
        std::string body;
    };
    const std::vector<Case> cases = {
        {"length name with a suffix", "HTTP/1.1 200 OK\r\nContent-Lengthx: 3\r\n\r\n0123456789", 0,
         ""},
        {"two lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 10\r\n\r\n0123456789", 0, ""},
        {"equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
         200, "abc"},
        {"length and chunks",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         0, ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", 0, ""},
        {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", 0, ""},
        {"folded line", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 3\r\n\r\nabc", 0, ""},
        {"line without a colon", "HTTP/1.1 200 OK\r\nX-No-Colon\r\nContent-Length: 3\r\n\r\nabc", 0,
         ""},
        {"space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabc", 0, ""},
        {"bare CR", "HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 3\r\n\r\nabc", 0, ""},
        {"status not three digits", "HTTP/1.1 2000 OK\r\nContent-Length: 3\r\n\r\nabc", 0, ""},
        {"version 2", "HTTP/2.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", 0, ""},
        {"continue, then the answer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200,
         "abc"},
        {"early hints, then the answer",
         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
         404, "no"},
        {"only an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", 0, ""},
        {"switching without an upgrade", "HTTP/1.1 101 Switching Protocols\r\n\r\nabc", 0, ""},
    };
    vn_mgr mgr{};
    vn_mgr_init(&mgr, nullptr);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Reply r;
        {
            RawServer server([&](int s) { send(s, k.reply.data(), k.reply.size(), MSG_NOSIGNAL); });
            vn_connect_opts o{};
            o.user_data = &r;
            vn_connection *c =
                vn_connect_http_opt(&mgr, on_event, o, server.url().c_str(), nullptr, nullptr);
            ASSERT_NE(c, nullptr);
            peers::poll_until(
                &mgr, [&] { return r.closed; }, 5);
            detach(c, r);
        }
        EXPECT_EQ(r.replies, k.status != 0 ? 1 : 0);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.body, k.body);
    }
    vn_mgr_free(&mgr);
}

TEST(ClientRequest, UrlsThatAreRefused)
{
    vn_mgr mgr{};
    vn_mgr_init(&mgr, nullptr);
    struct Case {
        const char *url;
        const char *error; // null: refused without a text
    };
    const std::vector<Case> cases = {
        {"https://127.0.0.1/", "ssl is disabled"},
        {"ftp://127.0.0.1/", nullptr},
        {"http:///x", "cannot parse url"},
        {"http://:80/x", "cannot parse url"},
        {"http://127.0.0.1:8a/", "cannot parse url"},
        {"http://127.0.0.1:/", "cannot parse url"},
        {"http://127.0.0.1:0/", "cannot parse url"},
        {"http://127.0.0.1:65536/", "cannot parse url"},
        {"http://127.0.0.1/a b", "cannot parse url"},
        {"http://127.0.0.1/a\r\nX-Injected: 1", "cannot parse url"},
        {"http://127.0.0.1/a\nb", "cannot parse url"},
        {"http://127.0.0.1/a\tb", "cannot parse url"},
        {"", "cannot parse url"},
    };
    const char *no_handler = nullptr;
    vn_connect_opts nho{};
    nho.error_string = &no_handler;
    EXPECT_EQ(vn_connect_http_opt(&mgr, nullptr, nho, "http://127.0.0.1/", nullptr, nullptr),
              nullptr);
    EXPECT_STREQ(no_handler, "handler is required");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url);
        const char *err = nullptr;
        vn_connect_opts o{};
        o.error_string = &err;
        EXPECT_EQ(vn_connect_http_opt(&mgr, on_event, o, k.url, nullptr, nullptr), nullptr);
        if (k.error == nullptr) {
            EXPECT_EQ(err, nullptr);
        } else {
            EXPECT_STREQ(err, k.error);
        }
    }
    EXPECT_EQ(mgr.active_connections, nullptr);
    vn_mgr_free(&mgr);
}

} // namespace
