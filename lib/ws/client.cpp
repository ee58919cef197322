// The client side of WebSocket: the upgrade request with a random key, connections from a
// URL, the check of the server's reply, and the frames that wait for it.
#include "ws/client.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/conn.hpp"
#include "http/auth.hpp"
#include "http/client.hpp"
#include "http/client_internal.hpp"
#include "http/handler.hpp"
#include "http/internal.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"
#include "ws/client_internal.hpp"
#include "ws/frame.hpp"
#include "ws/handshake.hpp"

namespace
{

// A space or control byte would end the request line or a header line early.
bool printable(vn_str s, bool space_ok)
{
    for (size_t i = 0; i < s.len; i++) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // would fail the test below 0x20. As it stands they pass, and so does an empty slice.
        auto b = static_cast<unsigned char>(s.p[i]);
        if (b < 0x20 || b == 0x7f || (b == ' ' && !space_ok))
            return false;
    }
    return true;
}

vn_str mk(const char *s)
{
    return s != nullptr ? vn_mk_str(s) : vn_str{nullptr, 0};
}

// Null when the connection has no HTTP record, and also when no reply is awaited:
// vn_send_websocket_handshake3v attaches the state and vn_ws_client_finish removes it.
vn_ws_client_state *state_of(vn_connection *c)
{
    vn_http_proto_data *pd = vn_http_peek_proto_data(c);
    return pd != nullptr ? pd->ws_client : nullptr;
}

} // namespace

// The pointer leads into the state itself, so it must not be kept past vn_ws_client_finish or a
// new handshake, which both free that state.
mbuf *vn_ws_client_held_frames(vn_connection *c)
{
    vn_ws_client_state *st = state_of(c);
    return st != nullptr ? &st->held : nullptr;
}

void vn_ws_client_free(vn_ws_client_state **state)
{
    if (*state == nullptr)
        return;
    // The members go before the block that holds them. Clearing the caller's pointer afterwards
    // makes a second call do nothing.
    mbuf_free(&(*state)->held);
    vn_strfree(&(*state)->protocols);
    free(*state);
    *state = nullptr;
}

bool vn_ws_client_reply_ok(vn_connection *c, http_message *hm)
{
    vn_ws_client_state *st = state_of(c);
    if (st == nullptr || hm->status_code != 101)
        return false;
    char accept[VN_WS_ACCEPT_LEN + 1];
    // The expected value is computed again from the stored key, so a reply made for another key is
    // refused.
    vn_ws_accept_value(st->key, strlen(st->key), accept);
    vn_str *got = vn_get_http_header(hm, "Sec-WebSocket-Accept");
    if (got == nullptr || vn_http_sv(*got) != std::string_view(accept)) {
        VN_LOG(KT_LOG_DEBUG, ("%p wrong or missing accept value", static_cast<void *>(c)));
        return false;
    }
    if (!vn_http_has_token(vn_get_http_header(hm, "Upgrade"), "websocket") ||
        !vn_http_has_token(vn_get_http_header(hm, "Connection"), "upgrade")) {
        VN_LOG(KT_LOG_DEBUG, ("%p reply does not upgrade", static_cast<void *>(c)));
        return false;
    }
    // No extension was offered; a subprotocol must be one of those offered (RFC 6455, 4.1).
    if (vn_get_http_header(hm, "Sec-WebSocket-Extensions") != nullptr)
        return false;
    // The choice is compared byte by byte: with "chat,superchat" offered, "chat" passes and "Chat"
    // does not. When nothing was offered, a reply that names a subprotocol fails, and the test for
    // empty items keeps an empty name from matching.
    if (vn_str *proto = vn_get_http_header(hm, "Sec-WebSocket-Protocol")) {
        std::string_view chosen = vn_http_sv(*proto);
        if (!vn_http_any_list_item(vn_http_sv(st->protocols),
                                   [&](std::string_view t) { return !t.empty() && t == chosen; }))
            return false;
    }
    return true;
}

void vn_ws_client_finish(vn_connection *c, bool upgraded)
{
    vn_http_proto_data *pd = vn_http_peek_proto_data(c);
    if (pd == nullptr || pd->ws_client == nullptr)
        return;
    // Held frames are already in wire form, so they go out as plain bytes, and before the free
    // below releases their buffer. After a failed upgrade they are dropped.
    if (upgraded && pd->ws_client->held.len > 0)
        vn_send_bytes(c, pd->ws_client->held.buf, pd->ws_client->held.len);
    vn_ws_client_free(&pd->ws_client);
}

void vn_send_websocket_handshake3v(vn_connection *c, vn_str path, vn_str host, vn_str protocol,
                                   vn_str extra_headers, vn_str user, vn_str pass)
{
    vn_http_proto_data *pd = vn_http_get_proto_data(c);
    // Absent values pass these checks. Only the protocol may contain spaces, since it can be a
    // list such as "chat, superchat".
    if (pd == nullptr || !printable(path, false) || !printable(host, false) ||
        !printable(protocol, true)) {
        VN_LOG(KT_LOG_ERROR,
               ("%p bad WebSocket request target, host or protocol", static_cast<void *>(c)));
        c->flags |= VN_F_CLOSE_IMMEDIATELY;
        return;
    }
    // A repeated handshake discards the earlier key and held frames, so the reply is checked
    // against the newest key only.
    vn_ws_client_free(&pd->ws_client);
    auto *st = static_cast<vn_ws_client_state *>(calloc(1, sizeof(vn_ws_client_state)));
    if (st == nullptr) {
        c->flags |= VN_F_CLOSE_IMMEDIATELY;
        return;
    }
    // Four 32-bit values make 16 bytes, which Base64 turns into 24 characters; with the NUL they
    // exactly fill key[25].
    uint32_t nonce[4];
    for (uint32_t &n : nonce)
        n = vn_ws_random_mask();
    kt_base64_encode(nonce, sizeof(nonce), st->key);
    mbuf_init(&st->held, 0);
    // The reply check needs the offered list after this call has returned, so the state keeps its
    // own copy.
    if (protocol.len > 0)
        st->protocols = vn_strdup(protocol);

    mbuf auth;
    mbuf_init(&auth, 0);
    if (user.len > 0)
        vn_basic_auth_header(user, pass, &auth);
    std::string target = vn_http_client_target(path);
    // The authorisation text sits directly between two header lines, so it has to bring its own
    // line end. Without a user its length is 0 and nothing is printed there.
    vn_printf(c,
              "GET %s HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n%.*s"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n",
              target.c_str(), static_cast<int>(auth.len), auth.buf != nullptr ? auth.buf : "",
              st->key);
    // RFC 9112 requires a Host line: without a host given, the address connected to.
    if (host.len > 0) {
        vn_printf(c, "Host: %.*s\r\n", static_cast<int>(host.len), host.p);
    } else {
        char addr[32];
        vn_sock_addr_to_str(&c->sa, addr, sizeof(addr),
                            VN_SOCK_STRINGIFY_IP | VN_SOCK_STRINGIFY_PORT);
        vn_printf(c, "Host: %s\r\n", addr);
    }
    if (protocol.len > 0)
        vn_printf(c, "Sec-WebSocket-Protocol: %.*s\r\n", static_cast<int>(protocol.len),
                  protocol.p);
    if (extra_headers.len > 0)
        vn_send_bytes(c, extra_headers.p, extra_headers.len);
    // The empty line ends the request head, so it has to follow the last header.
    vn_send(c, "\r\n", 2);
    c->flags |= VN_F_IS_WEBSOCKET;
    mbuf_free(&auth);
    // Attached only after the request is written: until here vn_ws_client_held_frames gives null,
    // and from now on it gives the buffer where frames wait for the reply.
    pd->ws_client = st;
}

void vn_send_websocket_handshake3(vn_connection *c, const char *path, const char *host,
                                  const char *protocol, const char *extra_headers, const char *user,
                                  const char *pass)
{
    vn_send_websocket_handshake3v(c, mk(path), mk(host), mk(protocol), mk(extra_headers), mk(user),
                                  mk(pass));
}

void vn_send_websocket_handshake2(vn_connection *c, const char *path, const char *host,
                                  const char *protocol, const char *extra_headers)
{
    vn_send_websocket_handshake3(c, path, host, protocol, extra_headers, nullptr, nullptr);
}

void vn_send_websocket_handshake(vn_connection *c, const char *path, const char *extra_headers)
{
    // With no host the peer's address becomes the Host value, and with no protocol offered a reply
    // that names one is refused.
    vn_send_websocket_handshake3v(c, mk(path), vn_str{nullptr, 0}, vn_str{nullptr, 0},
                                  mk(extra_headers), vn_str{nullptr, 0}, vn_str{nullptr, 0});
}

vn_connection *vn_connect_ws_opt(vn_mgr *mgr, vn_event_handler handler, vn_connect_opts opts,
                                 const char *url, const char *protocol, const char *extra_headers)
{
    vn_str path{}, user_info{}, host{};
    vn_connection *c = vn_connect_http_base(mgr, handler, "http", "ws", "https", "wss", opts, url,
                                            &path, &user_info, &host);
    if (c == nullptr)
        return nullptr;
    // The user part of the URL is passed on whole as the user, with no separate password.
    vn_send_websocket_handshake3v(c, path, vn_http_client_host_text(host), mk(protocol),
                                  mk(extra_headers), user_info, vn_str{nullptr, 0});
    // A non-null result does not prove that the request was queued: the handshake may have refused
    // a value and marked the connection for closing.
    return c;
}

vn_connection *vn_connect_ws(vn_mgr *mgr, vn_event_handler handler, const char *url,
                             const char *protocol, const char *extra_headers)
{
    return vn_connect_ws_opt(mgr, handler, vn_connect_opts{}, url, protocol, extra_headers);
}
