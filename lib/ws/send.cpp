// WebSocket frame senders: headers in the shortest length form, masking with fresh keys on
// client connections, slices, formatted payloads and close frames.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/conn.hpp"
#include "core/mgr.hpp"
#include "util/formatted_text.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"
#include "util/printf.hpp"
#include "util/random.hpp"
#include "util/str.hpp"
#include "ws/client_internal.hpp"
#include "ws/frame.hpp"
#include "ws/internal.hpp"

namespace
{

// Queues one frame whose payload is made of `n` pieces with `total` bytes in all. The send
// buffer grows once for the whole frame. When memory runs out, vn_send closes the connection
// before any of the frame can go out.
void send_frame_now(vn_connection *c, int op, const vn_str *pieces, int n, size_t total)
{
    if (total <= SIZE_MAX - WS_MAX_HEADER)
        mbuf_reserve(&c->send_mbuf, WS_MAX_HEADER + total);
    vn_ws_mask_ctx ctx{};
    vn_send_ws_header(c, op, total, &ctx);
    for (int i = 0; i < n; i++)
        if (pieces[i].len > 0)
            vn_send_bytes(c, pieces[i].p, pieces[i].len);
    vn_ws_mask_frame(&c->send_mbuf, &ctx);
    if (op == VN_WEBSOCKET_OP_CLOSE)
        c->flags |= VN_F_SEND_AND_CLOSE;
}

void send_frame(vn_connection *c, int op, const vn_str *pieces, int n, size_t total)
{
    // A client that awaits the server's reply to its upgrade request sends nothing more
    // (RFC 6455, section 4.1): the frame waits in its own buffer.
    if (mbuf *held = vn_ws_client_held_frames(c)) {
        std::swap(*held, c->send_mbuf);
        send_frame_now(c, op, pieces, n, total);
        std::swap(*held, c->send_mbuf);
        return;
    }
    send_frame_now(c, op, pieces, n, total);
}

} // namespace

void vn_ws_xor_key(unsigned char *p, size_t n, const unsigned char key[4])
{
    // Eight bytes at a time with the key twice over; 8 is a multiple of the key's period.
    unsigned char k8[8];
    memcpy(k8, key, 4);
    memcpy(k8 + 4, key, 4);
    uint64_t k;
    memcpy(&k, k8, 8);
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        w ^= k;
        memcpy(p + i, &w, 8);
    }
    for (; i < n; i++)
        p[i] ^= k8[i & 3];
}

size_t vn_ws_server_frame_header(unsigned char *out, int op, size_t len)
{
    out[0] = static_cast<unsigned char>(((op & VN_WEBSOCKET_DONT_FIN) ? 0 : WS_FIN) |
                                        (op & WS_OPCODE_BITS));
    // The shortest length form that holds the length.
    if (len < 126) {
        out[1] = static_cast<unsigned char>(len);
        return 2;
    }
    if (len <= 0xffff) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(len >> 8);
        out[3] = static_cast<unsigned char>(len);
        return 4;
    }
    out[1] = 127;
    uint64_t v = len;
    for (int i = 0; i < 8; i++)
        out[2 + i] = static_cast<unsigned char>(v >> (56 - 8 * i));
    return 10;
}

void vn_send_ws_header(vn_connection *c, int op, size_t len, vn_ws_mask_ctx *ctx)
{
    unsigned char header[WS_MAX_HEADER];
    static_assert(WS_MAX_HEADER >= VN_WS_SERVER_HEADER_MAX + 4, "room for the masking key");
    size_t n = vn_ws_server_frame_header(header, op, len);
    ctx->pos = 0;
    // Frames from a client (a connection no listener accepted) are masked.
    bool masked = c->listener == nullptr;
    if (masked) {
        header[1] |= WS_MASK;
        uint32_t key = vn_ws_random_mask();
        memcpy(ctx->mask, &key, 4);
        memcpy(header + n, ctx->mask, 4);
        n += 4;
    }
    vn_send(c, header, static_cast<int>(n));
    if (masked)
        ctx->pos = c->send_mbuf.len;
}

void vn_ws_mask_frame(mbuf *m, const vn_ws_mask_ctx *ctx)
{
    if (ctx->pos == 0 || ctx->pos > m->len)
        return;
    vn_ws_xor_key(reinterpret_cast<unsigned char *>(m->buf) + ctx->pos, m->len - ctx->pos,
                  ctx->mask);
}

void vn_send_websocket_frame(vn_connection *c, int op, const void *data, size_t len)
{
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p %d %d", (void *)c, op, static_cast<int>(len)));
    vn_str piece{static_cast<const char *>(data), data ? len : 0};
    send_frame(c, op, &piece, 1, piece.len);
}

void vn_send_websocket_framev(vn_connection *c, int op, const vn_str *strs, int n)
{
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        // The sum is kept in size_t and checked, so the header always tells the truth.
        if (strs[i].len > SIZE_MAX - total) {
            VN_LOG(KT_LOG_ERROR, ("%p frame length overflows", (void *)c));
            return;
        }
        total += strs[i].len;
    }
    send_frame(c, op, strs, n, total);
}

void vn_printf_websocket_frame(vn_connection *c, int op, const char *fmt, ...)
{
    formatted_text text;
    va_list ap;
    va_start(ap, fmt);
    int len = text.vformat(fmt, ap);
    va_end(ap);
    if (len > 0)
        vn_send_websocket_frame(c, op, text.data(), static_cast<size_t>(len));
}

void vn_ws_close(vn_connection *c, const void *data, size_t len)
{
    if ((len & 0xffffffffu) == 0xffffffffu)
        len = data ? strlen(static_cast<const char *>(data)) : 0;
    // A close frame is a control frame: at most 125 payload bytes.
    len = std::min(len, WS_CONTROL_MAX);
    vn_send_websocket_frame(c, VN_WEBSOCKET_OP_CLOSE, data, len);
    c->flags |= VN_F_SEND_AND_CLOSE;
}

uint32_t vn_ws_random_mask(void)
{
    // Masking keys and client keys must not be predictable (RFC 6455 5.3, 10.3).
    return kt_random_u32();
}
