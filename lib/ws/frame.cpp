// WebSocket framing, the receiving side (RFC 6455 base framing): the frame handler of
// upgraded connections, the checks every frame passes, in-place unmasking and reassembly,
// UTF-8 validation of text, the automatic pong and close replies and the idle ping.
#include "ws/frame.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "core/conn.hpp"
#include "core/mgr.hpp"
#include "http/handler.hpp" // the reassembly count is in its record
#include "http/internal.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"
#include "util/str.hpp"
#include "util/utf8.hpp"
#include "ws/internal.hpp"

namespace
{

// An idle connection is pinged once this many seconds passed without input or output.
constexpr int64_t WS_IDLE_PING_SECONDS = 5;
// While this much output waits unsent, no further frame is processed: a peer that sends
// pings (or closes) without reading their answers cannot make the send buffer grow without
// end. Its input stays buffered, up to the receive limit, and is taken up again as the
// output drains.
constexpr size_t WS_SEND_BACKLOG_PAUSE = 1 << 20;

// Close status codes (RFC 6455 7.4.1) of the failures.
constexpr unsigned WS_CLOSE_PROTOCOL_ERROR = 1002;
constexpr unsigned WS_CLOSE_INVALID_DATA = 1007;
constexpr unsigned WS_CLOSE_POLICY = 1008;
constexpr unsigned WS_CLOSE_TOO_BIG = 1009;

// Reasons of the failures, after the status code in the close frame.
constexpr const char *REASON_FRAGMENTED_CONTROL = "fragmented control frames are illegal";
constexpr const char *REASON_NON_CONTINUATION =
    "non-continuation in the middle of a fragmented message";
constexpr const char *REASON_OVERFLOW = "overflowed message";
constexpr const char *REASON_ORPHAN_CONTINUATION = "continuation without a fragmented message";
constexpr const char *REASON_CONTROL_TOO_LONG = "control frame payload too long";
constexpr const char *REASON_TOO_BIG = "message too big";
constexpr const char *REASON_RESERVED_BITS = "reserved bits set without an extension";
constexpr const char *REASON_RESERVED_OPCODE = "reserved opcode";
constexpr const char *REASON_UNMASKED = "unmasked frame from a client";
constexpr const char *REASON_MASKED = "masked frame from a server";
constexpr const char *REASON_CLOSE_ONE_BYTE = "close frame with a one-byte payload";
constexpr const char *REASON_CLOSE_CODE = "invalid close code";
constexpr const char *REASON_CLOSE_UTF8 = "close reason is not UTF-8";
constexpr const char *REASON_TEXT_UTF8 = "text message is not UTF-8";
constexpr const char *REASON_HELD_TOO_MUCH = "too much held in unfinished messages";
constexpr const char *REASON_TOO_SLOW = "message arrives too slowly";

struct failure {
    unsigned code;
    const char *reason;
};

int ws_opcode(unsigned char h)
{
    return h & WS_OPCODE_BITS;
}

bool is_closing(const vn_connection *c)
{
    return (c->flags & (VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY)) != 0;
}

// Fails the connection: a close frame with the status code and the reason, then the close.
void fail(vn_connection *c, failure f)
{
    unsigned char payload[WS_CONTROL_MAX];
    size_t n = std::min(strlen(f.reason), WS_CONTROL_MAX - 2);
    payload[0] = static_cast<unsigned char>(f.code >> 8);
    payload[1] = static_cast<unsigned char>(f.code & 0xff);
    memcpy(payload + 2, f.reason, n);
    VN_LOG(KT_LOG_DEBUG, ("%p %u %s", (void *)c, f.code, f.reason));
    vn_ws_close(c, payload, n + 2);
}

// The receive limit of a connection that has none: see VN_WS_DEFAULT_RECV_LIMIT.
void bound_by_default(vn_connection *c)
{
    if (c->recv_mbuf_limit == ~static_cast<size_t>(0))
        c->recv_mbuf_limit = VN_WS_DEFAULT_RECV_LIMIT;
}

// What the first header byte alone rules out; `reassembling` tells whether a fragmented
// message is in progress. Null when the byte is acceptable.
const char *header_byte_error(unsigned char h, bool reassembling, bool defrag)
{
    int op = ws_opcode(h);
    if (h & WS_RSV_BITS)
        return REASON_RESERVED_BITS; // no extension is ever negotiated
    if ((op > VN_WEBSOCKET_OP_BINARY && op < VN_WEBSOCKET_OP_CLOSE) || op > VN_WEBSOCKET_OP_PONG)
        return REASON_RESERVED_OPCODE;
    bool control = vn_is_ws_control_frame(h);
    // A control frame always has FIN, also when fragments are delivered one by one.
    if (control && !(h & WS_FIN))
        return REASON_FRAGMENTED_CONTROL;
    if (reassembling && !control && op != VN_WEBSOCKET_OP_CONTINUE)
        return REASON_NON_CONTINUATION;
    // A continuation with no message to continue.
    if (defrag && !reassembling && op == VN_WEBSOCKET_OP_CONTINUE)
        return REASON_ORPHAN_CONTINUATION;
    return nullptr;
}

// Close codes a peer may send (RFC 6455 7.4): the defined ones except those reserved for
// local use (1004 to 1006 and 1015), the ones registered since (1012 to 1014), and 3000 to
// 4999 for libraries and applications.
bool valid_close_code(unsigned code)
{
    if (code >= 3000 && code <= 4999)
        return true;
    return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// A received close frame's payload: empty, or a valid status code and a UTF-8 reason.
const char *close_payload_error(const unsigned char *p, size_t n, unsigned *code)
{
    *code = WS_CLOSE_PROTOCOL_ERROR;
    if (n == 0)
        return nullptr;
    if (n == 1)
        return REASON_CLOSE_ONE_BYTE;
    if (!valid_close_code(static_cast<unsigned>(p[0]) << 8 | p[1]))
        return REASON_CLOSE_CODE;
    if (!kt_utf8_valid(p + 2, n - 2)) {
        *code = WS_CLOSE_INVALID_DATA;
        return REASON_CLOSE_UTF8;
    }
    return nullptr;
}

// Where the last character of checked UTF-8 text p[0, n) begins when it is unfinished; n when
// the text ends on a whole character. A character takes at most 4 bytes.
size_t unfinished_from(const unsigned char *p, size_t n)
{
    size_t i = n, continuation = 0;
    while (i > 0 && continuation < 3 && (p[i - 1] & 0xc0) == 0x80) {
        i--;
        continuation++;
    }
    if (i == 0)
        return n;
    unsigned char lead = p[i - 1];
    size_t len = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    return continuation + 1 < len ? i - 1 : n;
}

// With fragments delivered one by one, the connection's state says whether a text message
// is in progress and keeps the bytes of the character its last fragment ended in: this flag,
// their count in bits 24 and 25, the bytes in bits 0 to 23. With reassembly the state is the
// count of bytes gathered, which never comes near the flag.
constexpr uint64_t TEXT_IN_PROGRESS = 1ull << 63;

uint64_t text_state(const unsigned char *pending, size_t n)
{
    uint64_t v = TEXT_IN_PROGRESS | static_cast<uint64_t>(n) << 24;
    for (size_t i = 0; i < n; i++)
        v |= static_cast<uint64_t>(pending[i]) << (8 * i);
    return v;
}

// Checks one fragment of a text message delivered fragment by fragment, the character the
// previous one ended in first. False as soon as the text cannot become valid any more.
bool check_text_fragment(uint64_t *state, const unsigned char *p, size_t n, bool fin)
{
    unsigned char ch[4];
    size_t have = (*state >> 24) & 3, used = 0;
    for (size_t i = 0; i < have; i++)
        ch[i] = static_cast<unsigned char>(*state >> (8 * i));
    if (have > 0) {
        // The pending bytes begin a character (they passed the check): its length is known.
        size_t len = ch[0] >= 0xf0 ? 4 : ch[0] >= 0xe0 ? 3 : 2;
        used = std::min(len - have, n);
        memcpy(ch + have, p, used);
        size_t unfinished = 0;
        if (!kt_utf8_check(ch, have + used, &unfinished))
            return false;
        if (unfinished != 0) {
            // The whole fragment went into the character, which is still unfinished.
            *state = text_state(ch, have + used);
            return !fin;
        }
    }
    size_t unfinished = 0;
    if (!kt_utf8_check(p + used, n - used, &unfinished))
        return false;
    if (fin) {
        *state = 0;
        return unfinished == 0;
    }
    *state = text_state(p + n - unfinished, unfinished);
    return true;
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
        // The most significant bit must be 0.
        if (len >> 63)
            return HEAD_OVERFLOW;
    }
    fh->header_len = header_len;
    fh->payload_len = len;
    fh->mask = mask_len ? p + 2 + len_bytes : nullptr;
    return HEAD_OK;
}

// Where one pass over the receive buffer stands. The message under reassembly takes the
// first `gathered` bytes (its first header byte, then its payload so far); the next frame
// starts at `next`. In between lie the bytes of frames already handled, which the pass closes
// up once at its end instead of moving everything behind each small frame: every byte moves
// a bounded number of times, however the message is split. Without a message in progress the
// handled bytes leave the front of the buffer at once, and `next` is 0.
struct rx_pass {
    size_t gathered;
    size_t next;
    bool completed; // a data message (or, delivered one by one, a fragment) went to the handler
};

void close_gap(vn_connection *c, rx_pass *r)
{
    mbuf *b = &c->recv_mbuf;
    if (r->next <= r->gathered || r->next > b->len)
        return;
    memmove(b->buf + r->gathered, b->buf + r->next, b->len - r->next);
    b->len -= r->next - r->gathered;
    r->next = r->gathered;
}

enum step_result { STEP_FRAME, STEP_WAIT, STEP_STOP };

// Handles the frame at r->next, if it is complete.
step_result step(vn_connection *c, rx_pass *r, uint64_t *state)
{
    // Nothing more is read once the connection is closing (a close frame went out, or a
    // protocol error was found): RFC 6455 ignores what follows a close.
    if (is_closing(c) || vn_send_queued(c) >= WS_SEND_BACKLOG_PAUSE)
        return STEP_STOP;
    mbuf *b = &c->recv_mbuf;
    if (r->next > b->len || r->gathered > b->len) {
        // A handler removed bytes of the message being reassembled.
        VN_LOG(KT_LOG_ERROR, ("%p receive buffer lost a reassembled message", (void *)c));
        *state = 0;
        r->gathered = r->next = 0;
        c->flags |= VN_F_CLOSE_IMMEDIATELY;
        return STEP_STOP;
    }
    size_t avail = b->len - r->next;
    if (avail == 0)
        return STEP_WAIT;
    auto *buf = reinterpret_cast<unsigned char *>(b->buf);
    unsigned char *frame = buf + r->next;
    unsigned char h = frame[0];
    int op = ws_opcode(h);
    bool defrag = !(c->flags & VN_F_WEBSOCKET_NO_DEFRAG);
    bool fragmented = defrag && vn_is_ws_fragment(h);
    bool reassembling = r->gathered != 0;
    // Every check fails the connection as soon as the bytes it needs are there.
    if (const char *why = header_byte_error(h, reassembling, defrag)) {
        fail(c, {WS_CLOSE_PROTOCOL_ERROR, why});
        return STEP_STOP;
    }
    // Frames from a client are masked, frames from a server are not (RFC 6455 5.1).
    bool from_client = c->listener != nullptr;
    if (avail >= 2 && ((frame[1] & WS_MASK) != 0) != from_client) {
        fail(c, {WS_CLOSE_PROTOCOL_ERROR, from_client ? REASON_UNMASKED : REASON_MASKED});
        return STEP_STOP;
    }
    frame_head fh{};
    switch (parse_head(frame, avail, &fh)) {
    case HEAD_INCOMPLETE:
        return STEP_WAIT;
    case HEAD_OVERFLOW:
        fail(c, {WS_CLOSE_PROTOCOL_ERROR, REASON_OVERFLOW});
        return STEP_STOP;
    case HEAD_OK:
        break;
    }
    bool control = vn_is_ws_control_frame(h);
    if (control && fh.payload_len > WS_CONTROL_MAX) {
        fail(c, {WS_CLOSE_PROTOCOL_ERROR, REASON_CONTROL_TOO_LONG});
        return STEP_STOP;
    }
    // Frame length: header plus payload, and with the message gathered so far in front.
    if (fh.payload_len > SIZE_MAX - fh.header_len ||
        fh.header_len + fh.payload_len > SIZE_MAX - r->gathered) {
        fail(c, {WS_CLOSE_PROTOCOL_ERROR, REASON_OVERFLOW});
        return STEP_STOP;
    }
    size_t frame_len = fh.header_len + static_cast<size_t>(fh.payload_len);
    // The whole frame has to sit in the receive buffer behind the message under
    // reassembly; when the limit makes that impossible, waiting would hang.
    if (r->gathered + frame_len > c->recv_mbuf_limit) {
        fail(c, {WS_CLOSE_TOO_BIG, REASON_TOO_BIG});
        return STEP_STOP;
    }
    if (frame_len > avail)
        return STEP_WAIT;

    size_t plen = static_cast<size_t>(fh.payload_len);
    unsigned char *payload = frame + fh.header_len;
    if (fh.mask) {
        unsigned char key[4];
        memcpy(key, fh.mask, 4); // the key sits right before the payload
        vn_ws_xor_key(payload, plen, key);
    }

    if (fragmented) {
        // The first fragment's header byte goes to the front of the buffer; each payload
        // moves down right behind the bytes gathered so far.
        size_t text_from = 1;
        if (vn_is_ws_first_fragment(h)) {
            buf[r->gathered++] = h;
        } else {
            text_from = 1 + unfinished_from(buf + 1, r->gathered - 1);
        }
        memmove(buf + r->gathered, payload, plen);
        r->gathered += plen;
        r->next += frame_len;
        *state = r->gathered;
        // Text is checked fragment by fragment, from the last unfinished character on, so a
        // message fails as soon as it cannot become valid any more.
        if (ws_opcode(buf[0]) == VN_WEBSOCKET_OP_TEXT) {
            size_t unfinished = 0;
            if (!kt_utf8_check(buf + text_from, r->gathered - text_from, &unfinished) ||
                ((h & WS_FIN) && unfinished != 0)) {
                fail(c, {WS_CLOSE_INVALID_DATA, REASON_TEXT_UTF8});
                return STEP_STOP;
            }
        }
        if (h & WS_FIN) {
            websocket_message wsm{};
            wsm.data = buf + 1;
            wsm.size = r->gathered - 1;
            wsm.flags = static_cast<unsigned char>(buf[0] | WS_FIN);
            *state = 0;
            r->completed = true;
            vn_handle_incoming_websocket_frame(c, &wsm);
            // The message and the handled frames behind it leave the buffer.
            mbuf_remove(&c->recv_mbuf, std::min(r->next, c->recv_mbuf.len));
            r->gathered = r->next = 0;
        }
        return STEP_FRAME;
    }

    websocket_message wsm{};
    wsm.data = payload;
    wsm.size = plen;
    wsm.flags = h;
    bool text_ok = true;
    if (!defrag && (op == VN_WEBSOCKET_OP_TEXT ||
                    (op == VN_WEBSOCKET_OP_CONTINUE && (*state & TEXT_IN_PROGRESS)))) {
        // Fragments delivered one by one: each is checked as it comes.
        if (op == VN_WEBSOCKET_OP_TEXT)
            *state = TEXT_IN_PROGRESS;
        text_ok = check_text_fragment(state, payload, plen, (h & WS_FIN) != 0);
    } else if (op == VN_WEBSOCKET_OP_TEXT) {
        text_ok = kt_utf8_valid(payload, plen) != 0; // a whole text message
    }
    if (!text_ok) {
        fail(c, {WS_CLOSE_INVALID_DATA, REASON_TEXT_UTF8});
        return STEP_STOP;
    }
    if (op == VN_WEBSOCKET_OP_CLOSE) {
        unsigned code = 0;
        if (const char *why = close_payload_error(payload, plen, &code)) {
            fail(c, {code, why});
            return STEP_STOP;
        }
        vn_ws_close(c, payload, plen); // the same status code and reason go back
    } else if (op == VN_WEBSOCKET_OP_PING) {
        vn_send_websocket_frame(c, VN_WEBSOCKET_OP_PONG, payload, plen);
    }
    if (!vn_is_ws_control_frame(h))
        r->completed = true;
    vn_handle_incoming_websocket_frame(c, &wsm);

    // The frame is handled: it leaves the front, or joins the gap behind the message.
    if (r->gathered == 0) {
        mbuf_remove(&c->recv_mbuf, std::min(r->next + frame_len, c->recv_mbuf.len));
        r->next = 0;
    } else {
        r->next += frame_len;
    }
    return STEP_FRAME;
}

// The bounds on unfinished messages (vn_mgr_init_opts::unfinished_budget and the minimal rate).
// After every pass over the receive buffer, what it still holds is counted for the connection
// in the manager's total: the bytes of a message not complete yet, with any frames held back
// while output backs up. A message begins when bytes are held after none were, or after a
// message was delivered; from then on, what is held must grow by the minimal rate over every
// window, and the oldest such messages go first when the total passes the budget.

vn_ws_unfinished *unfinished_of(vn_connection *c)
{
    vn_http_proto_data *pd = vn_http_peek_proto_data(c);
    return pd != nullptr ? &pd->ws_unfinished : nullptr;
}

int64_t now_secs()
{
    return static_cast<int64_t>(vn_time());
}

void set_held(vn_connection *c, vn_ws_unfinished *u, size_t held)
{
    vn_mgr *m = c->mgr;
    if (m != nullptr) {
        m->unfinished_held -= u->held;
        m->unfinished_held += held;
    }
    u->held = held;
}

// A connection failed for what it holds gives it up at once: what follows its close frame is
// never read (see note_held), so the bytes would only wait for the close.
void fail_holding(vn_connection *c, vn_ws_unfinished *u, failure f)
{
    uint64_t *state = vn_ws_get_proto_data(c);
    if (state != nullptr)
        *state = 0;
    fail(c, f);
    mbuf_free(&c->recv_mbuf);
    set_held(c, u, 0);
    u->since = u->window_end = 0;
}

// Past the budget, the connections whose messages began longest ago are failed until the rest
// fits.
void enforce_budget(vn_mgr *m)
{
    while (m->unfinished_budget != 0 && m->unfinished_held > m->unfinished_budget) {
        vn_connection *oldest = nullptr;
        vn_ws_unfinished *ou = nullptr;
        for (vn_connection *c = m->active_connections; c != nullptr; c = c->next) {
            if (c->proto_handler != vn_ws_handler || is_closing(c))
                continue;
            vn_ws_unfinished *u = unfinished_of(c);
            if (u != nullptr && u->held > 0 &&
                (oldest == nullptr || u->since < ou->since ||
                 (u->since == ou->since && u->held > ou->held))) {
                oldest = c;
                ou = u;
            }
        }
        if (oldest == nullptr)
            return;
        VN_LOG(KT_LOG_ERROR,
               ("%p closed (1009): holds %lu bytes of a message unfinished for %ld s; "
                "unfinished messages hold %lu bytes in all, past the budget of %lu",
                (void *)oldest, (unsigned long)ou->held, (long)(now_secs() - ou->since),
                (unsigned long)m->unfinished_held, (unsigned long)m->unfinished_budget));
        fail_holding(oldest, ou, {WS_CLOSE_TOO_BIG, REASON_HELD_TOO_MUCH});
    }
}

// After a pass: what the connection holds now, and whether a message was delivered.
void note_held(vn_connection *c, bool completed)
{
    vn_ws_unfinished *u = unfinished_of(c);
    if (u == nullptr)
        return;
    if (is_closing(c)) {
        // Nothing more is read after a close frame: what arrives is dropped at once.
        mbuf_free(&c->recv_mbuf);
        set_held(c, u, 0);
        u->since = u->window_end = 0;
        return;
    }
    // The buffer's memory counts, not only its bytes: a growing message reserves room ahead.
    size_t held = c->recv_mbuf.len > 0 ? mbuf_footprint(&c->recv_mbuf) : 0;
    if (held == 0) {
        u->since = u->window_end = 0;
    } else if (u->held == 0 || completed) {
        int64_t now = now_secs();
        u->since = now;
        u->window_end = now + c->mgr->unfinished_secs;
        u->window_start = c->recv_mbuf.len;
    }
    set_held(c, u, held);
    if (c->mgr->unfinished_budget != 0 && c->mgr->unfinished_held > c->mgr->unfinished_budget)
        enforce_budget(c->mgr);
}

// At every poll: a message that has held bytes for a whole window must have grown by the
// minimal rate meanwhile. Windows in which the connection could not go on (its output backed
// up, so frames wait; its receive buffer full) start again instead.
void check_rate(vn_connection *c, int64_t now)
{
    vn_mgr *m = c->mgr;
    // An empty receive buffer holds nothing: most connections, at every poll, stop here.
    if (m == nullptr || m->unfinished_min_rate == 0 || c->recv_mbuf.len == 0 || is_closing(c))
        return;
    vn_ws_unfinished *u = unfinished_of(c);
    if (u == nullptr || u->held == 0 || u->window_end == 0 || now < u->window_end)
        return;
    size_t secs = static_cast<size_t>(m->unfinished_secs);
    size_t need = m->unfinished_min_rate * secs;
    size_t have = c->recv_mbuf.len;
    size_t grew = have > u->window_start ? have - u->window_start : 0;
    bool held_back =
        vn_send_queued(c) >= WS_SEND_BACKLOG_PAUSE || c->recv_mbuf.len >= c->recv_mbuf_limit;
    if (grew < need && !held_back) {
        VN_LOG(KT_LOG_ERROR,
               ("%p closed (1008): a message unfinished for %ld s, %lu bytes held, "
                "grew by %lu bytes in %lu s, less than %lu bytes per second",
                (void *)c, (long)(now - u->since), (unsigned long)have, (unsigned long)grew,
                (unsigned long)secs, (unsigned long)m->unfinished_min_rate));
        fail_holding(c, u, {WS_CLOSE_POLICY, REASON_TOO_SLOW});
        return;
    }
    u->window_end = now + m->unfinished_secs;
    u->window_start = have;
}

// Handles up to max_frames complete frames; returns how many.
int deliver_frames(vn_connection *c, int max_frames)
{
    if (is_closing(c))
        return 0;
    uint64_t *state = vn_ws_get_proto_data(c);
    if (state == nullptr) {
        VN_LOG(KT_LOG_ERROR, ("%p out of memory", (void *)c));
        c->flags |= VN_F_CLOSE_IMMEDIATELY;
        return 0;
    }
    bound_by_default(c);
    // Only reassembly keeps bytes of a message in the buffer between passes.
    bool defrag = !(c->flags & VN_F_WEBSOCKET_NO_DEFRAG);
    size_t s = defrag && !(*state & TEXT_IN_PROGRESS) ? static_cast<size_t>(*state) : 0;
    rx_pass r{s, s, false};
    int done = 0;
    while (done < max_frames && step(c, &r, state) == STEP_FRAME)
        done++;
    close_gap(c, &r);
    note_held(c, r.completed);
    return done;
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
    // The reserved control opcodes (11 to 15) fail the connection before any delivery.
    int ev =
        vn_is_ws_control_frame(wsm->flags) ? VN_EV_WEBSOCKET_CONTROL_FRAME : VN_EV_WEBSOCKET_FRAME;
    vn_call(c, c->handler, c->user_data, ev, wsm);
}

int vn_deliver_websocket_data(vn_connection *c)
{
    return deliver_frames(c, 1);
}

void vn_ws_handler(vn_connection *c, int ev, void *ev_data)
{
    vn_call(c, c->handler, c->user_data, ev, ev_data);
    switch (ev) {
    case VN_EV_RECV:
        if (is_closing(c))
            note_held(c, false); // what follows a close is dropped
        else
            deliver_frames(c, INT_MAX);
        break;
    case VN_EV_SEND:
        // Frames held back by a large output backlog go on once it has drained below
        // the mark; otherwise nothing complete is waiting and this returns at once.
        if (c->recv_mbuf.len > 0 && vn_send_queued(c) < WS_SEND_BACKLOG_PAUSE)
            deliver_frames(c, INT_MAX);
        break;
    case VN_EV_POLL:
        if (ev_data == nullptr)
            break;
        check_rate(c, *static_cast<int64_t *>(ev_data));
        if ((c->flags & VN_F_IS_WEBSOCKET) && !is_closing(c) &&
            *static_cast<int64_t *>(ev_data) > c->last_io_time + WS_IDLE_PING_SECONDS)
            vn_send_websocket_frame(c, VN_WEBSOCKET_OP_PING, "", 0);
        break;
    case VN_EV_CLOSE:
        if (vn_ws_unfinished *u = unfinished_of(c))
            set_held(c, u, 0);
        break;
    default:
        break;
    }
}
