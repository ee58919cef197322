// WebSocket framing (RFC 6455 base framing): receiving with in-place unmasking and
// reassembly, automatic pong and close replies, the idle ping, and the frame senders.
#include "ws/frame.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/conn.hpp"
#include "core/mgr.hpp"
#include "http/handler.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"
#include "util/str.hpp"
#include "vornet_internal.hpp"
#include "ws/internal.hpp"

namespace
{

constexpr unsigned char WS_FIN = 0x80;
constexpr unsigned char WS_MASK = 0x80;
constexpr unsigned char WS_OPCODE_BITS = 0x0f;
// Control frames carry at most 125 payload bytes and are never fragmented.
constexpr size_t WS_CONTROL_MAX = 125;
// Longest header: 2 bytes, a 64-bit length and a masking key.
constexpr size_t WS_MAX_HEADER = 14;
// An idle connection is pinged once this many seconds passed without input or output.
constexpr int64_t WS_IDLE_PING_SECONDS = 5;
// While this much output waits unsent, no further frame is processed: a peer that sends
// pings (or closes) without reading their answers cannot make the send buffer grow without
// end. Its input stays buffered, up to the receive limit, and is taken up again as the
// output drains.
constexpr size_t WS_SEND_BACKLOG_PAUSE = 1 << 20;

// Close status codes (RFC 6455 7.4.1) of the failures that carry one.
constexpr unsigned WS_CLOSE_PROTOCOL_ERROR = 1002;
constexpr unsigned WS_CLOSE_TOO_BIG = 1009;

// Reasons of the protocol errors.
constexpr const char *REASON_FRAGMENTED_CONTROL = "fragmented control frames are illegal";
constexpr const char *REASON_NON_CONTINUATION =
    "non-continuation in the middle of a fragmented message";
constexpr const char *REASON_OVERFLOW = "overflowed message";
constexpr const char *REASON_ORPHAN_CONTINUATION = "continuation without a fragmented message";
constexpr const char *REASON_CONTROL_TOO_LONG = "control frame payload too long";
constexpr const char *REASON_TOO_BIG = "message too big";

int ws_opcode(unsigned char h)
{
    return h & WS_OPCODE_BITS;
}

bool is_closing(const vn_connection *c)
{
    return (c->flags & (VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY)) != 0;
}

// Fails the connection with a close frame whose payload is the reason text alone.
void fail_with_reason(vn_connection *c, const char *reason)
{
    VN_LOG(KT_LOG_DEBUG, ("%p %s", (void *)c, reason));
    vn_ws_close(c, reason, SIZE_MAX);
}

// Fails the connection with a close frame carrying a status code and a reason.
void fail_with_code(vn_connection *c, unsigned code, const char *reason)
{
    unsigned char payload[WS_CONTROL_MAX];
    size_t n = std::min(strlen(reason), WS_CONTROL_MAX - 2);
    payload[0] = static_cast<unsigned char>(code >> 8);
    payload[1] = static_cast<unsigned char>(code & 0xff);
    memcpy(payload + 2, reason, n);
    VN_LOG(KT_LOG_DEBUG, ("%p %u %s", (void *)c, code, reason));
    vn_ws_close(c, payload, n + 2);
}

// The parsed fixed part of a frame header.
struct frame_head {
    size_t header_len;         // bytes before the payload
    uint64_t payload_len;      // as announced
    const unsigned char *mask; // the 4 key bytes, or null when the frame is not masked
};

enum head_result { HEAD_OK, HEAD_INCOMPLETE, HEAD_OVERFLOW };

uint64_t read_be(const unsigned char *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// Parses the header of the frame at p (avail bytes). Pure: reads only what it needs.
head_result parse_head(const unsigned char *p, size_t avail, frame_head *fh)
{
    if (avail < 2)
        return HEAD_INCOMPLETE;
    size_t mask_len = (p[1] & WS_MASK) ? 4 : 0;
    unsigned code = p[1] & 0x7f;
    size_t len_bytes = code == 126 ? 2 : code == 127 ? 8 : 0;
    size_t header_len = 2 + len_bytes + mask_len;
    if (avail < header_len)
        return HEAD_INCOMPLETE;
    uint64_t len = code;
    // A length in a longer form than needed is taken as it stands.
    if (code == 126) {
        len = read_be(p + 2, 2);
    } else if (code == 127) {
        len = read_be(p + 2, 8);
        // The most significant bit must be 0; a length with it set cannot be
        // buffered and counts as an overflow.
        if (len >> 63)
            return HEAD_OVERFLOW;
    }
    fh->header_len = header_len;
    fh->payload_len = len;
    fh->mask = mask_len ? p + 2 + len_bytes : nullptr;
    return HEAD_OK;
}

void unmask(unsigned char *p, size_t n, const unsigned char key[4])
{
    unsigned char k[4];
    memcpy(k, key, 4); // the key sits right before the payload; keep a copy
    for (size_t i = 0; i < n; i++)
        p[i] ^= k[i & 3];
}

// Queues one frame whose payload is made of `n` pieces with `total` bytes in all. The send
// buffer grows once for the whole frame. When memory runs out, vn_send closes the connection
// before any of the frame can go out.
void send_frame(vn_connection *c, int op, const vn_str *pieces, int n, size_t total)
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

// Unpredictable random bytes from the kernel, in a small per-thread pool.
bool fill_random(unsigned char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(buf + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (got == n)
        return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r > 0)
            got += static_cast<size_t>(r);
        else if (!(r < 0 && errno == EINTR))
            break;
    }
    close(fd);
    return got == n;
}

} // namespace

int vn_is_ws_fragment(unsigned char flags)
{
    // Anything but a final frame with a non-zero opcode.
    return !(flags & WS_FIN) || ws_opcode(flags) == VN_WEBSOCKET_OP_CONTINUE;
}

int vn_is_ws_first_fragment(unsigned char flags)
{
    return !(flags & WS_FIN) && ws_opcode(flags) != VN_WEBSOCKET_OP_CONTINUE;
}

int vn_is_ws_control_frame(unsigned char flags)
{
    int op = ws_opcode(flags);
    return op == VN_WEBSOCKET_OP_CLOSE || op == VN_WEBSOCKET_OP_PING || op == VN_WEBSOCKET_OP_PONG;
}

uint64_t *vn_ws_get_proto_data(vn_connection *c)
{
    vn_http_proto_data *pd = vn_http_get_proto_data(c);
    return pd ? &pd->ws_state : nullptr;
}

void vn_handle_incoming_websocket_frame(vn_connection *c, websocket_message *wsm)
{
    int ev = (wsm->flags & 0x08) ? VN_EV_WEBSOCKET_CONTROL_FRAME : VN_EV_WEBSOCKET_FRAME;
    vn_call(c, c->handler, c->user_data, ev, wsm);
}

int vn_deliver_websocket_data(vn_connection *c)
{
    // Nothing more is read once the connection is closing (a close frame went out, or a
    // protocol error was found): RFC 6455 ignores what follows a close.
    if (is_closing(c))
        return 0;
    if (c->send_mbuf.len >= WS_SEND_BACKLOG_PAUSE)
        return 0;
    uint64_t *state = vn_ws_get_proto_data(c);
    if (state == nullptr) {
        VN_LOG(KT_LOG_ERROR, ("%p out of memory", (void *)c));
        c->flags |= VN_F_CLOSE_IMMEDIATELY;
        return 0;
    }
    mbuf *b = &c->recv_mbuf;
    size_t s = static_cast<size_t>(*state);
    if (s > b->len) {
        // Someone removed bytes of the message being reassembled.
        VN_LOG(KT_LOG_ERROR, ("%p receive buffer lost a reassembled message", (void *)c));
        *state = 0;
        c->flags |= VN_F_CLOSE_IMMEDIATELY;
        return 0;
    }
    size_t avail = b->len - s;
    if (avail == 0)
        return 0;
    auto *buf = reinterpret_cast<unsigned char *>(b->buf);
    unsigned char h = buf[s];
    int op = ws_opcode(h);
    bool control = vn_is_ws_control_frame(h);
    bool defrag = !(c->flags & VN_F_WEBSOCKET_NO_DEFRAG);
    bool fragmented = defrag && vn_is_ws_fragment(h);

    // A control frame always has FIN, also when fragments are delivered one by one.
    if (control && !(h & WS_FIN)) {
        fail_with_reason(c, REASON_FRAGMENTED_CONTROL);
        return 0;
    }
    if (s != 0 && !control && op != VN_WEBSOCKET_OP_CONTINUE) {
        fail_with_reason(c, REASON_NON_CONTINUATION);
        return 0;
    }
    // A continuation has no message to continue (RFC 6455 fails the connection).
    if (fragmented && s == 0 && op == VN_WEBSOCKET_OP_CONTINUE) {
        fail_with_code(c, WS_CLOSE_PROTOCOL_ERROR, REASON_ORPHAN_CONTINUATION);
        return 0;
    }

    frame_head fh{};
    switch (parse_head(buf + s, avail, &fh)) {
    case HEAD_INCOMPLETE:
        return 0;
    case HEAD_OVERFLOW:
        fail_with_reason(c, REASON_OVERFLOW);
        return 0;
    case HEAD_OK:
        break;
    }
    if (control && fh.payload_len > WS_CONTROL_MAX) {
        fail_with_code(c, WS_CLOSE_PROTOCOL_ERROR, REASON_CONTROL_TOO_LONG);
        return 0;
    }
    // Frame length: header plus payload, and with the message gathered so far in front.
    if (fh.payload_len > SIZE_MAX - fh.header_len ||
        fh.header_len + fh.payload_len > SIZE_MAX - s) {
        fail_with_reason(c, REASON_OVERFLOW);
        return 0;
    }
    size_t frame_len = fh.header_len + static_cast<size_t>(fh.payload_len);
    // The whole frame has to sit in the receive buffer behind the message under
    // reassembly; when the limit makes that impossible, waiting would hang.
    if (s + frame_len > c->recv_mbuf_limit) {
        fail_with_code(c, WS_CLOSE_TOO_BIG, REASON_TOO_BIG);
        return 0;
    }
    if (frame_len > avail)
        return 0;

    size_t plen = static_cast<size_t>(fh.payload_len);
    unsigned char *payload = buf + s + fh.header_len;
    if (fh.mask)
        unmask(payload, plen, fh.mask);

    if (fragmented) {
        // The first fragment's header byte stays at the front of the buffer; each
        // payload moves down right behind the bytes gathered so far.
        size_t keep = vn_is_ws_first_fragment(h) ? 1 : 0;
        size_t dst = s + keep;
        size_t src = s + fh.header_len;
        memmove(buf + dst, buf + src, b->len - src);
        b->len -= fh.header_len - keep;
        size_t gathered = dst + plen;
        if (h & WS_FIN) {
            websocket_message wsm{};
            wsm.data = buf + 1;
            wsm.size = gathered - 1;
            wsm.flags = static_cast<unsigned char>(buf[0] | WS_FIN);
            *state = 0;
            vn_handle_incoming_websocket_frame(c, &wsm);
            mbuf_remove(&c->recv_mbuf, std::min(gathered, c->recv_mbuf.len));
        } else {
            *state = gathered;
        }
        return 1;
    }

    websocket_message wsm{};
    wsm.data = payload;
    wsm.size = plen;
    wsm.flags = h;
    if (op == VN_WEBSOCKET_OP_CLOSE)
        vn_ws_close(c, wsm.data, wsm.size);
    else if (op == VN_WEBSOCKET_OP_PING)
        vn_send_websocket_frame(c, VN_WEBSOCKET_OP_PONG, wsm.data, wsm.size);
    vn_handle_incoming_websocket_frame(c, &wsm);

    // Remove the frame, keeping the message under reassembly in front of it.
    b = &c->recv_mbuf;
    if (s + frame_len <= b->len) {
        buf = reinterpret_cast<unsigned char *>(b->buf);
        memmove(buf + s, buf + s + frame_len, b->len - s - frame_len);
        b->len -= frame_len;
    } else if (s < b->len) {
        b->len = s;
    }
    return 1;
}

void vn_ws_handler(vn_connection *c, int ev, void *ev_data)
{
    vn_call(c, c->handler, c->user_data, ev, ev_data);
    switch (ev) {
    case VN_EV_RECV:
        while (vn_deliver_websocket_data(c) == 1) {
        }
        break;
    case VN_EV_SEND:
        // Frames held back by a large output backlog go on once it has drained below
        // the mark; otherwise nothing complete is waiting and this returns at once.
        if (c->recv_mbuf.len > 0 && c->send_mbuf.len < WS_SEND_BACKLOG_PAUSE)
            while (vn_deliver_websocket_data(c) == 1) {
            }
        break;
    case VN_EV_POLL:
        if ((c->flags & VN_F_IS_WEBSOCKET) && !is_closing(c) && ev_data != nullptr &&
            *static_cast<int64_t *>(ev_data) > c->last_io_time + WS_IDLE_PING_SECONDS)
            vn_send_websocket_frame(c, VN_WEBSOCKET_OP_PING, "", 0);
        break;
    default:
        break;
    }
}

void vn_send_ws_header(vn_connection *c, int op, size_t len, vn_ws_mask_ctx *ctx)
{
    unsigned char header[WS_MAX_HEADER];
    size_t n;
    header[0] = static_cast<unsigned char>(((op & VN_WEBSOCKET_DONT_FIN) ? 0 : WS_FIN) |
                                           (op & WS_OPCODE_BITS));
    // The shortest length form that holds the length.
    if (len < 126) {
        header[1] = static_cast<unsigned char>(len);
        n = 2;
    } else if (len <= 0xffff) {
        header[1] = 126;
        header[2] = static_cast<unsigned char>(len >> 8);
        header[3] = static_cast<unsigned char>(len);
        n = 4;
    } else {
        header[1] = 127;
        uint64_t v = len;
        for (int i = 0; i < 8; i++)
            header[2 + i] = static_cast<unsigned char>(v >> (56 - 8 * i));
        n = 10;
    }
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
    auto *p = reinterpret_cast<unsigned char *>(m->buf) + ctx->pos;
    size_t n = m->len - ctx->pos;
    for (size_t i = 0; i < n; i++)
        p[i] ^= ctx->mask[i & 3];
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
    // Masking keys and client keys must not be predictable (RFC 6455 5.3, 10.3):
    // they come from the kernel's random source, drawn in batches.
    thread_local uint32_t pool[64];
    thread_local size_t left = 0;
    if (left == 0) {
        if (!fill_random(reinterpret_cast<unsigned char *>(pool), sizeof(pool))) {
            // No kernel source at all: keep working with a weak, clock-based sequence.
            VN_LOG(KT_LOG_ERROR, ("no random source, masking keys are weak"));
            uint64_t x =
                static_cast<uint64_t>(vn_time() * 1e6) ^ reinterpret_cast<uintptr_t>(&left);
            for (auto &v : pool) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                v = static_cast<uint32_t>(x >> 16);
            }
        }
        left = sizeof(pool) / sizeof(pool[0]);
    }
    uint32_t v = pool[--left];
    pool[left] = 0;
    return v;
}
