// The client side of HTTP and WebSocket: arbitrary response bytes (heads, chunked bodies,
// 101 replies and the frames behind them) reach a client connection that sent a GET, a HEAD
// or an upgrade request, on a manager with the null interface. Every slice an event hands out
// must lie inside the receive buffer, a 101 reported as such must carry the right accept
// value, and the connection must be a WebSocket connection exactly then.
//
// Input layout: byte 0 chooses the request (0: GET, 1: HEAD, 2 and 3: an upgrade request;
// bit 2: the application drops every chunk), byte 1 the size of the pieces the rest is fed in
// (0: all at once); the rest is the server's reply. In an upgrade reply the text "@ACCEPT@"
// stands for the accept value of the key sent, so that the fuzzer can reach the frames.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "fuzz_check.hpp"
#include "fuzz_conn.hpp"
#include "http/handler.hpp"
#include "http/parse.hpp"
#include "util/mbuf.hpp"
#include "ws/client.hpp"
#include "ws/frame.hpp"
#include "ws/handshake.hpp"

namespace
{

std::string s_accept; // the accept value of the key the upgrade request sent

void fuzz_handler(vn_connection *c, int ev, void *ev_data)
{
    const char *base = c->recv_mbuf.buf;
    size_t len = c->recv_mbuf.len;
    switch (ev) {
    case VN_EV_HTTP_CHUNK:
    case VN_EV_HTTP_REPLY:
    case VN_EV_WEBSOCKET_HANDSHAKE_DONE: {
        auto *hm = static_cast<http_message *>(ev_data);
        check_slice(hm->body, base, len);
        if (ev != VN_EV_HTTP_CHUNK)
            check_slice(hm->message, base, len);
        check_slice(hm->protocol, base, len);
        check_slice(hm->status_text, base, len);
        for (int i = 0; i < VN_HTTP_MAX_HEADERS; i++) {
            check_slice(hm->header_names[i], base, len);
            check_slice(hm->header_values[i], base, len);
        }
        if (ev == VN_EV_WEBSOCKET_HANDSHAKE_DONE) {
            bool upgraded = hm->status_code == 101;
            FUZZ_CHECK(upgraded == ((c->flags & VN_F_IS_WEBSOCKET) != 0));
            if (upgraded) {
                vn_str *a = vn_get_http_header(hm, "Sec-WebSocket-Accept");
                FUZZ_CHECK(a != nullptr && std::string(a->p, a->len) == s_accept);
            }
            vn_send_websocket_frame(c, VN_WEBSOCKET_OP_TEXT, "x", 1);
        }
        if (ev == VN_EV_HTTP_CHUNK && (c->flags & VN_F_USER_1))
            c->flags |= VN_F_DELETE_CHUNK;
        break;
    }
    case VN_EV_WEBSOCKET_FRAME:
    case VN_EV_WEBSOCKET_CONTROL_FRAME: {
        auto *m = static_cast<websocket_message *>(ev_data);
        auto *start = reinterpret_cast<const unsigned char *>(base);
        FUZZ_CHECK(m->size == 0 || (m->data >= start && m->data + m->size <= start + len));
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    unsigned mode = data[0];
    size_t piece = data[1];
    std::string reply(reinterpret_cast<const char *>(data + 2), size - 2);

    vn_mgr mgr{};
    vn_mgr_init_opts mo{};
    mo.main_iface = &vn_null_iface_vtable;
    vn_mgr_init_opt(&mgr, nullptr, mo);
    vn_connection *c = vn_create_connection_base(&mgr, fuzz_handler, vn_add_sock_opts{});
    if (c == nullptr) {
        vn_mgr_free(&mgr);
        return 0;
    }
    vn_add_conn(&mgr, c);
    vn_set_protocol_http_websocket(c);
    if (mode & 4)
        c->flags |= VN_F_USER_1;
    switch (mode & 3) {
    case 0:
        vn_printf(c, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        break;
    case 1:
        vn_printf(c, "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
        break;
    default: {
        vn_send_websocket_handshake2(c, "/ws", "h", (mode & 1) ? "chat" : nullptr, nullptr);
        std::string sent(c->send_mbuf.buf, c->send_mbuf.len);
        size_t k = sent.find("Sec-WebSocket-Key: ");
        FUZZ_CHECK(k != std::string::npos);
        char accept[VN_WS_ACCEPT_LEN + 1];
        vn_ws_accept_value(sent.data() + k + 19, 24, accept);
        s_accept = accept;
        for (size_t at; (at = reply.find("@ACCEPT@")) != std::string::npos;)
            reply.replace(at, 8, s_accept);
        // A frame queued now waits for the reply.
        size_t before = c->send_mbuf.len;
        vn_send_websocket_frame(c, VN_WEBSOCKET_OP_TEXT, "early", 5);
        FUZZ_CHECK(c->send_mbuf.len == before);
        break;
    }
    }
    // Connected: the request leaves.
    int ok = 0;
    vn_call(c, nullptr, c->user_data, VN_EV_CONNECT, &ok);
    mbuf_remove(&c->send_mbuf, c->send_mbuf.len);

    // What the application sends in answer is dropped, as if it had left.
    fuzz_feed(c, reply.data(), reply.size(), piece,
              [](vn_connection *conn) { mbuf_remove(&conn->send_mbuf, conn->send_mbuf.len); });
    vn_mgr_free(&mgr); // the close path delivers what is left
    return 0;
}
