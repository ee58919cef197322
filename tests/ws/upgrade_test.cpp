// The server side of an upgrade as the HTTP handler drives it: the events around the 101
// reply, refusals and replies of the application's own, endpoint handlers, and frames that
// arrive in the same read as the request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/conn.hpp"
#include "http/handler.hpp"
#include "http/parse.hpp"
#include "support/feed_recv.hpp"
#include "support/null_iface.hpp"
#include "support/slice_text.hpp"
#include "util/str.hpp"
#include "ws_test_util.hpp"

using namespace wstest;

namespace
{

// Drives upgrades through the HTTP handler by placing bytes in a connection's receive buffer and
// raising the receive event. The application and endpoint handlers log what they see into one
// shared global, which also tells them whether to stay passive, refuse or answer for themselves.
// Each table case runs twice, with its input in one piece and then one byte at a time, and must
// give the same events, output and final connection state. The global has to be reset before each
// run, since the handlers append to it.
enum Mode { NOTHING, REFUSE, OWN_REPLY };

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kReply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
const std::string kOwn = "HTTP/1.1 101 Switching Protocols\r\nX-Own: 1\r\n\r\n";

struct Seen {
    Mode mode = NOTHING;
    std::vector<std::string> events;
};
// Shared between the checks and the handlers, which are plain functions and have no other way here
// to learn the mode or hand back what they saw.
Seen g;

using peers::text_of;

// Records the upgrade events with what their request says, and frames.
void record(const char *who, vn_connection *c, int ev, void *ev_data)
{
    auto *hm = static_cast<http_message *>(ev_data);
    std::string w = who;
    if (ev == VN_EV_WEBSOCKET_HANDSHAKE_REQUEST || ev == VN_EV_WEBSOCKET_HANDSHAKE_DONE) {
        const vn_str *key = vn_get_http_header(hm, "Sec-WebSocket-Key");
        g.events.push_back(w + (ev == VN_EV_WEBSOCKET_HANDSHAKE_REQUEST ? " request " : " done ") +
                           text_of(hm->method) + " " + text_of(hm->uri) + " " +
                           (key ? text_of(*key) : "no key") +
                           ((c->flags & VN_F_IS_WEBSOCKET) ? " ws" : " not ws"));
        if (ev == VN_EV_WEBSOCKET_HANDSHAKE_REQUEST && g.mode == REFUSE) {
            vn_send(c, kForbidden.data(), static_cast<int>(kForbidden.size()));
            c->flags |= VN_F_SEND_AND_CLOSE;
        } else if (ev == VN_EV_WEBSOCKET_HANDSHAKE_REQUEST && g.mode == OWN_REPLY) {
            vn_send(c, kOwn.data(), static_cast<int>(kOwn.size()));
        }
    } else if (ev == VN_EV_WEBSOCKET_FRAME) {
        auto *wm = static_cast<websocket_message *>(ev_data);
        g.events.push_back(w + " frame " +
                           std::string(reinterpret_cast<const char *>(wm->data), wm->size));
    } else if (ev == VN_EV_HTTP_REQUEST) {
        g.events.push_back(w + " http " + text_of(hm->uri));
    }
}

void app(vn_connection *c, int ev, void *ev_data)
{
    record("app", c, ev, ev_data);
}

void endpoint(vn_connection *c, int ev, void *ev_data)
{
    record("endpoint", c, ev, ev_data);
}

// One scenario: the mode for the handlers, the raw input, and the events, output and connection
// state expected after all of it has been fed.
struct Case {
    const char *name;
    Mode mode;
    std::string in;
    std::vector<std::string> events;
    std::string sent;
    bool websocket; // frame handler in place afterwards
    bool closing;
};

// The request line is given without its line end, while extra must consist of whole header lines,
// each ending in CRLF, because the key header follows it directly.
std::string request(const std::string &line, const std::string &extra = "")
{
    return line + "\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + extra +
           "Sec-WebSocket-Key: " + kKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::vector<Case> cases()
{
    const std::string hi = frame(0x81, "hi");
    const std::string get = request("GET /chat HTTP/1.1");
    const std::string req = " GET /chat " + kKey + " ws";
    // The key alone does not start an upgrade here: without the Upgrade header the request stays
    // plain HTTP, and a body of "hi" is not taken for a frame. A refused connection still ends
    // with the frame handler in place, but the "hi" behind the request is never delivered. The
    // endpoint is registered as /ws and also matches /ws/room, and from the request event on it
    // receives everything in place of the application.
    return {
        {"upgrade", NOTHING, get, {"app request" + req, "app done" + req}, kReply, true, false},
        {"frames with the request",
         NOTHING,
         get + hi + frame(0x81, "there"),
         {"app request" + req, "app done" + req, "app frame hi", "app frame there"},
         kReply,
         true,
         false},
        {"a key alone is plain http",
         NOTHING,
         "GET /chat HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: " + kKey + "\r\n\r\n",
         {"app http /chat"},
         "",
         false,
         false},
        {"a post with a key is plain http, its body too",
         NOTHING,
         "POST /x HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: " + kKey +
             "\r\nContent-Length: 2\r\n\r\nhi",
         {"app http /x"},
         "",
         false,
         false},
        {"refused", REFUSE, get + hi, {"app request" + req}, kForbidden, true, true},
        {"own reply",
         OWN_REPLY,
         get + hi,
         {"app request" + req, "app done" + req, "app frame hi"},
         kOwn,
         true,
         false},
        {"endpoint takes over",
         NOTHING,
         request("GET /ws/room HTTP/1.1") + hi,
         {"endpoint request GET /ws/room " + kKey + " ws",
          "endpoint done GET /ws/room " + kKey + " ws", "endpoint frame hi"},
         kReply,
         true,
         false},
        {"no key is plain http",
         NOTHING,
         "GET /chat HTTP/1.1\r\nHost: h\r\n\r\n",
         {"app http /chat"},
         "",
         false,
         false},
    };
}

// A manager with the null interface, a listener with one endpoint and a connection it
// accepted, speaking HTTP.
struct Server {
    Server()
    {
        peers::null_mgr_init(&mgr);
        listener = peers::add_hand_driven_conn(&mgr, app);
        vn_register_http_endpoint(listener, "/ws", endpoint);
        c = peers::add_hand_driven_conn(&mgr, app);
        c->listener = listener;
        vn_set_protocol_http_websocket(c);
    }
    ~Server()
    {
        vn_mgr_free(&mgr);
    }
    void feed(const std::string &bytes)
    {
        peers::feed_recv(c, bytes);
    }
    vn_mgr mgr{};
    vn_connection *listener = nullptr;
    vn_connection *c = nullptr;
};

void check(const Case &k, const std::vector<std::string> &pieces, const std::string &how)
{
    SCOPED_TRACE(how);
    // Clears the log of the previous run and sets the mode before the first byte, because the
    // handlers may consult it as soon as the request head is complete.
    g = Seen{};
    g.mode = k.mode;
    Server s;
    for (const auto &p : pieces)
        s.feed(p);
    EXPECT_EQ(g.events, k.events);
    EXPECT_EQ(std::string(s.c->send_mbuf.buf, s.c->send_mbuf.len), k.sent);
    EXPECT_EQ(s.c->proto_handler == vn_ws_handler, k.websocket);
    // Either close flag counts, as the cases only say whether the connection is on its way out.
    EXPECT_EQ((s.c->flags & (VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY)) != 0, k.closing);
    // A refused connection is left out, since it may still hold the frame it did not process.
    if (k.websocket && !k.closing) {
        EXPECT_EQ(s.c->recv_mbuf.len, 0u) << "the head and the frames are consumed";
    }
}

TEST(WsUpgrade, AllAtOnce)
{
    for (const auto &k : cases()) {
        SCOPED_TRACE(k.name);
        check(k, {k.in}, "all at once");
    }
}

// Puts a read boundary at every position, inside header lines as well as inside frame headers.
// Nothing may be reported before the head or a frame is complete, and nothing may be reported
// twice.
TEST(WsUpgrade, ByteByByte)
{
    for (const auto &k : cases()) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> bytes;
        // The arguments are a count and a character, giving a string of length one.
        for (char ch : k.in)
            bytes.emplace_back(1, ch);
        check(k, bytes, "byte by byte");
    }
}

TEST(WsUpgrade, EndpointHandlerStaysForGood)
{
    g = Seen{};
    Server s;
    s.feed(request("GET /ws HTTP/1.1"));
    // The connection was created with app as its handler, so this shows that the endpoint replaced
    // it on the connection itself and not just for the handshake events.
    EXPECT_EQ(s.c->handler, endpoint);
    EXPECT_TRUE(s.c->flags & VN_F_IS_WEBSOCKET);
}

} // namespace
