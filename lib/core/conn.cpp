// Connection lifecycle: creation with defaults, the interface callbacks that move bytes
// between sockets and buffers, per-poll housekeeping, closing and destruction.
#include "core/conn.hpp"

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/dump.hpp"
#include "core/internal.hpp"
#include "core/send_queue.hpp"
#include "util/formatted_text.hpp"
#include "util/log.hpp"
#include "util/mbuf.hpp"

namespace
{

// A readable socket is drained, and a writable one filled, in steps of the manager's step
// sizes (VN_TCP_IO_SIZE unless chosen otherwise), but at most this many steps per readiness, so
// that one busy peer cannot keep the loop to itself. Both directions take the same number, so a
// connection's output keeps pace with its input.
constexpr int kMaxIoStepsPerPoll = 64;

const char *proto_name(const vn_connection *nc)
{
    return (nc->flags & VN_F_UDP) ? "udp" : "tcp";
}

bool is_udp_listener(const vn_connection *nc)
{
    return (nc->flags & (VN_F_LISTENING | VN_F_UDP)) == (VN_F_LISTENING | VN_F_UDP);
}

// The peers of a UDP listener use the listener's socket. When the listener goes, they lose
// it: they must neither send on a descriptor number that may be reused nor close it again.
void detach_udp_peers(vn_connection *listener)
{
    if (listener->mgr == nullptr)
        return;
    for (vn_connection *c = listener->mgr->active_connections; c != nullptr; c = c->next) {
        if (c->listener == listener && (c->flags & VN_F_UDP)) {
            c->sock = -1;
            c->listener = nullptr;
            c->flags |= VN_F_CLOSE_IMMEDIATELY;
        }
    }
}

} // namespace

vn_connection *vn_create_connection_base(vn_mgr *mgr, vn_event_handler handler,
                                         vn_add_sock_opts opts)
{
    vn_iface *iface = opts.iface;
    if (iface == nullptr && mgr->num_ifaces > 0)
        iface = mgr->ifaces[0];
    auto *nc = static_cast<vn_connection *>(calloc(1, sizeof(vn_connection)));
    if (nc == nullptr || iface == nullptr) {
        free(nc);
        set_error(opts.error_string, "failed to create connection");
        return nullptr;
    }
    nc->sock = -1;
    nc->recv_mbuf_limit = ~(size_t)0;
    nc->last_io_time = vn_now_secs();
    nc->handler = handler;
    nc->mgr = mgr;
    nc->user_data = opts.user_data;
    nc->iface = iface;
    nc->flags = opts.flags & VN_F_CREATION_MASK;
    return nc;
}

vn_connection *vn_create_connection(vn_mgr *mgr, vn_event_handler handler, vn_add_sock_opts opts)
{
    vn_connection *nc = vn_create_connection_base(mgr, handler, opts);
    if (nc != nullptr && nc->iface->vtable->create_conn(nc) == 0) {
        vn_destroy_conn(nc, 0);
        nc = nullptr;
    }
    if (nc == nullptr)
        set_error(opts.error_string, "failed to init connection");
    return nc;
}

vn_connection *vn_if_accept_new_conn(vn_connection *listener)
{
    vn_connection *nc = vn_create_connection(listener->mgr, listener->handler, vn_add_sock_opts{});
    if (nc == nullptr)
        return nullptr;
    nc->listener = listener;
    nc->proto_handler = listener->proto_handler;
    nc->user_data = listener->user_data;
    nc->recv_mbuf_limit = listener->recv_mbuf_limit;
    nc->recv_step = listener->recv_step;
    nc->iface = listener->iface;
    vn_add_conn(nc->mgr, nc);
    VN_LOG(KT_LOG_DEBUG, ("%p %p %d %d", (void *)listener, (void *)nc, nc->sock, (int)nc->flags));
    return nc;
}

void vn_if_accept_tcp_cb(vn_connection *nc, const socket_address *sa, size_t sa_len)
{
    char ip[INET_ADDRSTRLEN];
    VN_LOG(KT_LOG_DEBUG, ("%p %s://%s:%hu", (void *)nc, proto_name(nc), dotted(*sa, ip, sizeof ip),
                          ntohs(sa->sin_port)));
    memset(&nc->sa, 0, sizeof(nc->sa));
    memcpy(&nc->sa, sa, sa_len < sizeof(nc->sa) ? sa_len : sizeof(nc->sa));
    vn_call(nc, nullptr, nc->user_data, VN_EV_ACCEPT, &nc->sa);
}

size_t recv_avail_size(vn_connection *nc, size_t wanted)
{
    if (nc->recv_mbuf.len >= nc->recv_mbuf_limit)
        return 0;
    size_t room = nc->recv_mbuf_limit - nc->recv_mbuf.len;
    return wanted < room ? wanted : room;
}

int vn_do_recv(vn_connection *nc)
{
    if ((nc->flags & (VN_F_CLOSE_IMMEDIATELY | VN_F_CONNECTING)) ||
        ((nc->flags & VN_F_LISTENING) && !(nc->flags & VN_F_UDP))) {
        return -1;
    }
    int res = 0;
    for (int step = 0; step < kMaxIoStepsPerPoll; step++) {
        size_t avail = recv_avail_size(nc, nc->recv_step != 0 ? nc->recv_step : nc->mgr->recv_step);
        if (avail == 0)
            return -2; // at the limit: nothing is read until handlers consume bytes
        mbuf *io = &nc->recv_mbuf;
        // The buffer grows by its own rule, so a large message costs a few reallocations,
        // not one per step.
        if (io->size - io->len < avail)
            mbuf_reserve(io, avail);
        // The read never goes past the step size or the limit, even when the buffer has
        // spare capacity, and a buffer that could not grow reads nothing.
        size_t room = io->size - io->len;
        if (room > avail)
            room = avail;
        if (room == 0)
            return -2;
        char *dst = io->buf + io->len;
        res = (nc->flags & VN_F_UDP) ? vn_recv_udp(nc, dst, room) : vn_recv_tcp(nc, dst, room);
        if (res <= 0 || (nc->flags & (VN_F_CLOSE_IMMEDIATELY | VN_F_UDP)))
            break;
        // A stream read that comes back short has emptied the socket: what arrives later,
        // the peer's end of stream included, is read at the next poll.
        if (static_cast<size_t>(res) < room)
            break;
    }
    return res;
}

int vn_recv_tcp(vn_connection *nc, char *dst, size_t room)
{
    int n = nc->iface->vtable->tcp_recv(nc, dst, room);
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p <- %d bytes", (void *)nc, n));
    if (n > 0) {
        nc->recv_mbuf.len += (size_t)n;
        nc->last_io_time = vn_now_secs();
        if (nc->mgr->hexdump_file != nullptr)
            vn_hexdump_connection(nc, nc->mgr->hexdump_file, dst, n, VN_EV_RECV);
        mbuf_trim(&nc->recv_mbuf);
        int num = n;
        vn_call(nc, nullptr, nc->user_data, VN_EV_RECV, &num);
    } else if (n < 0) {
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
    }
    mbuf_trim(&nc->recv_mbuf);
    return n;
}

int vn_recv_udp(vn_connection *lc, char *dst, size_t room)
{
    socket_address sa;
    memset(&sa, 0, sizeof(sa));
    size_t sa_len = sizeof(sa);
    int n = lc->iface->vtable->udp_recv(lc, dst, room, &sa, &sa_len);
    if (n < 0) {
        lc->flags |= VN_F_CLOSE_IMMEDIATELY;
        mbuf_free(&lc->recv_mbuf);
        return n;
    }
    // A receive of 0 bytes may be an empty datagram or no datagram at all. Only a complete
    // IPv4 sender address filled in by the operation identifies a datagram's peer.
    bool have_sender = sa_len == sizeof(sa) && sa.sin_family == AF_INET;

    vn_connection *c = nullptr;
    if (!(lc->flags & VN_F_LISTENING)) {
        if (n > 0 || have_sender)
            c = lc;
    } else if (have_sender) {
        for (vn_connection *p = lc->mgr->active_connections; p != nullptr; p = p->next) {
            if (p->listener == lc && memcmp(&p->sa, &sa, sa_len) == 0) {
                c = p;
                break;
            }
        }
        if (c == nullptr) {
            c = vn_create_connection_base(lc->mgr, lc->handler, vn_add_sock_opts{});
            if (c != nullptr) {
                c->sock = lc->sock;
                c->listener = lc;
                c->sa = sa;
                c->proto_handler = lc->proto_handler;
                c->user_data = lc->user_data;
                c->recv_mbuf_limit = lc->recv_mbuf_limit;
                c->flags = VN_F_UDP | VN_F_SEND_AND_CLOSE;
                vn_add_conn(lc->mgr, c);
                vn_call(c, nullptr, c->user_data, VN_EV_ACCEPT, &c->sa);
            }
        }
    }

    if (c != nullptr) {
        char ip[INET_ADDRSTRLEN];
        VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p <- %d bytes from %s:%d", (void *)c, n,
                                      dotted(c->sa, ip, sizeof ip), ntohs(c->sa.sin_port)));
        bool stored = true;
        if (c == lc)
            lc->recv_mbuf.len += (size_t)n;
        else if (n > 0)
            stored = mbuf_append(&c->recv_mbuf, dst, (size_t)n) == (size_t)n;
        if (c != lc)
            mbuf_trim(&lc->recv_mbuf);
        c->last_io_time = lc->last_io_time = vn_now_secs();
        if (stored && n > 0) {
            if (lc->mgr->hexdump_file != nullptr) {
                const char *bytes = c->recv_mbuf.buf + c->recv_mbuf.len - n;
                vn_hexdump_connection(c, lc->mgr->hexdump_file, bytes, n, VN_EV_RECV);
            }
            int num = n;
            vn_call(c, nullptr, c->user_data, VN_EV_RECV, &num);
        }
    }
    mbuf_free(&lc->recv_mbuf);
    return n;
}

void vn_if_can_recv_cb(vn_connection *nc)
{
    vn_do_recv(nc);
}

namespace
{

// Segments of one vectored write step: the send buffer's bytes and the pieces between them.
constexpr int kMaxIovPerStep = 64;

// Writes the gathered segments with the interface: one writev() on the socket interfaces,
// which own the descriptor, otherwise one send operation per segment until one falls short.
int send_segments(vn_connection *nc, const iovec *iov, int cnt)
{
    if (vn_iface_sends_vectors(nc->iface))
        return vn_sock_sendv(nc, iov, cnt);
    int total = 0;
    for (int i = 0; i < cnt; i++) {
        int n = nc->iface->vtable->tcp_send(nc, iov[i].iov_base, iov[i].iov_len);
        if (n < 0)
            return total > 0 ? total : n;
        total += n;
        if (static_cast<size_t>(n) < iov[i].iov_len)
            break;
    }
    return total;
}

// The traffic dump of n bytes sent from the segments, as one record.
void dump_segments(vn_connection *nc, const iovec *iov, int cnt, int n)
{
    if (cnt == 1 || static_cast<size_t>(n) <= iov[0].iov_len) {
        vn_hexdump_connection(nc, nc->mgr->hexdump_file, iov[0].iov_base, n, VN_EV_SEND);
        return;
    }
    auto *bytes = static_cast<char *>(malloc(static_cast<size_t>(n)));
    if (bytes == nullptr)
        return;
    size_t at = 0;
    for (int i = 0; i < cnt && at < static_cast<size_t>(n); i++) {
        size_t part = iov[i].iov_len < n - at ? iov[i].iov_len : n - at;
        memcpy(bytes + at, iov[i].iov_base, part);
        at += part;
    }
    vn_hexdump_connection(nc, nc->mgr->hexdump_file, bytes, n, VN_EV_SEND);
    free(bytes);
}

// One write of `amount` bytes from the front of what is queued, with its VN_EV_SEND.
// Returns what the send operation returned.
int send_step(vn_connection *nc, size_t amount)
{
    int n = 0;
    if (amount != 0) {
        const vn_iface_vtable *vt = nc->iface->vtable;
        if (has_pieces(nc) && !(nc->flags & VN_F_UDP)) {
            iovec iov[kMaxIovPerStep];
            size_t total = 0;
            int cnt = send_queue_gather(nc, iov, kMaxIovPerStep, amount, &total);
            n = send_segments(nc, iov, cnt);
            if (n > 0 && nc->mgr->hexdump_file != nullptr)
                dump_segments(nc, iov, cnt, n);
        } else {
            n = (nc->flags & VN_F_UDP) ? vt->udp_send(nc, nc->send_mbuf.buf, amount)
                                       : vt->tcp_send(nc, nc->send_mbuf.buf, amount);
            if (n > 0 && nc->mgr->hexdump_file != nullptr)
                vn_hexdump_connection(nc, nc->mgr->hexdump_file, nc->send_mbuf.buf, n, VN_EV_SEND);
        }
        VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p -> %d bytes", (void *)nc, n));
    }
    if (n < 0) {
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
    } else if (n > 0) {
        nc->last_io_time = vn_now_secs();
        if (has_pieces(nc))
            send_queue_consume(nc, static_cast<size_t>(n));
        else
            mbuf_remove(&nc->send_mbuf, (size_t)n);
        // A drained buffer of at most two send steps stays for the bytes of the next turns,
        // so that a busy connection does not grow it from nothing each turn; vn_if_poll
        // gives it back once the connection is idle.
        if (nc->send_mbuf.len > 0 || nc->send_mbuf.size / 2 > nc->mgr->send_step)
            mbuf_trim(&nc->send_mbuf);
    }
    if (n != 0) {
        int num = n;
        vn_call(nc, nullptr, nc->user_data, VN_EV_SEND, &num);
    }
    return n;
}

} // namespace

void vn_if_can_send_cb(vn_connection *nc)
{
    if (nc->flags & (VN_F_CLOSE_IMMEDIATELY | VN_F_CONNECTING))
        return;
    if (nc->flags & VN_F_UDP) {
        send_step(nc, nc->send_mbuf.len); // one datagram
        return;
    }
    if (nc->flags & VN_F_LISTENING)
        return;
    // Steps of at most the send step while the socket takes all it is given. Bytes that
    // handlers queue on VN_EV_SEND go out in the same turn.
    const size_t limit = nc->mgr->send_step;
    for (int step = 0; step < kMaxIoStepsPerPoll; step++) {
        size_t queued = queued_bytes(nc);
        size_t amount = queued < limit ? queued : limit;
        int n = send_step(nc, amount);
        if (n <= 0 || static_cast<size_t>(n) < amount || queued_bytes(nc) == 0 ||
            (nc->flags & VN_F_CLOSE_IMMEDIATELY))
            break;
    }
}

void vn_if_connect_cb(vn_connection *nc, int err)
{
    char ip[INET_ADDRSTRLEN];
    VN_LOG(KT_LOG_DEBUG, ("%p %s://%s:%hu -> %d", (void *)nc, proto_name(nc),
                          dotted(nc->sa, ip, sizeof ip), ntohs(nc->sa.sin_port), err));
    nc->flags &= ~VN_F_CONNECTING;
    if (err != 0)
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
    int result = err;
    vn_call(nc, nullptr, nc->user_data, VN_EV_CONNECT, &result);
}

int vn_if_poll(vn_connection *nc, double now)
{
    if (nc->flags & VN_F_CLOSE_IMMEDIATELY) {
        vn_close_conn(nc);
        return 0;
    }
    if ((nc->flags & VN_F_SEND_AND_CLOSE) && queued_bytes(nc) == 0) {
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
        vn_close_conn(nc);
        return 0;
    }
    int64_t secs = (int64_t)now;
    // An empty send buffer (and queue of pieces) kept for a busy connection goes back once it
    // has had no traffic since the last whole second.
    if (nc->send_mbuf.len == 0 && nc->send_mbuf.buf != nullptr && nc->last_io_time < secs)
        mbuf_free(&nc->send_mbuf);
    send_queue_trim_idle(nc, secs);
    vn_timer(nc, now);
    vn_call(nc, nullptr, nc->user_data, VN_EV_POLL, &secs);
    return 1;
}

void vn_close_conn(vn_connection *nc)
{
    nc->flags |= VN_F_CLOSE_IMMEDIATELY;
    if (is_udp_listener(nc))
        detach_udp_peers(nc);
    vn_remove_conn(nc);
    nc->iface->vtable->destroy_conn(nc);
    vn_call(nc, nullptr, nc->user_data, VN_EV_CLOSE, nullptr);
    vn_destroy_conn(nc, 0);
}

void vn_destroy_conn(vn_connection *nc, int destroy_if)
{
    if (nc->sock != -1) {
        VN_LOG(KT_LOG_DEBUG, ("%p 0x%lx %d", (void *)nc, (unsigned long)nc->flags, destroy_if));
    }
    if (destroy_if && nc->iface != nullptr)
        nc->iface->vtable->destroy_conn(nc);
    if (nc->proto_data != nullptr && nc->proto_data_destructor != nullptr)
        nc->proto_data_destructor(nc->proto_data);
    send_queue_free(nc);
    mbuf_free(&nc->recv_mbuf);
    mbuf_free(&nc->send_mbuf);
    memset(nc, 0, sizeof(*nc));
    free(nc);
}

void vn_send(vn_connection *nc, const void *data, int len)
{
    nc->last_io_time = vn_now_secs();
    if (data == nullptr || len <= 0)
        return;
    if (mbuf_append(&nc->send_mbuf, data, (size_t)len) != (size_t)len) {
        // Out of memory. What is queued may now stop in the middle of a message (a head
        // built by several calls, a frame), and such a stream must never reach the peer:
        // the connection closes without sending anything more.
        VN_LOG(KT_LOG_ERROR, ("%p cannot queue %d bytes", (void *)nc, len));
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
    }
}

void vn_send_bytes(vn_connection *nc, const void *data, size_t len)
{
    auto *p = static_cast<const char *>(data);
    do {
        int piece = len < (size_t)INT_MAX ? (int)len : INT_MAX;
        vn_send(nc, p, piece);
        p += piece;
        len -= (size_t)piece;
    } while (len > 0);
}

namespace
{

// Connections that cannot take bytes at once (the order of what is queued must stay) or that
// cannot send now.
bool writes_at_once(const vn_connection *nc)
{
    constexpr uint64_t kCannotSendNow =
        VN_F_UDP | VN_F_LISTENING | VN_F_RESOLVING | VN_F_CONNECTING | VN_F_CLOSE_IMMEDIATELY;
    return queued_bytes(nc) == 0 && !(nc->flags & kCannotSendNow) && nc->sock >= 0 &&
           nc->iface != nullptr;
}

// Hands up to len bytes to the interface's TCP send operation; returns how many it took. A
// failed send closes the connection at the next poll (the caller then queues nothing).
size_t write_at_once(vn_connection *nc, const char *data, size_t len, bool *failed)
{
    // The send operation counts in int: one call takes at most 1 GiB, the rest is queued.
    constexpr size_t kMaxPerCall = size_t{1} << 30;
    size_t amount = len < kMaxPerCall ? len : kMaxPerCall;
    int n = nc->iface->vtable->tcp_send(nc, data, amount);
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p -> %d bytes at once", (void *)nc, n));
    nc->last_io_time = vn_now_secs();
    *failed = n < 0;
    if (n < 0) {
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
        return 0;
    }
    if (n > 0 && nc->mgr->hexdump_file != nullptr)
        vn_hexdump_connection(nc, nc->mgr->hexdump_file, data, n, VN_EV_SEND);
    return static_cast<size_t>(n) < amount ? static_cast<size_t>(n) : amount;
}

// A piece shorter than this costs less copied into the send buffer than as an entry.
constexpr size_t kShareAtLeast = 2 * sizeof(send_piece);

} // namespace

void vn_send_now(vn_connection *nc, const void *data, size_t len)
{
    if (data == nullptr || len == 0)
        return;
    if (!writes_at_once(nc)) {
        vn_send_bytes(nc, data, len);
        return;
    }
    bool failed = false;
    size_t sent = write_at_once(nc, static_cast<const char *>(data), len, &failed);
    if (!failed && sent < len)
        vn_send_bytes(nc, static_cast<const char *>(data) + sent, len - sent);
}

void vn_send_shared(vn_connection *nc, vn_shared_buf *buf, size_t off, size_t len)
{
    nc->last_io_time = vn_now_secs();
    if (buf == nullptr || off >= buf->len)
        return;
    if (len > buf->len - off)
        len = buf->len - off;
    if (len < kShareAtLeast || (nc->flags & (VN_F_UDP | VN_F_LISTENING))) {
        vn_send_bytes(nc, buf->data + off, len);
        return;
    }
    if (!send_queue_push(nc, buf, off, len)) {
        // Out of memory: as with vn_send, what is queued must not reach the peer cut short.
        VN_LOG(KT_LOG_ERROR, ("%p cannot queue %lu shared bytes", (void *)nc, (unsigned long)len));
        nc->flags |= VN_F_CLOSE_IMMEDIATELY;
    }
}

void vn_send_shared_now(vn_connection *nc, vn_shared_buf *buf, size_t off, size_t len)
{
    if (buf == nullptr || off >= buf->len || len == 0)
        return;
    if (len > buf->len - off)
        len = buf->len - off;
    if (!writes_at_once(nc)) {
        vn_send_shared(nc, buf, off, len);
        return;
    }
    bool failed = false;
    size_t sent = write_at_once(nc, buf->data + off, len, &failed);
    if (!failed && sent < len)
        vn_send_shared(nc, buf, off + sent, len - sent);
}

size_t vn_send_queued(const vn_connection *nc)
{
    return queued_bytes(nc);
}

int vn_vprintf(vn_connection *nc, const char *fmt, va_list ap)
{
    formatted_text text;
    int len = text.vformat(fmt, ap);
    if (len > 0)
        vn_send(nc, text.data(), len);
    return len;
}

int vn_printf(vn_connection *nc, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int len = vn_vprintf(nc, fmt, ap);
    va_end(ap);
    return len;
}

void vn_forward(vn_connection *from, vn_connection *to)
{
    size_t total = from->recv_mbuf.len;
    vn_send_bytes(to, from->recv_mbuf.buf, total);
    mbuf_remove(&from->recv_mbuf, total);
}
