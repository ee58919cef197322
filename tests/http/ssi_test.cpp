// Server-side include pages served over real loopback connections: text that only looks like
// a tag, include directives in their four forms and their failures, nesting to the limit, a
// page that includes itself, and call directives reaching the application in order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/conn.hpp"
#include "core/net.hpp"
#include "http/handler.hpp"
#include "http/parse.hpp"
#include "http/serve.hpp"
#include "http/ssi.hpp"
#include "support/temp_tree.hpp"

namespace fs = std::filesystem;

namespace
{

// The handler is a plain function with no pointer to the fixture, so the options it serves with
// and the events it records live at file scope, and SetUp resets both before each test.
vn_serve_http_opts g_opts;
std::vector<std::string> g_events; // "105 arg" and "106 arg file"

// Gets the request as well as the call events that serving the page raises on the same connection.
// Each call directive is recorded twice, first as 105 and then as 106, but only the 105 branch
// prints, so the argument shows up once in the page.
void serve_handler(vn_connection *nc, int ev, void *ev_data)
{
    if (ev == VN_EV_HTTP_REQUEST) {
        vn_serve_http(nc, static_cast<http_message *>(ev_data), g_opts);
    } else if (ev == VN_EV_SSI_CALL) {
        const char *arg = static_cast<const char *>(ev_data);
        g_events.push_back("105 " + std::string(arg));
        vn_printf(nc, "[%s]", arg); // lands at the directive's place
    } else if (ev == VN_EV_SSI_CALL_CTX) {
        auto *ctx = static_cast<vn_ssi_call_ctx *>(ev_data);
        // Argument and file name come as pointer and length, so the copies are made by length. The
        // no-request suffix appears only when the context carries no request, which makes the
        // exact comparison in the call test fail.
        g_events.push_back("106 " + std::string(ctx->arg.p, ctx->arg.len) + " " +
                           std::string(ctx->file.p, ctx->file.len) +
                           (ctx->request != nullptr ? "" : " no-request"));
    }
}

class Ssi : public ::testing::Test
{
  protected:
    vn_mgr mgr{};
    uint16_t port = 0;
    // Declared before root and root_s because members are initialised in declaration order and
    // both are read from the tree.
    peers::TempTree tree{"vn-ssi-"};
    fs::path root = tree.root;
    std::string root_s = tree.str();

    void SetUp() override
    {
        g_opts = vn_serve_http_opts{};
        // Only the pointer is stored, so root_s must stay alive and unmodified while requests are
        // being served.
        g_opts.document_root = root_s.c_str();
        g_events.clear();
        vn_mgr_init(&mgr, nullptr);
        // Port 0 lets the kernel pick a free port, which is read back from the listener's address
        // below for fetch to connect to.
        vn_connection *listener = vn_bind(&mgr, "127.0.0.1:0", serve_handler);
        ASSERT_NE(listener, nullptr);
        vn_set_protocol_http_websocket(listener);
        port = ntohs(listener->sa.sin_port);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }

    std::string file(const std::string &rel, const std::string &content)
    {
        return tree.file(rel, content);
    }

    // The whole answer to one request; the server must close the connection after it.
    std::string fetch(const std::string &request)
    {
        // Client and server share one thread. The blocking connect returns before the server has
        // accepted, since the kernel completes it against the listening socket; the request then
        // waits in socket buffers until the poll loop runs.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(send(fd, request.data(), request.size(), 0),
                  static_cast<ssize_t>(request.size()));
        std::string out;
        bool closed = false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buf[65536];
        // Alternates one short poll of the server with draining the client socket. Reads must not
        // block, or the server would never run to produce more data. The deadline turns a
        // connection that stays open into a failed check rather than a hang.
        while (!closed && std::chrono::steady_clock::now() < end) {
            vn_mgr_poll(&mgr, 2);
            for (;;) {
                ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n <= 0) {
                    // Zero means the server closed its end. An error other than "nothing to read
                    // yet", such as a reset, also ends the loop.
                    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    break;
                }
                out.append(buf, static_cast<size_t>(n));
            }
        }
        close(fd);
        EXPECT_TRUE(closed);
        return out;
    }

    // Checks the 15-character status line start, then returns what follows the blank line. Pages
    // that contain include errors pass through here too, so those errors are expected inside a 200
    // answer.
    std::string body_of(const std::string &target)
    {
        std::string r = fetch("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
        size_t end = r.find("\r\n\r\n");
        EXPECT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK") << r;
        return end == std::string::npos ? "<no head>" : r.substr(end + 4);
    }
};

TEST_F(Ssi, Directives)
{
    file("inc.txt", "INC");
    file("sub/inc.txt", "SUBINC");
    // The extra "<" checks that a tag is still found right after a stray one. This page sits in
    // the root, so its file= include yields INC even when it is included from sub.
    file("inner.shtml", "<<!--#include file=\"inc.txt\"-->>");
    // Opening a FIFO for reading normally blocks until a writer appears, which would stall the
    // only thread here.
    ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0644), 0);
    const std::string missing = root_s + "/sub/none.txt";
    const std::string long_name(5000, 'n');
    // Pages are served from sub, so file= finds SUBINC beside the page while virtual= starts at
    // the document root and finds INC. A bare quoted name behaves like file=, and a missing
    // closing quote is tolerated. Unknown directives vanish, whereas an unterminated one is left
    // as text. The double slash in the pipe message is the root, a separator and the leading slash
    // of "/pipe".
    struct Case {
        std::string page, want;
    } cases[] = {
        {"plain <!-- a comment --> text", "plain <!-- a comment --> text"},
        {"x <--> y <!--> z <!---> w", "x <--> y <!--> z <!---> w"},
        {"a<!--#echo var=\"x\" -->b", "ab"},
        {"a<!--#inc-->b<!--#-->c<!--#ca-->d", "abcd"},
        {"<<!--#echo-->", "<"},
        {"end<", "end<"},
        {"open <!--#include file=\"inc.txt\"", "open <!--#include file=\"inc.txt\""},
        {"a<!--#include virtual=\"/inc.txt\"   -->b", "aINCb"},
        {"a<!--#include \t virtual=\"/sub/inc.txt\"-->b", "aSUBINCb"},
        {"<!--#include file=\"inc.txt\"-->", "SUBINC"},
        {"<!--#include \"inc.txt\"-->", "SUBINC"},
        {"<!--#include abspath=\"" + root_s + "/inc.txt\"-->", "INC"},
        {"<!--#include file=\"inc.txt-->", "SUBINC"},
        {"<!--#include virtual=\"/inner.shtml\"-->", "<INC>"},
        {"a<!--#include-->b", "aBad SSI #include: []b"},
        {"<!--#include nothing-->", "Bad SSI #include: [nothing]"},
        {"<!--#include file=\"\"-->", "Bad SSI #include: [file=\"\"]"},
        {"<!--#include file=\"" + long_name + "\"-->",
         "Bad SSI #include: [file=\"" + long_name + "\"]"},
        {"<!--#include file=\"none.txt\"-->",
         "SSI include error: vn_fopen(" + missing + "): No such file or directory"},
        // Neither blocks the server nor fills its memory.
        {"<!--#include virtual=\"/pipe\"-->",
         "SSI include error: vn_fopen(" + root_s + "//pipe): not a regular file"},
        {"<!--#include abspath=\"/dev/zero\"-->",
         "SSI include error: vn_fopen(/dev/zero): not a regular file"},
    };
    for (const auto &c : cases) {
        // Cut to 100 characters because one page carries a 5000-character name.
        SCOPED_TRACE(c.page.substr(0, 100));
        file("sub/page.shtml", c.page);
        EXPECT_EQ(body_of("/sub/page.shtml"), c.want);
    }
}

// A tag that never ends is reported once it reaches the limit, and the page goes on.
TEST_F(Ssi, OversizedTag)
{
    std::string path = file("big.shtml", "<!--#" + std::string(9000, 'x') + " after");
    std::string body = body_of("/big.shtml");
    EXPECT_NE(body.find(path + ": SSI tag is too large"), std::string::npos);
    EXPECT_TRUE(body.ends_with(" after"));
    // The page holds 9000 x's, so a shorter body proves that part of the oversized tag was dropped
    // rather than echoed whole.
    EXPECT_LT(body.size(), 9000u);
}

TEST_F(Ssi, NestingLimit)
{
    // A chain of pages, each including the next: ten levels below the first are processed.
    for (int i = 0; i <= 12; i++)
        file("d" + std::to_string(i) + ".shtml", "(" + std::to_string(i) + "<!--#include file=\"d" +
                                                     std::to_string(i + 1) + ".shtml\"-->)");
    // d0 to d10 each open a parenthesis, the include of d11 is replaced by the message, and the
    // eleven pages then close in turn. The result runs "(0(1" up to "(10", the message, then
    // eleven ")". d12 and the absent d13 are never reached.
    std::string want;
    for (int i = 0; i <= 10; i++)
        want += "(" + std::to_string(i);
    want += "SSI #include level is too deep (" + root_s + "/d11.shtml)";
    for (int i = 0; i <= 10; i++)
        want += ")";
    EXPECT_EQ(body_of("/d0.shtml"), want);

    // A page that includes itself: eleven copies, then the message.
    std::string self = file("self.shtml", "x<!--#include file=\"self.shtml\"-->");
    EXPECT_EQ(body_of("/self.shtml"),
              std::string(11, 'x') + "SSI #include level is too deep (" + self + ")");
}

TEST_F(Ssi, CallsReachTheApplicationInOrder)
{
    // The two spaces after "two" must be trimmed from the argument, as the expected "[two]" and
    // events show. The 106 events name the page file on disk.
    std::string path = file("c.shtml", "a<!--#call one-->b<!--#call two  -->c");
    file("outer.shtml", "<!--#include file=\"c.shtml\"-->!");
    EXPECT_EQ(body_of("/c.shtml"), "a[one]b[two]c");
    EXPECT_EQ(g_events, (std::vector<std::string>{"105 one", "106 one " + path, "105 two",
                                                  "106 two " + path}));
    // Events pile up across fetches, so without this the count below would be eight. Four shows
    // that calls inside an included page are delivered as well.
    g_events.clear();
    EXPECT_EQ(body_of("/outer.shtml"), "a[one]b[two]c!");
    EXPECT_EQ(g_events.size(), 4u);
}

// A client that asks and then does not read: a socket with a small receive buffer.
int idle_client(uint16_t port, const std::string &request)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    return fd;
}

// An include streams as the client reads, like the file itself would: clients that do not
// read hold a few kilobytes each in the server, not the included file.
TEST_F(Ssi, IncludesStreamWithBackPressure)
{
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + (i * 7) % 26);
    file("big.bin", big);
    file("page.shtml", "<<!--#include file=\"big.bin\"-->>");
    std::vector<int> idle;
    for (int i = 0; i < 8; i++)
        idle.push_back(idle_client(port, "GET /page.shtml HTTP/1.1\r\nHost: t\r\n\r\n"));
    size_t most = 0;
    for (int i = 0; i < 300; i++) {
        vn_mgr_poll(&mgr, 1);
        size_t queued = 0;
        for (vn_connection *c = mgr.active_connections; c != nullptr; c = c->next)
            queued += c->send_mbuf.len;
        most = std::max(most, queued);
    }
    EXPECT_LT(most, 8u * 64 * 1024); // at most a few steps per client
    for (int fd : idle)
        close(fd);
    // A client that reads gets the whole document.
    EXPECT_TRUE(body_of("/page.shtml") == "<" + big + ">");
}

// One page's work is bounded: a page that includes itself four times stops opening files at
// the include bound (saying so in the document) and never holds the loop for long, so
// another client is answered meanwhile.
TEST_F(Ssi, WorkOfOnePageIsBounded)
{
    const std::string self =
        file("four.shtml", std::string(100, '+') + "<!--#include file=\"four.shtml\"-->"
                                                   "<!--#include file=\"four.shtml\"-->"
                                                   "<!--#include file=\"four.shtml\"-->"
                                                   "<!--#include file=\"four.shtml\"-->");
    file("small.txt", "small");
    int slow = idle_client(port, "GET /four.shtml HTTP/1.1\r\nHost: t\r\n\r\n");
    for (int i = 0; i < 20; i++) {
        auto start = std::chrono::steady_clock::now();
        vn_mgr_poll(&mgr, 1);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  0.5);
    }
    auto start = std::chrono::steady_clock::now();
    std::string small = fetch("GET /small.txt HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(small.ends_with("\r\n\r\nsmall")) << small;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    close(slow);

    std::string body = body_of("/four.shtml");
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = 0; (at = body.find(what, at)) != std::string::npos; at += what.size())
            n++;
        return n;
    };
    size_t refused = count("SSI #include count is too high (four.shtml)");
    size_t too_deep = count("SSI #include level is too deep (" + self + ")");
    // Each include up to the bound either added a copy of the page or was too deep; every
    // one past it is named in place.
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(static_cast<size_t>(std::count(body.begin(), body.end(), '+')),
              100 * (1 + VN_SSI_MAX_INCLUDES - too_deep));
    EXPECT_LT(body.size(), 100000u);
}

// The bytes one page reads are bounded too: the document ends where the bound cuts it,
// with the reason.
TEST_F(Ssi, BytesOfOnePageAreBounded)
{
    // A sparse file: nothing is written to the disk.
    std::string huge = file("huge.bin", "");
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(VN_SSI_MAX_PAGE_BYTES / 2)), 0);
    file("three.shtml", "<!--#include file=\"huge.bin\"--><!--#include file=\"huge.bin\"-->"
                        "<!--#include file=\"huge.bin\"-->end");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    std::string req = "GET /three.shtml HTTP/1.1\r\nHost: t\r\n\r\n";
    send(fd, req.data(), req.size(), 0);
    size_t total = 0;
    std::string tail;
    bool closed = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<char> buf(1 << 20);
    while (!closed && std::chrono::steady_clock::now() < end) {
        vn_mgr_poll(&mgr, 1);
        for (;;) {
            ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) {
                closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                break;
            }
            total += static_cast<size_t>(n);
            tail.append(buf.data(), static_cast<size_t>(n));
            if (tail.size() > 4096)
                tail.erase(0, tail.size() - 4096);
        }
    }
    close(fd);
    EXPECT_TRUE(closed);
    const std::string why = "SSI page is too large (" + huge + ")";
    EXPECT_TRUE(tail.ends_with(why))
        << tail.substr(tail.size() > 100 ? tail.size() - 100 : 0) << " " << total;
    EXPECT_GT(total, VN_SSI_MAX_PAGE_BYTES);
    EXPECT_LT(total, VN_SSI_MAX_PAGE_BYTES + 4096);
}

// A HEAD request gets the page's headers but no body, and the empty event list shows that its call
// directive is not run. It uses fetch directly because body_of sends GET and discards the head.
TEST_F(Ssi, Head)
{
    file("c.shtml", "a<!--#call one-->b");
    std::string r = fetch("HEAD /c.shtml HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(r.find("\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"),
              std::string::npos);
    EXPECT_TRUE(r.ends_with("\r\n\r\n"));
    EXPECT_TRUE(g_events.empty());
}

} // namespace
