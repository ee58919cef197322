// The server side of the WebSocket opening handshake.
#include "ws/handshake.hpp"

#include <string_view>

#include "core/conn.hpp"
#include "http/parse.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/sha1.hpp"
#include "util/str.hpp"

namespace
{

// The protocol GUID appended to the key before hashing (RFC 6455 section 1.3).
constexpr std::string_view WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
static_assert(WS_GUID.size() == 36);
// Base64 of 20 bytes: 7 groups of 4 characters.
static_assert(VN_WS_ACCEPT_LEN == 4 * ((20 + 2) / 3));

} // namespace

void vn_ws_accept_value(const char *key, size_t key_len, char out[VN_WS_ACCEPT_LEN + 1])
{
    const unsigned char *pieces[2] = {reinterpret_cast<const unsigned char *>(key),
                                      reinterpret_cast<const unsigned char *>(WS_GUID.data())};
    size_t lens[2] = {key ? key_len : 0, WS_GUID.size()};
    unsigned char digest[20];
    vn_hash_sha1_v(2, pieces, lens, digest);
    kt_base64_encode(digest, sizeof(digest), out);
}

void vn_ws_handshake(vn_connection *c, const vn_str *key, const http_message *hm)
{
    char accept[VN_WS_ACCEPT_LEN + 1];
    vn_ws_accept_value(key->p, key->len, accept);
    vn_printf(c, "%s",
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n");
    // No subprotocol is chosen: an offered value is echoed as it is.
    const vn_str *proto =
        vn_get_http_header(const_cast<http_message *>(hm), "Sec-WebSocket-Protocol");
    if (proto != nullptr)
        vn_printf(c, "Sec-WebSocket-Protocol: %.*s\r\n", static_cast<int>(proto->len), proto->p);
    vn_printf(c, "Sec-WebSocket-Accept: %s%s", accept, "\r\n\r\n");
    VN_LOG(KT_LOG_VERBOSE_DEBUG,
           ("%p %.*s %s", (void *)c, static_cast<int>(key->len), key->p, accept));
}
