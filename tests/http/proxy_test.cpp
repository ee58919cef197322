// The reverse proxy in front of nginx and of raw upstreams that record what reaches them:
// which requests a rule takes, the head and body sent upstream, the response relayed in every
// framing, and upstreams that refuse, break off, stay silent or outlive their browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/conn.hpp"
#include "core/mgr.hpp"
#include "core/net.hpp"
#include "http/handler.hpp"
#include "http/parse.hpp"
#include "http/serve.hpp"
#include "support/nginx_peer.hpp"

namespace
{

// The port is left at 0, so the system picks a free one and port_of reads it back. The caller owns
// the returned descriptor and closes it.
int listen_loopback(int backlog = 4)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(s, backlog);
    return s;
}

int port_of(int s)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. On a listening
// socket the same limit bounds accept, which RawUpstream relies on.
void set_timeout(int s, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Reads until the peer closes, `limit` bytes arrived, or nothing came for quiet_ms.
std::string read_all(int s, int quiet_ms, size_t limit = SIZE_MAX)
{
    set_timeout(s, quiet_ms);
    std::string got;
    char buf[65536];
    // The limit is checked between reads, so the result can run past it by up to one buffer less a
    // byte.
    while (got.size() < limit) {
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        // A close, a time-out and an error all end the reading alike, and what has arrived so far
        // is still returned.
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// An upstream on a raw socket: takes one connection, records what arrives until it is quiet,
// then answers `reply` and closes.
class RawUpstream
{
  public:
    // The socket is listening before the constructor returns, so a proxy that connects at once is
    // queued even if the thread has not reached accept.
    explicit RawUpstream(std::string reply) : ls_(listen_loopback())
    {
        port = port_of(ls_);
        // The reply is captured by value because the constructor's parameter is gone while the
        // thread still runs. The thread also uses this object, so the object has to stay in place
        // until the join.
        thread_ = std::thread([this, reply] {
            // Bounds the wait for a connection to 3 seconds; if none comes, the thread still ends
            // and the join in finished() returns.
            set_timeout(ls_, 3000);
            int s = accept(ls_, nullptr, nullptr);
            if (s < 0)
                return;
            // The proxy keeps its connection open while it waits for the answer, so no close marks
            // the end of the request. 300 ms of silence does, and every answer from this upstream
            // is delayed by that much.
            received = read_all(s, 300);
            // The proxy may have closed already; without MSG_NOSIGNAL the write could then raise
            // SIGPIPE and end the whole test process.
            send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(s);
        });
    }
    ~RawUpstream()
    {
        // The thread has to be joined before its listening socket is closed, and a std::thread
        // destroyed while joinable terminates the program.
        finished();
        close(ls_);
    }
    // What reached the upstream, once it has answered.
    const std::string &finished()
    {
        // A test and then the destructor may both call this; the second call finds nothing to join
        // and simply returns the record.
        if (thread_.joinable())
            thread_.join();
        return received;
    }
    RawUpstream(const RawUpstream &) = delete;
    RawUpstream &operator=(const RawUpstream &) = delete;
    int port = 0;
    // Written by the upstream's thread. Read it through finished(), whose join makes the finished
    // value visible to the caller.
    std::string received;

  private:
    int ls_;
    std::thread thread_;
};

// What the event handler serves from. opts holds plain pointers into the two strings, so these
// must stay alive and unchanged while it is in use; rules() renews the pointers together with the
// text.
struct Served {
    vn_serve_http_opts opts{};
    std::string rewrites;
    std::string root;
};

// Takes the Served object from the connection's user_data, where the bind options in SetUp put it.
// The options are read at each request, so a call of rules() between two requests applies to the
// second without a new listener.
void serve(vn_connection *c, int ev, void *ev_data)
{
    if (ev == VN_EV_HTTP_REQUEST)
        vn_serve_http(c, static_cast<http_message *>(ev_data),
                      static_cast<Served *>(c->user_data)->opts);
}

// One nginx and one big file serve the whole suite; the manager, the listener, the rules and the
// local document root are made anew for each test.
class ProxyTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // /echo answers with the request as nginx saw it, so a test can read from the response
        // what the proxy sent. "if_modified_since before" lets any date later than the file's give
        // a 304, where the default asks for an exact match. With ssi on, the final length is not
        // known in advance, which makes nginx send chunks.
        nginx = new peers::Nginx(R"(
server { listen 127.0.0.1:@PORT@; root html; if_modified_since before;
  location /echo { return 200 "$request_method $request_uri host=$http_host xff=$http_x_forwarded_for xfh=$http_x_forwarded_host conn=$http_connection ka=$http_keep_alive te=$http_te pa=$http_proxy_authorization drop=$http_x_drop keep=$http_x_keep\n"; }
  location /admin { return 200 "upstream admin\n"; }
  location /empty { return 204; }
  location /chunked/ { ssi on; }
})");
        nginx->file("fixed.txt", "fixed length body\n");
        // nginx replaces the directive with the request path, so the page arrives as
        // "a/chunked/page.htmlb".
        nginx->file("chunked/page.html", "a<!--# echo var=\"uri\" -->b\n");
        // 10 << 20 is 10485760 bytes, the length that the HEAD case looks for.
        big = std::string(10 << 20, '\0');
        for (size_t i = 0; i < big.size(); i++)
            big[i] = static_cast<char>('a' + (i * 13) % 26);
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
        // The process id in the name keeps test programs that run at the same time out of each
        // other's directories.
        served.root =
            std::filesystem::temp_directory_path() / ("vn_proxy_root_" + std::to_string(getpid()));
        std::filesystem::create_directories(served.root);
        std::ofstream(served.root + "/local.txt") << "local file\n";
        // Needs the root path from above and the port of the running nginx, and must come before
        // any request is served.
        rules("");
        vn_bind_opts bo{};
        bo.user_data = &served;
        // Port 0 lets the system choose; the real port is read back from the listener below.
        listener = vn_bind_opt(&mgr, "127.0.0.1:0", serve, bo);
        ASSERT_NE(listener, nullptr);
        vn_set_protocol_http_websocket(listener);
        port = ntohs(listener->sa.sin_port);
    }
    void TearDown() override
    {
        // The connections go first, while the options and the document root they were served from
        // still exist.
        vn_mgr_free(&mgr);
        std::filesystem::remove_all(served.root);
    }
    // The rewrites: /api goes to nginx, then `extra`.
    void rules(const std::string &extra)
    {
        served.rewrites = "/api=http://127.0.0.1:" + std::to_string(nginx->port()) + extra;
        // The options are rebuilt after the text, since assigning to the string may move its
        // buffer and leave an earlier c_str() pointing at freed memory.
        served.opts = vn_serve_http_opts{};
        served.opts.document_root = served.root.c_str();
        served.opts.rewrites = served.rewrites.c_str();
    }
    // A browser on a raw socket: sends `request`, reads until the close (or quiet_ms of
    // silence, or `limit` bytes), while this thread runs the server.
    std::string browse(const std::string &request, int quiet_ms = 2000, size_t limit = SIZE_MAX)
    {
        // The only variable that both threads touch at the same time. The browser thread stays
        // away from the manager, and this thread reads got only after the join.
        std::atomic<bool> done{false};
        std::string got;
        std::thread t([&] {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
                // All requests in the text go out in one send, so pipelined ones reach the server
                // without waiting for the first answer.
                send(s, request.data(), request.size(), MSG_NOSIGNAL);
                got = read_all(s, quiet_ms, limit);
            }
            close(s);
            // Set after the close, so once the polling ends on it, the browser's end of the
            // connection is already gone.
            done = true;
        });
        peers::poll_until(
            &mgr, [&] { return done.load(); }, 30);
        // The thread refers to locals of this function and has to end before they do. Its reads
        // are bounded by quiet_ms, so it does not depend on the polling having succeeded.
        t.join();
        return got;
    }
    // Counts the manager's whole list. The listener is in it, so 1 means that no browser or
    // upstream connection is left.
    size_t connections()
    {
        size_t n = 0;
        for (vn_connection *c = mgr.active_connections; c != nullptr; c = c->next)
            n++;
        return n;
    }

    vn_mgr mgr{};
    Served served;
    vn_connection *listener = nullptr;
    int port = 0;
    // Static because the suite's set-up and tear-down, which run without a test object, create and
    // delete it.
    static peers::Nginx *nginx;
    static std::string big;
};

peers::Nginx *ProxyTest::nginx = nullptr;
std::string ProxyTest::big;

// Everything behind the first blank line, including any later response on the same connection.
// Without a blank line the result is empty, so a check for an empty body alone does not prove that
// a head arrived.
std::string body_of(const std::string &response)
{
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// Joins the data of the chunks and stops at the one of size 0. For "2\\r\\nok\\r\\n0\\r\\n\\r\\n"
// the first size line ends at index 1, "ok" is taken from index 3, and the next chunk starts at 1
// + 2 + 2 + 2 = 7. Input that runs out before the zero chunk gets a marker appended, so it cannot
// compare equal to a complete body.
std::string dechunk(const std::string &body)
{
    std::string out;
    size_t i = 0;
    while (i < body.size()) {
        size_t eol = body.find("\r\n", i);
        if (eol == std::string::npos)
            return out + "<unterminated>";
        size_t n = std::stoul(body.substr(i, eol - i), nullptr, 16);
        if (n == 0)
            return out;
        out += body.substr(eol + 2, n);
        i = eol + 2 + n + 2;
    }
    return out + "<unterminated>";
}

TEST_F(ProxyTest, WhichRequestsGoUpstream)
{
    // The upstream sees its own address as Host, not the "front" that the browser sent.
    const std::string up = "host=127.0.0.1:" + std::to_string(nginx->port());
    struct Case {
        const char *target;
        std::string body;     // "" : answered here, not upstream
        bool refused = false; // answered here with 400
    };
    // A rule's prefix matches only up to a path boundary, so "/apiary", "/api@" and "/api:" are
    // not its requests. Dot segments, plain or percent-encoded, are resolved before the match:
    // "/api/sub/../echo" stays under /api, while "/api/../admin" becomes "/admin" and leaves it.
    // The rows with %25 are encoded twice: %252e decodes to %2e and only then to a dot.
    const std::vector<Case> cases = {
        {"/api/echo?x=1&y=%20", "GET /echo?x=1&y=%20 " + up},
        {"/api", ""}, // the upstream's "/": nginx's own 404 page
        {"/api/sub/../echo", "GET /echo " + up},
        {"/apiary/echo", ""},
        {"/api@evil.example/echo", ""},
        {"/api:22/echo", ""},
        {"/api/../admin", ""},
        {"/api/%2e%2e/admin", ""},
        {"/api/.%2E/admin", ""},
        // Separators an upstream may decode: nothing that climbs out once decoded leaves.
        {"/api/..%2fadmin", "", true},
        {"/api/..%2Fadmin", "", true},
        {"/api/echo/..%2f..%2fadmin", "", true},
        {"/api/..%5cadmin", "", true},
        {"/api/..\\admin", "", true},
        {"/api/..;/admin", "", true},
        {"/api/..;x=1/admin", "", true},
        {"/api/%252e%252e%252fadmin", "", true},
        {"/api/.%252e/admin", "", true},
        {"/api/%2e%2e%5cadmin", "", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.target);
        std::string r = browse(std::string("GET ") + k.target +
                               " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n\r\n");
        // nginx names itself in its responses and the proxy passes that on, which tells a relayed
        // answer from a local one.
        bool upstream = r.find("Server: nginx") != std::string::npos;
        // "/api" has no expected body but does go upstream, so it is singled out by name and takes
        // the other branch.
        if (k.body.empty() && std::string(k.target) != "/api") {
            EXPECT_FALSE(upstream) << r;
            EXPECT_EQ(r.find("upstream admin"), std::string::npos);
            if (k.refused) {
                EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 400") << r;
            }
        } else {
            EXPECT_TRUE(upstream) << r;
            // Only the start is compared, because the echo line goes on with the forwarding
            // headers.
            EXPECT_EQ(body_of(r).substr(0, k.body.size()), k.body);
        }
    }
}

TEST_F(ProxyTest, HeadersSentUpstream)
{
    // Connection names X-Drop, which makes it a header for this hop only, like Keep-Alive, TE and
    // Proxy-Authorization. X-Keep is not named and has to get through.
    std::string r = browse("GET /api/echo HTTP/1.1\r\nHost: front:8080\r\n"
                           "Connection: close, X-Drop\r\nKeep-Alive: 5\r\nTE: trailers\r\n"
                           "Proxy-Authorization: Basic c2VjcmV0\r\nX-Drop: 1\r\nX-Keep: 2\r\n"
                           "X-Forwarded-For: 10.1.1.1\r\n\r\n");
    // The browser's address is appended to the X-Forwarded-For list it sent, and its original Host
    // survives in X-Forwarded-Host. The empty values are the headers that were held back.
    EXPECT_EQ(body_of(r), "GET /echo host=127.0.0.1:" + std::to_string(nginx->port()) +
                              " xff=10.1.1.1, 127.0.0.1 xfh=front:8080 conn=close ka= te= pa= "
                              "drop= keep=2\n");
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(ProxyTest, ResponsesOfEveryFraming)
{
    struct Case {
        const char *name;
        std::string request;
        std::string status;
        std::string body; // after dechunking
        bool chunked;
    };
    const std::vector<Case> cases = {
        {"fixed", "GET /api/fixed.txt HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n", "200",
         "fixed length body\n", false},
        {"chunked", "GET /api/chunked/page.html HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n",
         "200", "a/chunked/page.htmlb\n", true},
        // Keep-alive requests: these answers must come without waiting for any time-out.
        {"head", "HEAD /api/big.bin HTTP/1.1\r\nHost: f\r\n\r\n", "200", "", false},
        {"no content", "GET /api/empty HTTP/1.1\r\nHost: f\r\n\r\n", "204", "", false},
        {"not modified",
         "GET /api/fixed.txt HTTP/1.1\r\nHost: f\r\n"
         "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n",
         "304", "", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto start = std::chrono::steady_clock::now();
        // On a connection kept alive no close follows the answer, so the reading ends after 500 ms
        // of silence; that wait is part of the time measured below.
        std::string r = browse(k.request, 500);
        double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A proxy that waited for body bytes after a HEAD, 204 or 304 would hang until some
        // time-out and exceed this.
        EXPECT_LT(secs, 3.0);
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + k.status) << r;
        bool chunked = r.find("Transfer-Encoding: chunked") != std::string::npos;
        EXPECT_EQ(chunked, k.chunked);
        EXPECT_EQ(chunked ? dechunk(body_of(r)) : body_of(r), k.body);
        // The length of the file is relayed although no body follows; the empty body was checked
        // above.
        if (std::string(k.name) == "head") {
            EXPECT_NE(r.find("Content-Length: 10485760"), std::string::npos);
        }
    }
}

TEST_F(ProxyTest, LargeBodyStreamsThrough)
{
    std::string r = browse("GET /api/big.bin HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n");
    std::string b = body_of(r);
    ASSERT_EQ(b.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of ten megabytes.
    EXPECT_TRUE(b == big);
}

TEST_F(ProxyTest, PipelinedRequestsAnsweredInOrder)
{
    // Both requests arrive together, and only the second asks for the close, so the first answer
    // must leave the connection usable.
    std::string r = browse("GET /api/echo?n=1 HTTP/1.1\r\nHost: f\r\n\r\n"
                           "GET /api/echo?n=2 HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n");
    size_t first = r.find("GET /echo?n=1 ");
    size_t second = r.find("GET /echo?n=2 ");
    ASSERT_NE(first, std::string::npos) << r;
    ASSERT_NE(second, std::string::npos) << r;
    EXPECT_LT(first, second);
    // The browser's side has closed; both upstreams and the browser's connection go at the
    // next turns, leaving the listener.
    EXPECT_TRUE(peers::poll_until(
        &mgr, [&] { return connections() == 1; }, 5));
}

TEST_F(ProxyTest, BrowserLeavingEarlyClosesTheUpstream)
{
    // Stops reading after about 100000 of the 10485760 bytes and closes, while the upstream still
    // has most of the file to send.
    std::string r = browse("GET /api/big.bin HTTP/1.1\r\nHost: f\r\n\r\n", 2000, 100000);
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 200");
    // Getting down to the listener requires the upstream connection to be dropped as well, not
    // just the browser's.
    EXPECT_TRUE(peers::poll_until(
        &mgr, [&] { return connections() == 1; }, 5));
}

TEST_F(ProxyTest, RequestBodiesAndFramingSentUpstream)
{
    struct Case {
        const char *name;
        std::string request;
        std::string upstream_got; // "" : nothing reaches the upstream
        std::string browser_status;
    };
    // @UP@ stands for the upstream's port, which is known only once the row's RawUpstream exists;
    // the loop below fills it in.
    const std::string head = "POST /in HTTP/1.1\r\nHost: 127.0.0.1:@UP@\r\n";
    const std::string tail =
        "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Host: f\r\nX-Forwarded-Proto: http\r\n";
    // A chunked body is sent on decoded, with its length of 5 in place of the coding, and Expect
    // is not passed along. In the second row Content-Length ends the body after "hello", so the
    // GET that arrived in the same send must not show up among the upstream's bytes.
    const std::vector<Case> cases = {
        {"chunked body gets its length",
         "POST /raw/in HTTP/1.1\r\nHost: f\r\nTransfer-Encoding: chunked\r\n"
         "Expect: 100-continue\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         head + tail + "Content-Length: 5\r\nConnection: close\r\n\r\nhello", "200"},
        {"a request behind the body stays here",
         "POST /raw/in HTTP/1.1\r\nHost: f\r\nContent-Length: 5\r\n\r\nhello"
         "GET /admin HTTP/1.1\r\nHost: f\r\nConnection: close\r\n\r\n",
         head + tail + "Content-Length: 5\r\nConnection: close\r\n\r\nhello", "200"},
        {"ambiguous length is refused",
         "POST /raw/in HTTP/1.1\r\nHost: f\r\nContent-Length: 5\r\n"
         "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "", "400"},
        {"two lengths are refused",
         "POST /raw/in HTTP/1.1\r\nHost: f\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"
         "hello!",
         "", "400"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // This upstream takes a single connection, so each row needs a new one, and with it new
        // rules for its port.
        RawUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        rules(",/raw=http://127.0.0.1:" + std::to_string(upstream.port));
        // The quiet time has to exceed the 300 ms that the upstream waits before it answers.
        std::string r = browse(k.request, 1500);
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + k.browser_status) << r;
        // Had the proxy connected and sent anything, the upstream's one accept would have recorded
        // it, and the comparison with the empty string below would fail.
        if (k.upstream_got.empty()) {
            // Nothing may reach the upstream: wake its accept with a connection of our own.
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(upstream.port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
            close(s);
        }
        std::string want = k.upstream_got;
        // Each pass replaces one placeholder by digits, so the search runs out and the loop ends.
        for (size_t at; (at = want.find("@UP@")) != std::string::npos;)
            want.replace(at, 4, std::to_string(upstream.port));
        EXPECT_EQ(upstream.finished(), want);
    }
}

// The browser's answer is framed here, from what was parsed: an upstream's framing headers
// never reach the browser as they are, a head whose framing could be read two ways is a 502,
// and interim answers give way to the final one. Each browser connection asks twice, so an
// answer that desynchronised it would show in the second.
TEST_F(ProxyTest, AnswersFramedForTheBrowser)
{
    struct Case {
        const char *name;
        std::string reply;   // the raw upstream's answer
        bool http10;         // the browser speaks HTTP/1.0
        std::string status;  // of the browser's answer
        std::string framing; // the framing line it must carry, or "" for none
        std::string body;    // after dechunking
        bool keeps_alive;    // the browser's connection stays open
    };
    // The 502 rows expect a length of 11, the size of "Bad Gateway". A name such as
    // Content-Lengthx is one that the head parser still takes as a length, so this row has two
    // possible readings as well. "2, 2" repeats one value and is reduced to a single 2. HTTP/1.0
    // has no chunks, so that browser gets the plain data and the close marks its end.
    const std::vector<Case> cases = {
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nok!!!",
         false, "502", "Content-Length: 11", "Bad Gateway", false},
        {"length and chunks",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: "
         "chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         false, "502", "Content-Length: 11", "Bad Gateway", false},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nok", false, "502",
         "Content-Length: 11", "Bad Gateway", false},
        {"length name with a suffix", "HTTP/1.1 200 OK\r\nContent-Lengthx: 2\r\n\r\nokokok", false,
         "502", "Content-Length: 11", "Bad Gateway", false},
        {"Connection names the length",
         "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 2\r\n\r\nok", false,
         "200", "Content-Length: 2", "ok", true},
        {"Connection names the coding",
         "HTTP/1.1 200 OK\r\nConnection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nok\r\n0\r\n\r\n",
         false, "200", "Transfer-Encoding: chunked", "ok", true},
        {"equal lengths once", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", false, "200",
         "Content-Length: 2", "ok", true},
        {"chunks to an HTTP/1.0 browser",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", true, "200",
         "", "ok", false},
        {"continue first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false,
         "200", "Content-Length: 2", "ok", true},
        {"early hints first",
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false, "200", "Content-Length: 2", "ok", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RawUpstream upstream(k.reply);
        rules(",/raw=http://127.0.0.1:" + std::to_string(upstream.port));
        std::string version = k.http10 ? "HTTP/1.0" : "HTTP/1.1";
        // HTTP/1.0 closes by default. Asking for keep-alive makes the expected close a consequence
        // of the answer's framing, not of the request.
        std::string keep = k.http10 ? "Connection: keep-alive\r\n" : "";
        std::string r =
            browse("GET /raw/x " + version + "\r\nHost: f\r\n" + keep + "\r\nGET /local.txt " +
                       version + "\r\nHost: f\r\n" + keep + "Connection: close\r\n\r\n",
                   2000);
        upstream.finished();
        EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 " + k.status) << r;
        size_t head_end = r.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << r;
        // The line end of the last header is kept, so every header line has "\\r\\n" on both sides
        // and the searches below match whole lines, the last one included.
        std::string head = r.substr(0, head_end + 2);
        EXPECT_EQ(head.find("Content-Lengthx"), std::string::npos);
        // Exactly one framing line, or none for an answer ended by the close.
        size_t lengths = 0, codings = 0;
        // The leading line end keeps the name from matching inside another header, and at++ moves
        // past a hit so that the next search finds a later one.
        for (size_t at = 0; (at = head.find("\r\nContent-Length:", at)) != std::string::npos; at++)
            lengths++;
        for (size_t at = 0; (at = head.find("\r\nTransfer-Encoding:", at)) != std::string::npos;
             at++)
            codings++;
        EXPECT_EQ(lengths + codings, k.framing.empty() ? 0u : 1u) << head;
        if (!k.framing.empty()) {
            EXPECT_NE(head.find("\r\n" + k.framing + "\r\n"), std::string::npos) << head;
        }
        std::string rest = r.substr(head_end + 4);
        std::string body;
        if (k.framing == "Transfer-Encoding: chunked") {
            // The closing sequence is 7 bytes long. For "ok" it is found at index 5, so the body
            // ends at 12 and what follows belongs to the second answer.
            size_t end = rest.find("\r\n0\r\n\r\n");
            ASSERT_NE(end, std::string::npos) << rest;
            body = dechunk(rest.substr(0, end + 7));
            rest = rest.substr(end + 7);
        } else if (!k.framing.empty()) {
            // "Content-Length: " takes 16 characters; the number behind it says how much of the
            // rest is body.
            size_t n = std::stoul(k.framing.substr(16));
            body = rest.substr(0, n);
            // substr throws when its start lies beyond the end, so an answer shorter than n is
            // clamped and fails in the comparison instead.
            rest = rest.substr(std::min(n, rest.size()));
        } else {
            // Without a framing line the body is whatever came before the close, and no second
            // answer can follow.
            body = rest;
            rest.clear();
        }
        EXPECT_EQ(body, k.body);
        // A connection kept open answers the second request with the local file, and only that.
        if (k.keeps_alive) {
            EXPECT_EQ(rest.substr(0, 15), "HTTP/1.1 200 OK") << rest;
            EXPECT_EQ(body_of(rest), "local file\n");
            EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
        } else {
            // The second request was already on its way, but after an answer that closes the
            // connection it must stay unanswered.
            EXPECT_EQ(rest, "");
        }
    }
}

TEST_F(ProxyTest, UpstreamsThatFail)
{
    struct Case {
        const char *name;
        std::string reply;   // what the raw upstream answers before it closes
        bool silent;         // an upstream that accepts and never answers
        bool refused;        // nobody listens
        std::string browser; // the start of what the browser gets
        std::string body;
    };
    const std::vector<Case> cases = {
        {"refused", "", false, true, "HTTP/1.1 502", ""},
        {"closes in the head", "HTTP/1.1 200 OK\r\nContent-", false, false, "HTTP/1.1 502", ""},
        {"closes without a word", "", false, false, "HTTP/1.1 502", ""},
        {"garbage", "NOT HTTP AT ALL\r\n\r\n", false, false, "HTTP/1.1 502", ""},
        {"silent", "", true, false, "HTTP/1.1 504", ""},
        {"body until the close", "HTTP/1.0 200 OK\r\n\r\nuntil close", false, false, "HTTP/1.1 200",
         "until close"},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, false,
         "HTTP/1.1 200", "abc"},
    };
    // Set once on the listener for all rows. The silent row depends on it: its 504 has to arrive
    // before the browser gives up after 3000 ms of quiet.
    vn_set_http_timeouts(listener, vn_http_timeouts{0, 1});
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // -1 means that this row opened no silent listener, so there is none to close at its end.
        int silent = -1, up_port;
        std::unique_ptr<RawUpstream> raw;
        if (k.silent) {
            // Nobody calls accept on this socket, yet the system completes the connection through
            // the backlog. The proxy therefore connects and then hears nothing.
            silent = listen_loopback();
            up_port = port_of(silent);
        } else if (k.refused) {
            // A port with no listener behind it, so the connection attempt itself fails.
            up_port = peers::free_port();
        } else {
            // Lives until the end of the row; its destructor joins the thread, so each upstream is
            // gone before the next row starts.
            raw = std::make_unique<RawUpstream>(k.reply);
            up_port = raw->port;
        }
        rules(",/raw=http://127.0.0.1:" + std::to_string(up_port));
        std::string r = browse("GET /raw/x HTTP/1.1\r\nHost: f\r\n\r\n", 3000);
        EXPECT_EQ(r.substr(0, 12), k.browser) << r;
        // An empty body in the table means that it is not compared, not that the answer has none.
        if (!k.body.empty()) {
            // In "body cut short" the upstream promises 10 bytes and closes after 3; the browser
            // still gets status 200 and those 3 bytes.
            EXPECT_EQ(body_of(r), k.body);
        }
        // However the upstream failed, neither its connection nor the browser's may linger; only
        // the listener is left for the next row.
        EXPECT_TRUE(peers::poll_until(
            &mgr, [&] { return connections() == 1; }, 3));
        if (silent >= 0)
            close(silent);
    }
}

} // namespace
