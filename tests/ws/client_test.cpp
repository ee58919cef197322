// The WebSocket client against real servers (the chat server, an npm ws echo server) and a
// hostile server on a raw socket: the request it writes, the checks of the reply, frames that
// wait for the reply, and servers that break the protocol after it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/conn.hpp"
#include "core/mgr.hpp"
#include "http/handler.hpp"
#include "http/parse.hpp"
#include "support/child_process.hpp"
#include "support/nginx_peer.hpp"
#include "ws/client.hpp"
#include "ws/frame.hpp"
#include "ws/handshake.hpp"
#include "ws_test_util.hpp"

namespace
{

// Drives the WebSocket client through one event manager against a chat process, a Node echo
// process and a scripted server on a raw socket. Each connection that is followed carries a Seen
// in user_data; on_event writes the reply status, the frames and the close into it, and the tests
// poll the manager until that record shows what they wait for. Client ties a connection to its
// record, while RawServer plays the peer on a thread of its own and keeps the bytes it received.
struct Seen {
    int done_status = 0; // status of VN_EV_WEBSOCKET_HANDSHAKE_DONE, 0 before it
    bool ws_at_done = false;
    std::vector<std::string> frames;
    bool closed = false;
    // Sent from the handler when the reply arrives (the chat test names itself then).
    std::vector<std::string> send_at_done;
};

void on_event(vn_connection *c, int ev, void *ev_data)
{
    auto *s = static_cast<Seen *>(c->user_data);
    // A Client that goes away first clears user_data, so later events of its connection, the close
    // among them, find no record and are dropped.
    if (s == nullptr)
        return;
    if (ev == VN_EV_WEBSOCKET_HANDSHAKE_DONE) {
        s->done_status = static_cast<http_message *>(ev_data)->status_code;
        // Read while the event runs: the flag must already be set when success is reported, and
        // must be unset when the reply was refused.
        s->ws_at_done = (c->flags & VN_F_IS_WEBSOCKET) != 0;
        for (const std::string &m : s->send_at_done)
            vn_send_websocket_frame(c, VN_WEBSOCKET_OP_TEXT, m.data(), m.size());
    } else if (ev == VN_EV_WEBSOCKET_FRAME) {
        auto *wm = static_cast<websocket_message *>(ev_data);
        // Copied by size and not as a C string, since an empty frame still counts as one and a
        // payload may hold zero bytes.
        s->frames.emplace_back(reinterpret_cast<const char *>(wm->data), wm->size);
    } else if (ev == VN_EV_CLOSE) {
        s->closed = true;
    }
}

// Holds the record but does not own the connection, which belongs to the manager. The connection
// keeps the address of seen, so the object must stay where it is, and copying is deleted.
class Client
{
  public:
    Client(vn_mgr *mgr, const std::string &url, const char *protocol = nullptr)
    {
        vn_connect_opts o{};
        // Set before the connect call, so that even the first event finds the record.
        o.user_data = &seen;
        c = vn_connect_ws_opt(mgr, on_event, o, url.c_str(), protocol, nullptr);
    }
    ~Client()
    {
        // There is nothing to undo when the connect call gave null, and after the close event the
        // pointer must not be used any more.
        if (c != nullptr && !seen.closed) {
            // The connection may outlive this object, so its link to the record is cut before the
            // flag asks the manager to close it.
            c->user_data = nullptr;
            c->flags |= VN_F_CLOSE_IMMEDIATELY;
        }
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    // May be called before the upgrade is done; such a frame waits in the client until the
    // server's reply has been accepted.
    void send(const std::string &text)
    {
        vn_send_websocket_frame(c, VN_WEBSOCKET_OP_TEXT, text.data(), text.size());
    }
    vn_connection *c = nullptr;
    Seen seen;
};

// Gives each test a fresh manager. Clients are locals of the test body, so they are destroyed
// before TearDown frees the manager, and ~Client can still set flags on its connection.
class WsClientTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        vn_mgr_init(&mgr, nullptr);
    }
    void TearDown() override
    {
        vn_mgr_free(&mgr);
    }
    // Polls the manager on the calling thread until done holds, and gives false when secs run out
    // first. Callers that ignore the result leave the verdict to the checks that follow.
    bool wait(const std::function<bool()> &done, double secs = 10)
    {
        return peers::poll_until(&mgr, done, secs);
    }
    vn_mgr mgr{};
};

// An unset variable and an empty one both give "", which the tests take as the sign to skip.
std::string env_dir(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr ? v : "";
}

TEST_F(WsClientTest, ChatServerRelaysBetweenTwoClients)
{
    std::string build = env_dir("VN_BUILD_DIR");
    if (build.empty())
        GTEST_SKIP() << "VN_BUILD_DIR is not set";
    // The process id in the name keeps two runs at the same time out of each other's directory.
    std::string dir =
        std::filesystem::temp_directory_path() / ("vn_chat_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/web");
    // Port 0 lets the system choose a free port, so the number has to be read back from the first
    // line the process prints.
    peers::ChildProcess chat({build + "/app/chat"}, dir, {"VN_CHAT_PORT=127.0.0.1:0"});
    int port = chat.port_from_first_line();
    ASSERT_GT(port, 0);
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
    Client owl(&mgr, url), fox(&mgr, url);
    // Queued before any reply: the name goes out once the upgrade is done.
    owl.send("$owl");
    fox.send("$fox");
    // Any nonzero status ends this wait, a refusal too, which is why 101 is checked separately.
    ASSERT_TRUE(wait([&] { return owl.seen.done_status && fox.seen.done_status; }));
    EXPECT_EQ(owl.seen.done_status, 101);
    EXPECT_TRUE(owl.seen.ws_at_done);
    // A private message to oneself proves that the name is set before the public one goes.
    std::string to_owl = ">owl" + std::string(32, '\0') + "named";
    owl.send(to_owl);
    ASSERT_TRUE(wait([&] { return !owl.seen.frames.empty(); }));
    EXPECT_EQ(owl.seen.frames[0], "named");
    // The private message is a '>', the name, 32 zero bytes and the text; what arrives is the text
    // alone.
    std::string to_fox = ">fox" + std::string(32, '\0') + "named";
    fox.send(to_fox);
    ASSERT_TRUE(wait([&] { return !fox.seen.frames.empty(); }));
    // By now both private messages have come back, so both names are known to be set.
    owl.send("hello all");
    // Two frames in all for fox: its own private message and then the public one.
    ASSERT_TRUE(wait([&] { return fox.seen.frames.size() == 2; }));
    EXPECT_EQ(fox.seen.frames[1], "hello all");
    std::filesystem::remove_all(dir);
}

TEST_F(WsClientTest, EchoFromNodeWsServer)
{
    std::string src = env_dir("VN_SOURCE_DIR");
    if (src.empty())
        GTEST_SKIP() << "VN_SOURCE_DIR is not set";
    peers::ChildProcess node({"node", src + "/tests/ws/ws_echo_peer.js"}, src + "/tests");
    int port = node.port_from_first_line();
    ASSERT_GT(port, 0) << "the ws echo peer did not start (npm ci in tests/)";
    Client c(&mgr, "ws://127.0.0.1:" + std::to_string(port) + "/echo?x=1");
    // Over 65535 bytes, so the frame needs the 64-bit length form.
    std::string big = wstest::pattern(200000);
    c.send("early"); // before the reply: must wait for it
    ASSERT_TRUE(wait([&] { return c.seen.done_status != 0; }));
    EXPECT_EQ(c.seen.done_status, 101);
    c.send(big);
    // An empty message must come back as a frame of its own and not vanish.
    c.send("");
    // A close also ends the wait, so a broken connection fails in the next check instead of after
    // ten seconds.
    ASSERT_TRUE(wait([&] { return c.seen.frames.size() == 3 || c.seen.closed; }));
    ASSERT_EQ(c.seen.frames.size(), 3u);
    EXPECT_EQ(c.seen.frames[0], "early");
    // Compared as a bool, so that a mismatch does not print 200000 bytes.
    EXPECT_TRUE(c.seen.frames[1] == big);
    EXPECT_EQ(c.seen.frames[2], "");
}

// A server on a raw socket that answers the first upgrade request with reply(key) and then
// records what the client sends, until the client closes or a second passes.
class RawServer
{
  public:
    explicit RawServer(std::function<std::string(const std::string &key)> reply, bool close_after)
    {
        // Listening begins before the thread starts, so port is set and a client can connect as
        // soon as the constructor returns.
        ls_ = peers::listen_loopback(&port);
        // The callback and the flag are copied into the thread, because the constructor's
        // arguments are gone before serve is done with them.
        thread_ = std::thread([this, reply, close_after] { serve(reply, close_after); });
    }
    ~RawServer()
    {
        // Joined before the listening socket is closed, since serve may still be waiting on it.
        thread_.join();
        close(ls_);
    }
    // The thread works through this object's address, so the object cannot be copied.
    RawServer(const RawServer &) = delete;
    RawServer &operator=(const RawServer &) = delete;

    int port = 0;
    std::string request;      // the head
    std::string before_reply; // bytes after the head that came before the reply was sent
    std::string after_reply;

  private:
    // Serves one connection and then ends. Its waits are bounded so that the join in the
    // destructor returns: 1 second for the accept, then at most 25, 1 and 5 receives of 0.2
    // seconds each, 7.2 seconds together.
    void serve(const std::function<std::string(const std::string &)> &reply, bool close_after)
    {
        timeval tv{1, 0};
        // The receive timeout of a listening socket applies to accept too, so a client that never
        // connects cannot hang the test.
        setsockopt(ls_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        int s = accept(ls_, nullptr, nullptr);
        if (s < 0)
            return;
        timeval quick{0, 200000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof(quick));
        std::string in;
        char buf[65536];
        // 25 receives of 0.2 seconds give the head up to 5 seconds. It may come in pieces, so the
        // search covers everything gathered so far.
        for (int i = 0; i < 25 && in.find("\r\n\r\n") == std::string::npos; i++) {
            ssize_t n = recv(s, buf, sizeof(buf), 0);
            if (n > 0)
                in.append(buf, static_cast<size_t>(n));
        }
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            request = in.substr(0, end + 4);
            // Anything the client sends before it has its reply is a fault.
            ssize_t n = recv(s, buf, sizeof(buf), 0);
            // An early frame may come in the same read as the head or up to 0.2 seconds after it;
            // both places are joined here.
            before_reply = in.substr(end + 4) + (n > 0 ? std::string(buf, n) : "");
            size_t k = request.find("Sec-WebSocket-Key: ");
            // The header name with its colon and space is 19 characters long, and a key is 24: 16
            // bytes in base64.
            std::string key = k == std::string::npos ? "" : request.substr(k + 19, 24);
            std::string r = reply(key);
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
            // would end the test process.
            send(s, r.data(), r.size(), MSG_NOSIGNAL);
            // With close_after set, control falls straight through to the close, as the row with a
            // cut frame needs.
            if (!close_after) {
                for (int i = 0; i < 5; i++) {
                    ssize_t m = recv(s, buf, sizeof(buf), 0);
                    // Zero means the client has closed. A timeout gives -1 instead, and the loop
                    // goes on listening for the rest of its second.
                    if (m == 0)
                        break;
                    if (m > 0)
                        after_reply.append(buf, static_cast<size_t>(m));
                }
            }
        }
        close(s);
    }

    int ls_ = -1;
    std::thread thread_;
};

std::string accept_of(const std::string &key)
{
    // The value is read back as a C string, hence the one byte more for its terminator.
    char out[VN_WS_ACCEPT_LEN + 1];
    vn_ws_accept_value(key.data(), key.size(), out);
    return out;
}

// Builds a complete, correct upgrade reply. Text in extra must be whole header lines with their
// line ends, as the blank line that ends the head follows directly.
std::string switching(const std::string &key, const std::string &extra = "")
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept_of(key) + "\r\n" + extra + "\r\n";
}

TEST_F(WsClientTest, HostileServerReplies)
{
    using wstest::server_frame;
    struct Case {
        const char *name;
        // Makes the full reply from the client's key, so a row can leave headers out or put frames
        // behind the head.
        std::function<std::string(const std::string &)> reply;
        bool close_after; // the server closes right after its reply
        int status;       // what HANDSHAKE_DONE reports
        // Payloads the application must have received by the end. "early" is in each row that
        // upgrades, since the server callback below adds its echo.
        std::vector<std::string> frames;
    };
    const std::vector<Case> cases = {
        {"good reply with a frame in the same write",
         [](const std::string &k) { return switching(k) + server_frame(0x81, "hi"); },
         false,
         101,
         {"early", "hi"}},
        {"wrong accept value",
         [](const std::string &) {
             // A well-formed value that does not belong to this client's key. The client must
             // report 502 instead of the server's 101 and must not deliver the frame behind the
             // head.
             return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                                "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n") +
                    server_frame(0x81, "hi");
         },
         false,
         502,
         {}},
        {"missing accept value",
         [](const std::string &) {
             return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\n\r\n");
         },
         false,
         502,
         {}},
        {"no Upgrade header",
         [](const std::string &k) {
             // The accept value is right here, so the absent Upgrade header alone has to fail the
             // handshake.
             return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    accept_of(k) + "\r\n\r\n";
         },
         false,
         502,
         {}},
        {"an extension nobody offered",
         [](const std::string &k) { return switching(k, "Sec-WebSocket-Extensions: x\r\n"); },
         false,
         502,
         {}},
        {"a subprotocol nobody offered",
         [](const std::string &k) { return switching(k, "Sec-WebSocket-Protocol: chat\r\n"); },
         false,
         502,
         {}},
        {"refused",
         [](const std::string &) { return "HTTP/1.1 403 Forbidden\r\n\r\n"; },
         false,
         403,
         {}},
        {"masked server frame",
         [](const std::string &k) { return switching(k) + wstest::frame(0x81, "masked"); },
         false,
         101,
         {"early"}},
        {"reserved bits",
         [](const std::string &k) { return switching(k) + server_frame(0xc1, "rsv"); },
         false,
         101,
         {"early"}},
        {"close in the middle of a frame",
         [](const std::string &k) {
             // The first 4 of 7 bytes: two of header and two of the five payload bytes, so the
             // frame is still incomplete when the connection closes.
             return switching(k) + server_frame(0x81, "whole").substr(0, 4);
         },
         true,
         101,
         {"early"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RawServer srv(
            [&](const std::string &key) {
                // The server echoes the frame the client queued early, when it upgrades.
                std::string r = k.reply(key);
                // Adding 4 steps over the blank line, so the echo lands right behind the head and
                // ahead of any frame the row itself added.
                if (k.status == 101)
                    r.insert(r.find("\r\n\r\n") + 4, server_frame(0x81, "early"));
                return r;
            },
            k.close_after);
        Client c(&mgr, "ws://127.0.0.1:" + std::to_string(srv.port));
        c.send("early");
        // A refused upgrade must end in a close within 5 seconds; rows with 101 are judged by the
        // checks further down.
        ASSERT_TRUE(wait([&] { return c.seen.closed; }, 5) || k.status == 101);
        wait([&] { return c.seen.closed; }, 1.5);
        EXPECT_EQ(c.seen.done_status, k.status);
        EXPECT_EQ(c.seen.ws_at_done, k.status == 101);
        EXPECT_EQ(c.seen.frames, k.frames);
        // The frame was queued before any reply, so nothing may reach the server ahead of it.
        EXPECT_EQ(srv.before_reply, "");
        if (k.frames.size() == 2) {
            // The early frame, masked, once the reply has come. (A client that fails the
            // connection right after may reset it before the server reads the frame.)
            std::string unmasked = wstest::unmask_all(srv.after_reply, true);
            // Seven bytes are the 2-byte header and the five letters of "early".
            EXPECT_EQ(unmasked.substr(0, 7), server_frame(0x81, "early"));
        } else if (k.status != 101) {
            // After a refusal the client closes by itself, and the queued frame is dropped, not
            // sent.
            EXPECT_TRUE(c.seen.closed);
            EXPECT_EQ(srv.after_reply, "");
        }
        // Servers that break the protocol after the upgrade lose the connection.
        if (k.frames.size() == 1) {
            EXPECT_TRUE(c.seen.closed);
        }
    }
}

TEST_F(WsClientTest, RequestHeadAndFreshKeys)
{
    std::vector<std::string> keys;
    // Two rounds with the same URL, so that the keys of two connections can be compared.
    for (int i = 0; i < 2; i++) {
        RawServer srv([](const std::string &) { return "HTTP/1.1 403 Forbidden\r\n\r\n"; }, false);
        std::string port = std::to_string(srv.port);
        // The user and password of the URL must turn into the Authorization header and stay out of
        // Host.
        Client c(&mgr, "ws://u:p@127.0.0.1:" + port + "/chat?room=1", "p1, p2");
        wait([&] { return c.seen.closed; }, 5);
        const std::string &r = srv.request;
        EXPECT_EQ(r.substr(0, r.find("\r\n")), "GET /chat?room=1 HTTP/1.1");
        // Each line is searched together with the line ends around it, so a match is a whole
        // header line and not part of one.
        for (const std::string &line :
             {"\r\nHost: 127.0.0.1:" + port + "\r\n", std::string("\r\nUpgrade: websocket\r\n"),
              std::string("\r\nConnection: Upgrade\r\n"),
              std::string("\r\nSec-WebSocket-Version: 13\r\n"),
              std::string("\r\nSec-WebSocket-Protocol: p1, p2\r\n"),
              std::string("\r\nAuthorization: Basic dTpw\r\n")})
            EXPECT_NE(r.find(line), std::string::npos) << line << " in " << r;
        size_t k = r.find("Sec-WebSocket-Key: ");
        ASSERT_NE(k, std::string::npos);
        keys.push_back(r.substr(k + 19, r.find("\r\n", k) - k - 19));
    }
    // 16 bytes fill 22 base64 characters and two of padding.
    EXPECT_EQ(keys[0].size(), 24u);
    EXPECT_EQ(keys[0].substr(22), "==");
    EXPECT_NE(keys[0], keys[1]);
}

// The request on a connection the application opened itself: without a host, the address
// connected to is the Host; a path that would break the request line is never sent.
TEST_F(WsClientTest, HandshakeOnOwnConnection)
{
    struct Case {
        const char *path;
        std::string request_line; // "" : nothing is sent, the connection closes
    };
    const std::vector<Case> cases = {
        {"/own?x=1", "GET /own?x=1 HTTP/1.1"},
        {"", "GET / HTTP/1.1"},
        {"/a b", ""},
        {"/a\r\nX-Injected: 1", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path);
        RawServer srv([](const std::string &) { return "HTTP/1.1 403 Forbidden\r\n\r\n"; }, false);
        Seen seen;
        vn_connect_opts o{};
        o.user_data = &seen;
        std::string addr = "127.0.0.1:" + std::to_string(srv.port);
        vn_connection *c = vn_connect_opt(&mgr, addr.c_str(), on_event, o);
        ASSERT_NE(c, nullptr);
        // Attached before the handshake is sent, so that the reply is parsed as HTTP and reaches
        // on_event as a handshake event.
        vn_set_protocol_http_websocket(c);
        vn_send_websocket_handshake(c, k.path, nullptr);
        wait([&] { return seen.closed; }, 5);
        if (k.request_line.empty()) {
            // The server's accept gets a connection of its own, so that it stops waiting.
            EXPECT_TRUE(seen.closed);
            // Still 0: the refusal of the path shows only as a close, with no handshake event
            // before it.
            EXPECT_EQ(seen.done_status, 0);
            Client wake(&mgr, "ws://" + addr + "/");
            wait([&] { return wake.seen.closed; }, 5);
            continue;
        }
        const std::string &r = srv.request;
        EXPECT_EQ(r.substr(0, r.find("\r\n")), k.request_line);
        EXPECT_NE(r.find("\r\nHost: " + addr + "\r\n"), std::string::npos) << r;
        EXPECT_EQ(seen.done_status, 403);
    }
}

TEST_F(WsClientTest, UrlsThatAreRefused)
{
    struct Case {
        const char *url;
        const char *error;
    };
    const std::vector<Case> cases = {
        {"wss://127.0.0.1/", "ssl is disabled"},
        {"https://127.0.0.1/", "ssl is disabled"},
        {"ftp://127.0.0.1/", nullptr},
        {"ws:///chat", "cannot parse url"},
        {"ws://127.0.0.1:8a/", "cannot parse url"},
        {"ws://127.0.0.1/a\r\nX: 1", "cannot parse url"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.url);
        // Starts as null, which is also what the ftp row expects to find afterwards; EXPECT_STREQ
        // takes two null pointers as equal.
        const char *err = nullptr;
        vn_connect_opts o{};
        o.error_string = &err;
        EXPECT_EQ(vn_connect_ws_opt(&mgr, on_event, o, k.url, nullptr, nullptr), nullptr);
        EXPECT_STREQ(err, k.error);
    }
}

} // namespace
