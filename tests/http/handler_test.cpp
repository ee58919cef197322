// The HTTP protocol handler on real loopback sockets: keep-alive, pipelining (also behind a
// served file), bodies with Content-Length and chunked framing, chunk events and dropped
// chunks, endpoints, HEAD answers, refused and broken heads, slow and vanishing clients, and
// Python's http.client as a peer.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../core/loop_helpers.hpp"
#include "core/conn.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "http/handler.hpp"
#include "http/parse.hpp"
#include "http/response.hpp"
#include "http/serve.hpp"
#include "support/slice_text.hpp"
#include "ws/frame.hpp"

extern char **environ;

using namespace looptest;

namespace
{

using peers::text_of;

// What the application saw, and how it behaves.
struct App {
    std::vector<std::string> requests; // "METHOD uri body"
    std::vector<std::string> hosts;    // the Host value of each request, "" without one
    std::vector<size_t> chunk_lens;    // body length of every VN_EV_HTTP_CHUNK
    size_t chunk_bytes = 0;            // sum of the chunk bodies
    size_t max_buffered = 0;           // largest receive buffer seen at a chunk event
    bool delete_chunks = false;
    int closes = 0;
    std::string file_path;
    std::vector<std::string> endpoint_hits;
    std::vector<std::string> ws; // "handshake <uri> <body length>", "frame <payload>"
};
App g;

// Answers with "<uri>:<body length>", or by the URI's kind.
void answer(vn_connection *c, http_message *hm)
{
    std::string uri = text_of(hm->uri);
    if (uri == "/file") {
        vn_http_serve_file(c, hm, g.file_path.c_str(), vn_mk_str("text/plain"), vn_str{});
    } else if (uri == "/error") {
        vn_http_send_error(c, 404, nullptr);
    } else if (uri == "/redirect") {
        vn_http_send_redirect(c, 302, vn_mk_str("/there"), vn_str{});
    } else if (uri == "/chunked") {
        vn_send_head(c, 200, -1, nullptr);
        vn_printf_http_chunk(c, "%s", "hello");
        vn_send_http_chunk(c, "", 0);
    } else if (uri == "/var") {
        char v[16];
        int r = vn_get_http_var(&hm->query_string, "a", v, sizeof(v));
        if (r < 0) {
            vn_http_send_error(c, 400, "bad variable");
            return;
        }
        vn_send_head(c, 200, r, nullptr);
        vn_send(c, v, r);
    } else {
        std::string body = uri + ":" + std::to_string(hm->body.len);
        vn_send_head(c, 200, (int64_t)body.size(), nullptr);
        vn_send(c, body.data(), (int)body.size());
    }
}

void app_handler(vn_connection *c, int ev, void *ev_data)
{
    auto *hm = static_cast<http_message *>(ev_data);
    switch (ev) {
    case VN_EV_HTTP_CHUNK:
        g.chunk_lens.push_back(hm->body.len);
        g.chunk_bytes += hm->body.len;
        if (c->recv_mbuf.len > g.max_buffered)
            g.max_buffered = c->recv_mbuf.len;
        if (g.delete_chunks)
            c->flags |= VN_F_DELETE_CHUNK;
        break;
    case VN_EV_HTTP_REQUEST: {
        g.requests.push_back(text_of(hm->method) + " " + text_of(hm->uri) + " " +
                             text_of(hm->body));
        vn_str *host = vn_get_http_header(hm, "Host");
        g.hosts.push_back(host != nullptr ? text_of(*host) : "");
        answer(c, hm);
        break;
    }
    case VN_EV_CLOSE:
        if (c->listener != nullptr)
            g.closes++;
        break;
    default:
        break;
    }
}

// The handler of a WebSocket endpoint.
void ws_endpoint(vn_connection *, int ev, void *ev_data)
{
    if (ev == VN_EV_WEBSOCKET_HANDSHAKE_REQUEST) {
        auto *hm = static_cast<http_message *>(ev_data);
        g.ws.push_back("handshake " + text_of(hm->uri) + " " + std::to_string(hm->body.len));
    } else if (ev == VN_EV_WEBSOCKET_FRAME) {
        auto *wm = static_cast<websocket_message *>(ev_data);
        g.ws.push_back("frame " + std::string(reinterpret_cast<const char *>(wm->data), wm->size));
    }
}

template <int N> void endpoint_handler(vn_connection *c, int ev, void *ev_data)
{
    if (ev != VN_EV_HTTP_REQUEST)
        return;
    auto *hm = static_cast<http_message *>(ev_data);
    g.endpoint_hits.push_back(std::to_string(N) + " " + text_of(hm->uri));
    vn_send_head(c, 200, 1, nullptr);
    vn_send(c, std::to_string(N).c_str(), 1);
}

// One response as the client reads it.
struct Resp {
    std::string status; // the status line
    std::string head;   // the whole head
    std::string body;
};

// Splits a byte stream into responses; heads_only[i] marks an answer to HEAD (no body).
// Returns false when the stream does not end on a response boundary.
bool split(const std::string &in, std::vector<Resp> *out, const std::vector<bool> &heads_only = {})
{
    size_t p = 0;
    while (p < in.size()) {
        size_t e = in.find("\r\n\r\n", p);
        if (e == std::string::npos)
            return false;
        Resp r;
        r.head = in.substr(p, e + 4 - p);
        r.status = r.head.substr(0, r.head.find("\r\n"));
        p = e + 4;
        bool head_only = out->size() < heads_only.size() && heads_only[out->size()];
        size_t cl = r.head.find("Content-Length: ");
        if (head_only) {
        } else if (r.head.find("Transfer-Encoding: chunked") != std::string::npos) {
            for (;;) {
                size_t le = in.find("\r\n", p);
                if (le == std::string::npos)
                    return false;
                size_t n = strtoul(in.substr(p, le - p).c_str(), nullptr, 16);
                if (le + 2 + n + 2 > in.size())
                    return false;
                r.body += in.substr(le + 2, n);
                p = le + 2 + n + 2;
                if (n == 0)
                    break;
            }
        } else if (cl != std::string::npos) {
            size_t n = strtoul(r.head.c_str() + cl + 16, nullptr, 10);
            if (p + n > in.size())
                return false;
            r.body = in.substr(p, n);
            p += n;
        }
        out->push_back(r);
    }
    return true;
}

class Http : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g = App{};
        vn_mgr_init(&mgr, nullptr);
        listener = vn_bind(&mgr, "127.0.0.1:0", app_handler);
        ASSERT_NE(listener, nullptr);
        vn_set_protocol_http_websocket(listener);
        port = port_of(listener);
        char tmpl[] = "vn-handler-XXXXXX";
        std::string dir = (std::filesystem::temp_directory_path() / tmpl).string();
        tmp = mkdtemp(dir.data());
        g.file_path = tmp + "/f.txt";
        file.assign(10000, '\0');
        for (size_t i = 0; i < file.size(); i++)
            file[i] = (char)('a' + i % 26);
        std::ofstream(g.file_path, std::ios::binary) << file;
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    }
    vn_connection *accepted()
    {
        for (vn_connection *c = vn_next(&mgr, nullptr); c != nullptr; c = vn_next(&mgr, c))
            if (c != listener && c->listener == listener)
                return c;
        return nullptr;
    }
    // Polls and reads until `done(bytes)` holds or the server closed; *closed tells which.
    template <class Done> std::string read_until(int fd, Done done, bool *closed = nullptr)
    {
        std::string out;
        bool open = true;
        for (int i = 0; i < 1500 && open && !done(out); i++) {
            vn_mgr_poll(&mgr, 2);
            open = drain(fd, &out);
        }
        if (closed != nullptr)
            *closed = !open;
        return out;
    }
    // Reads until the stream splits into n complete responses.
    std::vector<Resp> responses(int fd, size_t n, const std::vector<bool> &heads_only = {})
    {
        std::vector<Resp> rs;
        read_until(fd, [&](const std::string &b) {
            rs.clear();
            return split(b, &rs, heads_only) && rs.size() >= n;
        });
        return rs;
    }
    // Reads until n complete responses are in or, when the server is to close after them,
    // until it closes; the bytes read, and in *closed whether the server closed.
    std::string answers(int fd, size_t n, const std::vector<bool> &heads_only, bool closes,
                        bool *closed)
    {
        return read_until(
            fd,
            [&](const std::string &b) {
                std::vector<Resp> rs;
                return split(b, &rs, heads_only) && rs.size() >= n && !closes;
            },
            closed);
    }
    // Reads until the server closes; the bytes it sent before.
    std::string until_close(int fd, bool *closed)
    {
        return read_until(
            fd, [](const std::string &) { return false; }, closed);
    }
    void send_all(int fd, const std::string &s)
    {
        size_t off = 0;
        for (int i = 0; i < 2000 && off < s.size(); i++) {
            ssize_t n = send(fd, s.data() + off, s.size() - off, 0);
            if (n > 0)
                off += (size_t)n;
            vn_mgr_poll(&mgr, 1);
        }
        ASSERT_EQ(off, s.size());
    }

    vn_mgr mgr;
    vn_connection *listener = nullptr;
    uint16_t port = 0;
    std::string tmp, file;
};

TEST_F(Http, KeepAliveAnswersEveryRequestOnOneConnection)
{
    int fd = tcp_client(port);
    for (int i = 0; i < 3; i++) {
        std::string uri = "/k" + std::to_string(i);
        send_all(fd, "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::vector<Resp> rs = responses(fd, 1);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].status, "HTTP/1.1 200 OK");
        EXPECT_EQ(rs[0].body, uri + ":0");
    }
    EXPECT_EQ(g.closes, 0);
    close(fd);
}

// Several requests in one write are answered in order, whatever answers them: plain
// replies, a file streamed in several steps, HEAD answers (their heads only), error pages.
TEST_F(Http, PipelinedRequestsAreAnsweredInOrder)
{
    struct Case {
        const char *name;
        std::vector<std::string> reqs; // "METHOD uri"
        std::vector<std::string> want; // status line + " " + body
        bool closes;
    } cases[] = {
        {"plain", {"GET /a", "GET /b", "POST /c"}, {"200 /a:0", "200 /b:0", "200 /c:3"}, false},
        {"file first", {"GET /file", "GET /b"}, {"200 FILE", "200 /b:0"}, false},
        {"two files",
         {"GET /file", "GET /file", "GET /z"},
         {"200 FILE", "200 FILE", "200 /z:0"},
         false},
        {"head of a file first", {"HEAD /file", "GET /b"}, {"200 ", "200 /b:0"}, false},
        {"head of chunked", {"HEAD /chunked", "GET /b"}, {"200 ", "200 /b:0"}, false},
        {"head of error", {"HEAD /error", "GET /b"}, {"404 "}, true},
        {"head of redirect", {"HEAD /redirect", "GET /b"}, {"302 ", "200 /b:0"}, false},
        {"chunked reply", {"GET /chunked", "GET /b"}, {"200 hello", "200 /b:0"}, false},
        {"error ends the line", {"GET /error", "GET /b"}, {"404 Not Found"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g.requests.clear();
        int fd = tcp_client(port);
        std::string all;
        std::vector<bool> heads;
        for (const std::string &r : c.reqs) {
            bool post = r.rfind("POST", 0) == 0;
            all +=
                r + " HTTP/1.1\r\nHost: x\r\n" + (post ? "Content-Length: 3\r\n\r\nxyz" : "\r\n");
            heads.push_back(r.rfind("HEAD", 0) == 0);
        }
        send_all(fd, all); // one write
        bool closed = false;
        std::string got = answers(fd, c.want.size(), heads, c.closes, &closed);
        std::vector<Resp> rs;
        ASSERT_TRUE(split(got, &rs, heads)) << got;
        ASSERT_EQ(rs.size(), c.want.size()) << got;
        for (size_t i = 0; i < rs.size(); i++) {
            std::string body = rs[i].body == file ? "FILE" : rs[i].body;
            EXPECT_EQ(rs[i].status.substr(9, 4) + body, c.want[i]) << i;
            if (heads[i]) { // a HEAD answer keeps the length of the body it leaves out
                bool has_length =
                    rs[i].head.find("Content-Length: ") != std::string::npos ||
                    rs[i].head.find("Transfer-Encoding: chunked") != std::string::npos;
                EXPECT_TRUE(has_length);
            }
        }
        EXPECT_EQ(closed, c.closes);
        close(fd);
    }
}

// Complete answers that would keep the connection (a redirect, an endpoint's challenge)
// close it, saying so, when the request does not keep it.
TEST_F(Http, ShortAnswersCloseWhenTheRequestDoes)
{
    std::string pw = tmp + "/pw";
    std::ofstream(pw) << "u:r:0\n";
    vn_http_endpoint_opts eo{};
    eo.auth_realm = "r";
    eo.passwords_file = pw.c_str();
    vn_register_http_endpoint_opt(listener, "/locked", endpoint_handler<1>, eo);
    struct Case {
        const char *req;
        const char *status;
        bool closes;
    } cases[] = {
        {"GET /redirect HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 302 Found", false},
        {"GET /redirect HTTP/1.0\r\n\r\n", "HTTP/1.1 302 Found", true},
        {"GET /redirect HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 302 Found",
         true},
        {"GET /locked HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 401 Unauthorized", false},
        {"GET /locked HTTP/1.0\r\n\r\n", "HTTP/1.1 401 Unauthorized", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.req);
        int fd = tcp_client(port);
        send_all(fd, c.req);
        bool closed = false;
        std::string got = answers(fd, 1, {}, c.closes, &closed);
        std::vector<Resp> rs;
        ASSERT_TRUE(split(got, &rs)) << got;
        ASSERT_EQ(rs.size(), 1u) << got;
        EXPECT_EQ(rs[0].status, c.status);
        EXPECT_EQ(rs[0].head.find("Connection: close") != std::string::npos, c.closes);
        EXPECT_EQ(closed, c.closes);
        close(fd);
    }
}

// Bodies arrive in pieces: every piece is reported as a chunk event, and the request event
// comes with the whole body once it is complete.
TEST_F(Http, BodiesInPiecesGiveChunkEvents)
{
    int fd = tcp_client(port);
    send_all(fd, "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234");
    for (int i = 0; i < 20; i++)
        vn_mgr_poll(&mgr, 1);
    EXPECT_EQ(g.chunk_lens, (std::vector<size_t>{5}));
    EXPECT_TRUE(g.requests.empty());
    send_all(fd, "56789");
    std::vector<Resp> rs = responses(fd, 1);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].body, "/u:10");
    EXPECT_EQ(g.chunk_lens, (std::vector<size_t>{5, 10}));
    EXPECT_EQ(g.requests, (std::vector<std::string>{"POST /u 0123456789"}));
    close(fd);
}

// A chunked upload is decoded in place; cut at every framing position it gives the same body.
TEST_F(Http, ChunkedUploadIsDecodedWhateverTheCuts)
{
    const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "5\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\n\r\n";
    for (size_t cut = 0; cut <= body.size(); cut += 3) {
        SCOPED_TRACE(cut);
        g = App{};
        g.file_path = tmp + "/f.txt";
        int fd = tcp_client(port);
        send_all(fd, head + body.substr(0, cut));
        for (int i = 0; i < 10; i++)
            vn_mgr_poll(&mgr, 1);
        send_all(fd, body.substr(cut) + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
        std::vector<Resp> rs = responses(fd, 2);
        ASSERT_EQ(rs.size(), 2u);
        EXPECT_EQ(rs[0].body, "/up:16");
        EXPECT_EQ(rs[1].body, "/next:0");
        ASSERT_EQ(g.requests.size(), 2u);
        EXPECT_EQ(g.requests[0], "POST /up hello 0123456789");
        for (size_t n : g.chunk_lens) // chunk events carry decoded bytes only
            EXPECT_LE(n, 16u);
        close(fd);
    }
}

// An application that drops every chunk keeps the buffer small during a large upload, with
// Content-Length or chunked framing, and still gets the request event.
TEST_F(Http, DroppedChunksKeepTheBufferSmall)
{
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        g = App{};
        g.delete_chunks = true;
        const size_t pieces = 60, piece = 1000;
        int fd = tcp_client(port);
        send_all(fd, chunked ? "POST /big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                             : "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 60000\r\n\r\n");
        for (size_t i = 0; i < pieces; i++) {
            std::string data(piece, (char)('a' + i % 26));
            send_all(fd, chunked ? "3E8\r\n" + data + "\r\n" : data);
            vn_mgr_poll(&mgr, 1);
        }
        if (chunked)
            send_all(fd, "0\r\n\r\n");
        std::vector<Resp> rs = responses(fd, 1);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].body, "/big:0"); // the body bytes were dropped on the way
        EXPECT_EQ(g.chunk_bytes, pieces * piece);
        EXPECT_LT(g.max_buffered, 200u + 3 * 1460u);
        EXPECT_EQ(accepted()->recv_mbuf.len, 0u);
        close(fd);
    }
}

// A body that fills the receive limit while the application keeps it closes the connection
// without an answer; dropping the chunks lets the same upload through.
TEST_F(Http, ReceiveLimitBoundsAKeptBody)
{
    listener->recv_mbuf_limit = 2000;
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop);
        g = App{};
        g.delete_chunks = drop;
        int fd = tcp_client(port);
        send_all(fd, "POST /lim HTTP/1.1\r\nHost: h\r\nContent-Length: 6000\r\n\r\n");
        std::string body(6000, 'b');
        send(fd, body.data(), body.size(), MSG_NOSIGNAL);
        bool closed = false;
        std::string got = read_until(
            fd, [](const std::string &b) { return b.find("/lim:0") != b.npos; }, &closed);
        if (drop) {
            EXPECT_NE(got.find("/lim:0"), std::string::npos);
            EXPECT_EQ(g.chunk_bytes, 6000u);
        } else {
            EXPECT_TRUE(closed);
            EXPECT_EQ(got, ""); // (the close still reports the partial request)
        }
        close(fd);
    }
}

TEST_F(Http, EndpointsTakeTheLongestMatchNewestOnTies)
{
    for (bool short_first : {true, false}) {
        SCOPED_TRACE(short_first);
        g.endpoint_hits.clear();
        vn_http_free_proto_data_endpoints(&vn_http_get_proto_data(listener)->endpoints);
        if (short_first) {
            vn_register_http_endpoint(listener, "/api", endpoint_handler<1>);
            vn_register_http_endpoint(listener, "/api/two", endpoint_handler<2>);
        } else {
            vn_register_http_endpoint(listener, "/api/two", endpoint_handler<2>);
            vn_register_http_endpoint(listener, "/api", endpoint_handler<1>);
        }
        vn_register_http_endpoint(listener, "/same", endpoint_handler<3>);
        vn_register_http_endpoint(listener, "/same", endpoint_handler<4>);
        int fd = tcp_client(port);
        send_all(fd,
                 "GET /api/two/x HTTP/1.1\r\nHost: h\r\n\r\nGET /api/z HTTP/1.1\r\nHost: h\r\n\r\n"
                 "GET /same HTTP/1.1\r\nHost: h\r\n\r\nGET /other HTTP/1.1\r\nHost: h\r\n\r\n");
        std::vector<Resp> rs = responses(fd, 4);
        ASSERT_EQ(rs.size(), 4u);
        EXPECT_EQ(rs[0].body + rs[1].body + rs[2].body + rs[3].body, "214/other:0");
        EXPECT_EQ(g.endpoint_hits,
                  (std::vector<std::string>{"2 /api/two/x", "1 /api/z", "4 /same"}));
        EXPECT_EQ(g.requests, (std::vector<std::string>{"GET /other "}));
        g.requests.clear();
        close(fd);
    }
}

// An upgrade goes to the endpoint of its URI; what follows its head are frames, even when the
// head announces a length.
TEST_F(Http, UpgradeRequestHasNoBody)
{
    vn_register_http_endpoint(listener, "/chat", ws_endpoint);
    int fd = tcp_client(port);
    const std::string frame = "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"; // "Hello"
    send_all(fd, "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                 "Content-Length: 51\r\n\r\n" +
                     frame);
    std::string got =
        read_until(fd, [](const std::string &b) { return b.find("\r\n\r\n") != b.npos; });
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 101");
    EXPECT_NE(got.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    poll_until(&mgr, [] { return g.ws.size() >= 2; });
    EXPECT_EQ(g.ws, (std::vector<std::string>{"handshake /chat 0", "frame Hello"}));
    EXPECT_TRUE(g.requests.empty());
    close(fd);
}

// Only a request that asks for the upgrade (HTTP/1.1, Upgrade naming websocket, Connection
// naming upgrade) can switch, and only with a handshake as the protocol writes it; anything
// else with WebSocket headers is an ordinary request, and pipelined requests behind it are
// answered.
TEST_F(Http, UpgradeNeedsARealHandshake)
{
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string ask = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
    const std::string next = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    struct Case {
        const char *what;
        std::string req;
        std::vector<std::string> want; // status code + " " + body of each answer
        bool closes;
    } cases[] = {
        {"handshake", "GET /c HTTP/1.1\r\nHost: h\r\n" + ask + key + v13 + "\r\n", {"101 "}, false},
        {"token lists, any case",
         "GET /c HTTP/1.1\r\nHost: h\r\nUpgrade: WebSocket\r\nConnection: keep-alive, upgrade\r\n" +
             key + v13 + "\r\n",
         {"101 "},
         false},
        {"a key alone",
         "GET /file HTTP/1.1\r\nHost: h\r\n" + key + "\r\n" + next,
         {"200 FILE", "200 /b:0"},
         false},
        {"another protocol",
         "GET /a HTTP/1.1\r\nHost: h\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n" + key + v13 +
             "\r\n" + next,
         {"200 /a:0", "200 /b:0"},
         false},
        {"no Connection: upgrade",
         "GET /a HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n" + key + v13 + "\r\n" + next,
         {"200 /a:0", "200 /b:0"},
         false},
        {"HTTP/1.0",
         "GET /a HTTP/1.0\r\nConnection: upgrade, keep-alive\r\nUpgrade: websocket\r\n" + key +
             v13 + "\r\n",
         {"200 /a:0"},
         false},
        {"post with a body",
         "POST /p HTTP/1.1\r\nHost: h\r\n" + ask + key + v13 + "Content-Length: 2\r\n\r\nhi" + next,
         {"400 Bad Request"},
         true},
        {"no key",
         "GET /c HTTP/1.1\r\nHost: h\r\n" + ask + v13 + "\r\n" + next,
         {"400 Bad Request"},
         true},
        {"short key",
         "GET /c HTTP/1.1\r\nHost: h\r\n" + ask + "Sec-WebSocket-Key: abc\r\n" + v13 + "\r\n",
         {"400 Bad Request"},
         true},
        {"other version",
         "GET /c HTTP/1.1\r\nHost: h\r\n" + ask + key + "Sec-WebSocket-Version: 8\r\n\r\n",
         {"426 "},
         true},
        {"no version", "GET /c HTTP/1.1\r\nHost: h\r\n" + ask + key + "\r\n", {"426 "}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g.requests.clear();
        int fd = tcp_client(port);
        send_all(fd, c.req);
        bool closed = false;
        bool upgrade = c.want[0] == "101 ";
        std::vector<bool> heads(c.want.size(), upgrade || c.want[0] == "426 ");
        std::string got = answers(fd, c.want.size(), heads, c.closes, &closed);
        std::vector<Resp> rs;
        ASSERT_TRUE(split(got, &rs, heads)) << got;
        ASSERT_EQ(rs.size(), c.want.size()) << got;
        for (size_t i = 0; i < rs.size(); i++) {
            std::string body = rs[i].body == file ? "FILE" : rs[i].body;
            EXPECT_EQ(rs[i].status.substr(9, 4) + body, c.want[i]) << i;
        }
        if (c.want[0] == "426 ") {
            EXPECT_NE(rs[0].head.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
        }
        EXPECT_EQ(closed, c.closes);
        close(fd);
        for (int i = 0; i < 5; i++)
            vn_mgr_poll(&mgr, 1);
    }
}

// Heads that cannot be served: closed at once with nothing sent, or refused with 400 and
// closed. The request is never dispatched either way.
TEST_F(Http, BadHeadsAreRefusedAndClosed)
{
    const std::string big(VN_HTTP_MAX_HEAD_SIZE, 'a');
    std::string fillers;
    for (int i = 0; i < 40; i++)
        fillers += "X-Filler-" + std::to_string(i) + ": v\r\n";
    // A body of 41 bytes that reads as a request of its own if the length is lost.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\nX: 1\r\n\r\n";
    EXPECT_EQ(smuggled.size(), 41u);
    struct Case {
        const char *name;
        std::string in;
        const char *answer; // status line, or "" for a close without an answer
    } cases[] = {
        {"oversized head", "GET /" + big, ""},
        {"oversized complete head", "GET / HTTP/1.1\r\nHost: h\r\nX: " + big + "\r\n\r\n", ""},
        // An invalid start line is no request at all: closed without an answer.
        {"tab in request line", "GET\t/ HTTP/1.1\r\nHost: h\r\n\r\n", ""},
        {"tab in target", "GET /a\tb HTTP/1.1\r\nHost: h\r\n\r\n", ""},
        {"control byte", "GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\n", ""},
        {"no protocol", "GET /\r\n\r\n", ""},
        {"empty head", "\r\n\r\n", ""},
        {"conflicting lengths",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400"},
        {"conflicting length lists",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 4\r\n\r\nabcd", "400"},
        {"length with letters", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3abc\r\n\r\nabc",
         "400"},
        {"length name with suffix", "GET / HTTP/1.1\r\nHost: h\r\nContent-Lengthy: 7\r\n\r\n",
         "400"},
        {"empty length list member", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3,\r\n\r\nabc",
         "400"},
        {"length and chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n",
         "400"},
        {"chunked and length",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: "
         "4\r\n\r\n0\r\n\r\n",
         "400"},
        {"two transfer codings",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         "400"},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         "400"},
        {"negative length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\nabc", "400"},
        {"negative length on GET", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n",
         "400"},
        {"huge length",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", "400"},
        {"chunk extension",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello", "400"},
        {"chunk size not hex",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
        {"chunk too long",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", "400"},
        {"chunk size overflow",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\n",
         "400"},
        // Every line must reach the parser's slots, or a framing header could hide past them.
        {"header lines past the slots",
         "POST / HTTP/1.1\r\nHost: h\r\n" + fillers + "Content-Length: 41\r\n\r\n" + smuggled,
         "431"},
        // Lines that this server and a parser in front of it could frame differently.
        {"space before the colon",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length : 41\r\n\r\n" + smuggled, "400"},
        {"line without a colon", "GET / HTTP/1.1\r\nHost: h\r\nX-No-Colon\r\n\r\n", "400"},
        {"bare CR inside a line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", "400"},
        {"folded line",
         "POST / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\nContent-Length: 41\r\n\r\n" + smuggled,
         "400"},
        {"coding without a colon",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding chunked\r\n\r\n0\r\n\r\n", "400"},
        {"empty coding beside a length",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \r\nContent-Length: 5\r\n\r\nhello",
         "400"},
        {"empty length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\t\r\n\r\n", "400"},
        // RFC 9112, sections 2.3 and 3.2.
        {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", "400"},
        {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
        {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "400"},
        // The authority of an absolute-form target stands for the Host: held to the same rule.
        {"absolute form with markup and user information",
         "GET http://a\"<script>@evil:1/cgi-bin/env.cgi HTTP/1.1\r\nHost: good\r\n\r\n", "400"},
        {"absolute form with user information",
         "GET http://user@good/ HTTP/1.1\r\nHost: good\r\n\r\n", "400"},
        {"absolute form without a host", "GET http:///x HTTP/1.1\r\nHost: good\r\n\r\n", "400"},
        {"version 2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "505"},
        {"version FOO", "GET / FOO\r\nHost: h\r\n\r\n", "400"},
        {"bad escape", "GET /var?a=%zz HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
        {"value too long", "GET /var?a=0123456789abcdefghij HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g.requests.clear();
        int fd = tcp_client(port);
        // The client's later request must not be answered either.
        std::string in = c.in;
        send(fd, in.data(), in.size(), MSG_NOSIGNAL);
        bool closed = false;
        std::string got = until_close(fd, &closed);
        EXPECT_TRUE(closed);
        if (c.answer[0] == '\0') {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.answer) << got;
            EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
        }
        bool app_refuses =
            std::string(c.name) == "bad escape" || std::string(c.name) == "value too long";
        if (!app_refuses) {
            EXPECT_TRUE(g.requests.empty());
        }
        close(fd);
    }
}

// What is safe to accept is accepted: white space around values (HTAB included), HTTP/1.0
// without Host, and the absolute form of the target, read as its path with its authority
// for Host (RFC 9112, section 3.2.2).
TEST_F(Http, AcceptedHeadForms)
{
    int fd = tcp_client(port);
    send_all(fd, "GET /tab HTTP/1.1\r\nHost:\th\t\r\nX-T: \ta\tb \r\n\r\n"
                 "GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                 "GET http://other:81/abs?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                 "GET HTTP://bare HTTP/1.1\r\nHost: h\r\n\r\n");
    std::vector<Resp> rs = responses(fd, 4);
    ASSERT_EQ(rs.size(), 4u);
    EXPECT_EQ(rs[0].body, "/tab:0");
    EXPECT_EQ(rs[1].body, "/old:0");
    EXPECT_EQ(rs[2].body, "/abs:0");
    EXPECT_EQ(rs[3].body, "/:0");
    EXPECT_EQ(g.hosts, (std::vector<std::string>{"h", "", "other:81", "bare"}));
    close(fd);
}

// Equal Content-Length values, repeated or as a list, are one length (RFC 9112, section 6.3).
TEST_F(Http, RepeatedEqualLengthIsAccepted)
{
    int fd = tcp_client(port);
    send_all(fd,
             "POST /same HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"
             "POST /list HTTP/1.1\r\nHost: h\r\nContent-Length: 2, 2\r\n\r\nab"
             "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    std::vector<Resp> rs = responses(fd, 3);
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].body, "/same:3");
    EXPECT_EQ(rs[1].body, "/list:2");
    EXPECT_EQ(rs[2].body, "/next:0");
    close(fd);
}

// A head one byte short of the limit waits for more; the next byte past it closes.
TEST_F(Http, HeadLimitIsExact)
{
    int fd = tcp_client(port);
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    head += std::string(VN_HTTP_MAX_HEAD_SIZE - 1 - head.size(), 'v');
    send_all(fd, head);
    for (int i = 0; i < 20; i++)
        vn_mgr_poll(&mgr, 1);
    ASSERT_NE(accepted(), nullptr);
    EXPECT_EQ(accepted()->recv_mbuf.len, VN_HTTP_MAX_HEAD_SIZE - 1);
    EXPECT_EQ(g.closes, 0);
    send_all(fd, "v");
    bool closed = false;
    EXPECT_EQ(until_close(fd, &closed), "");
    EXPECT_TRUE(closed);
    close(fd);
}

// A client that sends one byte at a time is answered once per request.
TEST_F(Http, SlowClientByteByByte)
{
    const std::string in = "POST /slow HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "3\r\nabc\r\n0\r\n\r\n"
                           "POST /len HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxy"
                           "GET /last HTTP/1.1\r\nHost: h\r\n\r\n";
    int fd = tcp_client(port);
    for (char ch : in) {
        ASSERT_EQ(send(fd, &ch, 1, 0), 1);
        vn_mgr_poll(&mgr, 1);
        vn_mgr_poll(&mgr, 0);
    }
    std::vector<Resp> rs = responses(fd, 3);
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[0].body + " " + rs[1].body + " " + rs[2].body, "/slow:3 /len:2 /last:0");
    EXPECT_EQ(g.requests,
              (std::vector<std::string>{"POST /slow abc", "POST /len xy", "GET /last "}));
    close(fd);
}

// Time-outs, all clients at once: a connection that sends nothing, one idle after its answer
// and one stalled in a body close after the idle time; a head sent too slowly gets 408 even
// though bytes keep coming; a client that keeps sending whole requests stays; negative values
// switch both time-outs off.
TEST_F(Http, TimeOuts)
{
    struct Case {
        const char *what;
        std::string first;        // sent at once
        const char *trickle;      // sent one byte per step after that, or null
        bool requests;            // a whole request every few steps
        double at_least, at_most; // the close comes in this window (seconds), or never
        const char *status;       // what the client got, "" for nothing
    };
    const double never = -1;
    Case cases[] = {
        {"silent", "", nullptr, false, 0.55, 1.5, ""},
        {"idle after an answer", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", nullptr, false, 0.55, 1.5,
         "HTTP/1.1 200 OK"},
        {"stalled body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", nullptr,
         false, 0.55, 1.5, ""},
        {"slow head", "GET /s HTTP/1.1\r\n", "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         false, 0.25, 0.55, "HTTP/1.1 408 Request Timeout"},
        {"busy client", "", nullptr, true, never, never, "HTTP/1.1 200 OK"},
    };
    vn_set_http_timeouts(listener, vn_http_timeouts{0.3, 0.6});
    struct Client {
        int fd;
        std::string got;
        double closed_after = -1;
    };
    std::vector<Client> clients;
    for (const Case &c : cases) {
        clients.push_back({tcp_client(port), ""});
        send_all(clients.back().fd, c.first);
    }
    double start = vn_time();
    for (int step = 0; vn_time() - start < 1.6 && step < 2000; step++) {
        vn_mgr_poll(&mgr, 10);
        for (size_t i = 0; i < clients.size(); i++) {
            Client &k = clients[i];
            if (k.closed_after >= 0)
                continue;
            const Case &c = cases[i];
            size_t n = (size_t)((vn_time() - start) / 0.02); // bytes of the trickle due by now
            if (c.trickle != nullptr && n < strlen(c.trickle) && step % 2 == 0)
                send(k.fd, c.trickle + n % strlen(c.trickle), 1, MSG_NOSIGNAL);
            static const std::string req = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
            if (c.requests && step % 10 == 0)
                send(k.fd, req.data(), req.size(), MSG_NOSIGNAL);
            if (!drain(k.fd, &k.got))
                k.closed_after = vn_time() - start;
        }
    }
    for (size_t i = 0; i < clients.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        const Client &k = clients[i];
        if (c.at_least == never) {
            EXPECT_EQ(k.closed_after, -1);
        } else {
            EXPECT_GE(k.closed_after, c.at_least);
            EXPECT_LE(k.closed_after, c.at_most);
        }
        EXPECT_EQ(k.got.substr(0, k.got.find("\r\n")), c.status);
        close(k.fd);
    }

    // Switched off, a silent connection stays.
    vn_set_http_timeouts(listener, vn_http_timeouts{-1, -1});
    int fd = tcp_client(port);
    std::string got;
    bool open = true;
    for (double t0 = vn_time(); open && vn_time() - t0 < 0.8;) {
        vn_mgr_poll(&mgr, 10);
        open = drain(fd, &got);
    }
    EXPECT_TRUE(open);
    close(fd);
}

// What a connection buffers is bounded by default: a body the application keeps ends the
// connection when it fills the bound, and a client that sends requests without reading the
// answers is no longer read from until they drain; every request is still answered, in order.
TEST_F(Http, BufferingIsBoundedByDefault)
{
    {
        int fd = tcp_client(port);
        send_all(fd, "POST /huge HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000000\r\n\r\n");
        vn_connection *c = accepted();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->recv_mbuf_limit, VN_HTTP_DEFAULT_RECV_LIMIT);
        std::string data(65536, 'x');
        size_t sent = 0;
        for (int i = 0; i < 2000 && g.closes == 0 && sent < 4 * VN_HTTP_DEFAULT_RECV_LIMIT; i++) {
            ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0)
                sent += (size_t)n;
            vn_mgr_poll(&mgr, 1);
        }
        EXPECT_EQ(g.closes, 1);
        EXPECT_LE(g.max_buffered, VN_HTTP_DEFAULT_RECV_LIMIT);
        close(fd);
    }
    {
        g = App{};
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        socket_address sa = loopback(port);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        set_nonblock(fd);
        ASSERT_TRUE(poll_until(&mgr, [&] { return accepted() != nullptr; }));
        vn_connection *c = accepted();
        setsockopt(c->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        const size_t count = 3000;
        std::string all;
        for (size_t i = 0; i < count; i++)
            all += "GET /k" + std::to_string(i % 10) + " HTTP/1.1\r\nHost: h\r\n\r\n";
        size_t off = 0, most_queued = 0;
        for (int i = 0; i < 3000 && off < all.size(); i++) {
            ssize_t n = send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
            if (n > 0)
                off += (size_t)n;
            vn_mgr_poll(&mgr, 1);
            most_queued = std::max(most_queued, c->send_mbuf.len);
        }
        for (int i = 0; i < 50; i++) {
            vn_mgr_poll(&mgr, 1);
            most_queued = std::max(most_queued, c->send_mbuf.len);
        }
        EXPECT_LE(most_queued, VN_HTTP_SEND_BACKLOG + 1024);
        std::vector<Resp> rs = responses(fd, count);
        ASSERT_EQ(rs.size(), count);
        for (size_t i = 0; i < count; i++)
            ASSERT_EQ(rs[i].body, "/k" + std::to_string(i % 10) + ":0") << i;
        close(fd);
    }
}

// Clients that go away at any point: a partial head is dropped, and so is a request whose
// length or chunks the close cuts short; a whole request is answered, a body without a length
// ends with the close, a file transfer in progress ends; other connections are not harmed.
TEST_F(Http, VanishingClients)
{
    struct Case {
        const char *name;
        std::string in;
        std::vector<std::string> want; // requests dispatched
    } cases[] = {
        {"half a head", "GET /half HTTP/1.1\r\nHost: h\r\nHo", {}},
        {"half a body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234", {}},
        {"half a chunk",
         "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe",
         {}},
        {"chunks without the last one",
         "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         {}},
        {"whole body then close",
         "POST /w HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
         {"POST /w hello"}},
        {"whole chunked body then close",
         "POST /w HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         {"POST /w hello"}},
        {"body until the close",
         "POST /u HTTP/1.0\r\nHost: h\r\n\r\nuntil close",
         {"POST /u until close"}},
        {"file being sent", "GET /file HTTP/1.1\r\nHost: h\r\n\r\n", {"GET /file "}},
        {"pipelined after a file",
         "GET /file HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n",
         {"GET /file "}},
    };
    int witness = tcp_client(port);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g.requests.clear();
        g.closes = 0;
        int fd = tcp_client(port);
        send_all(fd, c.in);
        vn_mgr_poll(&mgr, 1);
        close(fd);
        ASSERT_TRUE(poll_until(&mgr, [] { return g.closes == 1; }));
        EXPECT_EQ(g.requests, c.want);
    }
    g.requests.clear();
    send_all(witness, "GET /alive HTTP/1.1\r\nHost: h\r\n\r\n");
    std::vector<Resp> rs = responses(witness, 1);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].body, "/alive:0");
    close(witness);
}

std::vector<std::string> g_replies; // "chunk <body>" and "reply <code> <body>"

void client_handler(vn_connection *, int ev, void *ev_data)
{
    auto *hm = static_cast<http_message *>(ev_data);
    if (ev == VN_EV_HTTP_CHUNK)
        g_replies.push_back("chunk " + text_of(hm->body));
    else if (ev == VN_EV_HTTP_REPLY)
        g_replies.push_back("reply " + std::to_string(hm->status_code) + " " + text_of(hm->body));
}

// The client side reads responses: with a length, chunked, without a body by status, and
// until the server closes.
TEST_F(Http, ClientSideReadsResponses)
{
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        bool server_closes;
        std::vector<std::string> want;
    } cases[] = {
        {"length",
         {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
         false,
         {"chunk abc", "reply 200 abc"}},
        {"until close",
         {"HTTP/1.1 200 OK\r\n\r\nabc", "def"},
         true,
         {"chunk abc", "chunk abcdef", "chunk abcdef", "reply 200 abcdef"}},
        // A length no reader could agree on is no framing at all: no reply.
        {"negative length is refused",
         {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nab"},
         true,
         {}},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", "c\r\n0\r\n\r\n"},
         false,
         {"chunk abc", "chunk abc", "reply 200 abc"}},
        {"no body by status",
         {"HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n"
          "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"},
         false,
         {"chunk ", "reply 204 ", "chunk ", "reply 304 ", "chunk x", "reply 200 x"}},
    };
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    socket_address sa = loopback(0);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(srv, 4), 0);
    socklen_t sl = sizeof(sa);
    getsockname(srv, reinterpret_cast<sockaddr *>(&sa), &sl);
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_replies.clear();
        vn_connection *nc = vn_connect(&mgr, addr.c_str(), client_handler);
        ASSERT_NE(nc, nullptr);
        vn_set_protocol_http_websocket(nc);
        int peer = accept(srv, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        for (const std::string &piece : c.pieces) {
            ASSERT_EQ(send(peer, piece.data(), piece.size(), 0), (ssize_t)piece.size());
            for (int i = 0; i < 10; i++)
                vn_mgr_poll(&mgr, 1);
        }
        if (c.server_closes)
            close(peer);
        poll_until(&mgr, [&] { return g_replies.size() >= c.want.size(); });
        EXPECT_EQ(g_replies, c.want);
        if (!c.server_closes) {
            nc->flags |= VN_F_CLOSE_IMMEDIATELY;
            vn_mgr_poll(&mgr, 1);
            close(peer);
        }
    }
    close(srv);
}

// Python's http.client as the peer: keep-alive, a chunked upload, HEAD answers that the
// client reads without a body, then more requests on the same connection.
TEST_F(Http, PythonHttpClient)
{
    const char *script = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)
def get(method, path, body=None, **kw):
    c.request(method, path, body=body, **kw)
    r = c.getresponse()
    return r.status, r.getheader('Content-Length'), r.read()
assert get('GET', '/a') == (200, '4', b'/a:0')
s = c.sock
assert get('POST', '/form', b'x=1&y=2') == (200, '7', b'/form:7')
assert get('POST', '/up', iter([b'abc', b'defgh']), encode_chunked=True,
           headers={'Transfer-Encoding': 'chunked'}) == (200, '5', b'/up:8')
assert get('HEAD', '/file') == (200, '10000', b'')
assert get('HEAD', '/redirect')[0] == 302
assert get('HEAD', '/chunked') == (200, None, b'')
st, ln, body = get('GET', '/file')
assert (st, ln, len(body)) == (200, '10000', 10000)
assert get('GET', '/var?a=%41%2f+') == (200, '3', b'A/ ')
assert get('GET', '/redirect')[2] == b"<p>Moved <a href='/there'>here</a>.\r\n"
assert c.sock is s, 'the connection was not kept'
assert get('GET', '/error') == (404, '9', b'Not Found')
print('ok')
)";
    std::string port_s = std::to_string(port);
    const char *argv[] = {"/usr/bin/python3", "-c", script, port_s.c_str(), nullptr};
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char **>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    int status = -1;
    for (int i = 0; i < 3000; i++) {
        vn_mgr_poll(&mgr, 5);
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
    }
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    char buf[256] = {};
    ssize_t n = read(out[0], buf, sizeof(buf) - 1);
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "ok\n");
}

} // namespace
