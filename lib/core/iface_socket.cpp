// The socket interface: POSIX sockets over IPv4, watched with select().
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/broadcast.hpp"
#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/internal.hpp"
#include "core/net.hpp"
#include "core/sock_state.hpp"
#include "core/socketpair.hpp"
#include "util/file.hpp"
#include "util/file_cache.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

namespace
{

// Connections the kernel completes and queues for a TCP listener before it accepts them.
constexpr int kListenBacklog = 128;

void pause_accepts(vn_connection *listener, double now)
{
    if (sock_state *st = state_of(listener))
        st->accept_resume_at = now + kAcceptBackoffSecs;
}

// FD_ISSET with the same bound as vn_add_to_set: larger descriptors are never in a set.
bool in_set(int sock, const fd_set *set)
{
    return sock >= 0 && sock < FD_SETSIZE && FD_ISSET(sock, set);
}

int error_or_one()
{
    return errno != 0 ? errno : 1;
}

// One poll's select() state.
struct poll_sets {
    fd_set read, write, except;
    int max_fd = -1;
    double min_timer = 0;   // earliest armed timer, 0 when none
    bool close_due = false; // a connection will be closed in this poll: do not wait
    double wake_at = 0;     // earliest end of an accept pause, 0 when none
};

// Descriptors at or above FD_SETSIZE cannot be watched; move such a socket below the
// limit when a lower number is free. A duplicate that is still too high (or a failed dup)
// ends the attempts for this poll. UDP peers share their listener's socket and follow it.
void move_below_setsize(vn_connection *nc, bool *may_dup)
{
    if (nc->sock < FD_SETSIZE || !*may_dup || is_udp_peer(nc))
        return;
    int old_sock = nc->sock;
    int new_sock = dup(old_sock);
    if (new_sock < 0) {
        *may_dup = false;
        return;
    }
    if (new_sock >= FD_SETSIZE) {
        close(new_sock);
        VN_LOG(KT_LOG_VERBOSE_DEBUG, ("new sock is still larger than FD_SETSIZE, disregard"));
        *may_dup = false;
        return;
    }
    vn_set_close_on_exec(new_sock); // dup() does not carry the descriptor flag over
    close(old_sock);
    nc->sock = new_sock;
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("new sock %d -> %d", old_sock, new_sock));
    if ((nc->flags & VN_F_UDP) && (nc->flags & VN_F_LISTENING)) {
        for (vn_connection *c = nc->mgr->active_connections; c != nullptr; c = c->next) {
            if (c->listener == nc && (c->flags & VN_F_UDP))
                c->sock = new_sock;
        }
    }
}

// Phase 1: which descriptors to wait for, and the earliest timer; the send budget is
// enforced with what the walk found in the send buffers.
void build_sets(vn_mgr *mgr, poll_sets *s, double now)
{
    FD_ZERO(&s->read);
    FD_ZERO(&s->write);
    FD_ZERO(&s->except);
    vn_add_to_set(mgr->ctl[1], &s->read, &s->max_fd);

    bool may_dup = true;
    size_t buffered = 0;
    for (vn_connection *nc = mgr->active_connections, *next; nc != nullptr; nc = next) {
        next = nc->next;
        buffered += nc->send_mbuf.len;
        if (close_is_due(nc))
            s->close_due = true;
        if (nc->sock != -1) {
            move_below_setsize(nc, &may_dup);
            sock_interest in = interest_of(nc, now);
            if (in.read)
                vn_add_to_set(nc->sock, &s->read, &s->max_fd);
            if (in.resume_at > 0 && (s->wake_at == 0 || in.resume_at < s->wake_at))
                s->wake_at = in.resume_at;
            if (in.write) {
                vn_add_to_set(nc->sock, &s->write, &s->max_fd);
                vn_add_to_set(nc->sock, &s->except, &s->max_fd);
            }
        }
        if (nc->ev_timer_time > 0 && (s->min_timer == 0 || nc->ev_timer_time < s->min_timer))
            s->min_timer = nc->ev_timer_time;
    }
    // Dropped connections close in this poll: the wait must not delay it.
    if (vn_mgr_enforce_send_budget(mgr, buffered))
        s->close_due = true;
}

// The wait is cut to one millisecond past the earliest timer (or accept pause), and to
// nothing when a connection is due to close.
int effective_timeout(const poll_sets &s, int timeout_ms)
{
    double wake = s.min_timer;
    if (s.wake_at > 0 && (wake == 0 || s.wake_at < wake))
        wake = s.wake_at;
    return vn_poll_timeout(wake, s.close_due, timeout_ms);
}

// Phase 2: wait. A failed or interrupted select() reports nothing ready.
int wait_for_events(vn_mgr *mgr, poll_sets *s, int timeout_ms)
{
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    int num = select(s->max_fd + 1, &s->read, &s->write, &s->except, &tv);
    if (num < 0) {
        if (errno != EINTR)
            VN_LOG(KT_LOG_ERROR, ("%p select() failed: %d", (void *)mgr, errno));
        return 0;
    }
    return num;
}

// Phase 3 and the rest: the control message first, then every connection in list order.
void handle_connections(vn_mgr *mgr, poll_sets *s, int num_ready, double now)
{
    if (num_ready > 0 && in_set(mgr->ctl[1], &s->read))
        vn_mgr_handle_ctl_sock(mgr);
    for (vn_connection *nc = mgr->active_connections, *next; nc != nullptr; nc = next) {
        next = nc->next;
        int fd_flags = 0;
        if (nc->sock != -1 && num_ready > 0) {
            if (in_set(nc->sock, &s->read) && !is_udp_peer(nc))
                fd_flags |= VN_FD_READABLE;
            if (in_set(nc->sock, &s->write))
                fd_flags |= VN_FD_WRITABLE;
            if (in_set(nc->sock, &s->except))
                fd_flags |= VN_FD_EXCEPTION;
        }
        vn_mgr_handle_conn(nc, fd_flags, now);
    }
}

// Connect completion. An immediate failure recorded in err wins over readiness, so that a
// socket that failed at once is never reported as connected.
void handle_connect(vn_connection *nc, int fd_flags)
{
    if (!(nc->flags & VN_F_CONNECTING))
        return;
    if (nc->err != 0) {
        vn_if_connect_cb(nc, nc->err);
        return;
    }
    if (fd_flags == 0)
        return;
    int result = 0;
    if (!(nc->flags & VN_F_UDP)) {
        int pending = 0;
        socklen_t len = sizeof(pending);
        if (getsockopt(nc->sock, SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
            result = 1;
        else
            result = pending == EAGAIN ? 0 : pending;
    }
    vn_if_connect_cb(nc, result);
}

void handle_readable(vn_connection *nc)
{
    if (nc->flags & VN_F_UDP)
        vn_if_can_recv_cb(nc);
    else if (nc->flags & VN_F_LISTENING)
        vn_accept_conn(nc);
    else
        vn_if_can_recv_cb(nc);
}

} // namespace

int vn_is_error()
{
    return errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void vn_set_non_blocking_mode(int sock)
{
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags != -1)
        fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

void vn_add_to_set(int sock, fd_set *set, int *max_fd)
{
    if (sock == -1 || sock < 0 || sock >= FD_SETSIZE)
        return;
    FD_SET(sock, set);
    if (*max_fd == -1 || *max_fd < sock)
        *max_fd = sock;
}

int vn_poll_timeout(double wake, bool close_due, int timeout_ms)
{
    if (wake > 0) {
        double ms = (wake - vn_time()) * 1000 + 1;
        if ((double)timeout_ms > ms)
            timeout_ms = (int)ms;
    }
    if (close_due || timeout_ms < 0)
        timeout_ms = 0;
    return timeout_ms;
}

int vn_open_listening_socket(socket_address *sa, int type, int proto)
{
    unique_fd sock(socket(sa->sin_family, type | SOCK_CLOEXEC, proto));
    if (!sock)
        return -1;
    int on = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        return -1;
    if (bind(sock.get(), reinterpret_cast<const sockaddr *>(sa), sizeof(*sa)) != 0)
        return -1;
    if (type == SOCK_STREAM && listen(sock.get(), kListenBacklog) != 0)
        return -1;
    vn_set_non_blocking_mode(sock.get());
    socklen_t len = sizeof(*sa);
    getsockname(sock.get(), reinterpret_cast<sockaddr *>(sa), &len);
    return sock.release();
}

int vn_accept_conn(vn_connection *listener)
{
    socket_address sa;
    memset(&sa, 0, sizeof(sa));
    socklen_t len = sizeof(sa);
    unique_fd sock(accept4(listener->sock, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC));
    if (!sock) {
        if (vn_is_error()) {
            int err = errno;
            VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p: failed to accept: %d", (void *)listener, err));
            // Out of descriptors or memory: the connection waits in the backlog while the
            // listener rests, instead of waking every poll for it. Files the manager keeps
            // open are given back first, and the next poll accepts again.
            vn_file_cache *files = listener->mgr != nullptr ? listener->mgr->file_cache : nullptr;
            bool out_of_fds = err == EMFILE || err == ENFILE;
            bool gave_back = out_of_fds && file_cache_give_back(files);
            if (!gave_back && (out_of_fds || err == ENOBUFS || err == ENOMEM))
                pause_accepts(listener, vn_time());
        }
        return 0;
    }
    if (sock.get() >= FD_SETSIZE && !vn_iface_takes_high_fds(listener->iface)) {
        // select() cannot watch this descriptor, so the connection could be neither served
        // nor refused later: it is refused now, closed at once (under a lower number when
        // one is free).
        unique_fd low(dup(sock.get()));
        if (!low || low.get() >= FD_SETSIZE) {
            VN_LOG(KT_LOG_DEBUG, ("%p no descriptor below %d for a new connection, refusing it",
                                  (void *)listener, FD_SETSIZE));
            return 0;
        }
        vn_set_close_on_exec(low.get());
        sock = std::move(low);
    }
    vn_connection *nc = vn_if_accept_new_conn(listener);
    if (nc == nullptr)
        return 0;
    char ip[INET_ADDRSTRLEN];
    VN_LOG(KT_LOG_VERBOSE_DEBUG,
           ("%p conn from %s:%d", (void *)nc, dotted(sa, ip, sizeof ip), ntohs(sa.sin_port)));
    vn_sock_set(nc, sock.release());
    vn_if_accept_tcp_cb(nc, &sa, len);
    return 1;
}

void vn_mgr_handle_conn(vn_connection *nc, int fd_flags, double now)
{
    if (fd_flags != 0) {
        VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p fd=%d fd_flags=%d nc_flags=0x%lx rmbl=%d smbl=%d",
                                      (void *)nc, nc->sock, fd_flags, (unsigned long)nc->flags,
                                      (int)nc->recv_mbuf.len, (int)nc->send_mbuf.len));
    }
    if (!vn_if_poll(nc, now))
        return; // closed and freed
    handle_connect(nc, fd_flags);
    if (fd_flags & VN_FD_READABLE)
        handle_readable(nc);
    if (fd_flags & VN_FD_WRITABLE)
        vn_if_can_send_cb(nc);
    if (fd_flags != 0) {
        VN_LOG(KT_LOG_VERBOSE_DEBUG,
               ("%p after fd=%d nc_flags=0x%lx rmbl=%d smbl=%d", (void *)nc, nc->sock,
                (unsigned long)nc->flags, (int)nc->recv_mbuf.len, (int)nc->send_mbuf.len));
    }
}

namespace
{

// The operations.

void sock_init(vn_iface *iface)
{
    vn_mgr *mgr = iface->mgr;
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p using select()", (void *)mgr));
    if (mgr->ctl[0] == -1 && mgr->ctl[1] == -1)
        vn_socketpair(mgr->ctl, VN_SOCK_DGRAM);
}

void sock_free(vn_iface *)
{
}

void sock_add_conn(vn_connection *)
{
}

void sock_remove_conn(vn_connection *)
{
}

int64_t sock_poll(vn_iface *iface, int timeout_ms)
{
    vn_mgr *mgr = iface->mgr;
    poll_sets s;
    build_sets(mgr, &s, vn_time());
    int num_ready = wait_for_events(mgr, &s, effective_timeout(s, timeout_ms));
    double now = vn_time();
    handle_connections(mgr, &s, num_ready, now);
    return (int64_t)now;
}

int listen_on(vn_connection *nc, socket_address *sa, int type)
{
    errno = 0;
    int sock = vn_open_listening_socket(sa, type, 0);
    if (sock < 0)
        return error_or_one();
    vn_sock_set(nc, sock);
    return 0;
}

int sock_listen_tcp(vn_connection *nc, socket_address *sa)
{
    return listen_on(nc, sa, SOCK_STREAM);
}

int sock_listen_udp(vn_connection *nc, socket_address *sa)
{
    return listen_on(nc, sa, SOCK_DGRAM);
}

void sock_connect_tcp(vn_connection *nc, const socket_address *sa)
{
    errno = 0;
    // Close-on-exec like every other socket, so child processes do not inherit it.
    unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        nc->err = error_or_one();
        return;
    }
    vn_set_non_blocking_mode(sock.get());
    int rc = connect(sock.get(), reinterpret_cast<const sockaddr *>(sa), sizeof(*sa));
    int saved = errno;
    nc->err = (rc < 0 && vn_is_error()) ? saved : 0;
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p sock %d rc %d errno %d err %d", (void *)nc, sock.get(), rc,
                                  rc < 0 ? saved : 0, nc->err));
    // A connect that failed at once keeps no socket; the error is reported at the next poll.
    if (nc->err == 0)
        nc->sock = sock.release();
}

void sock_connect_udp(vn_connection *nc)
{
    errno = 0;
    // Non-blocking, so that a full socket buffer leaves the datagram queued instead of
    // stopping the loop.
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) {
        nc->err = error_or_one();
        return;
    }
    if (nc->flags & VN_F_ENABLE_BROADCAST) {
        int on = 1;
        if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
            nc->err = error_or_one();
            return;
        }
    }
    nc->err = 0;
    nc->sock = sock.release();
}

int map_io_result(ssize_t n)
{
    if (n < 0)
        return vn_is_error() ? -1 : 0;
    return (int)n;
}

int sock_tcp_send(vn_connection *nc, const void *buf, size_t len)
{
    return map_io_result(send(nc->sock, buf, len, MSG_NOSIGNAL));
}

// sendmsg() is writev() with flags: MSG_NOSIGNAL as for send().
int sock_tcp_sendv(vn_connection *nc, const iovec *iov, int cnt)
{
    msghdr msg{};
    msg.msg_iov = const_cast<iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(cnt);
    return map_io_result(sendmsg(nc->sock, &msg, MSG_NOSIGNAL));
}

int sock_udp_send(vn_connection *nc, const void *buf, size_t len)
{
    return map_io_result(sendto(nc->sock, buf, len, MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr *>(&nc->sa), sizeof(nc->sa)));
}

int sock_tcp_recv(vn_connection *nc, void *buf, size_t len)
{
    ssize_t n = recv(nc->sock, buf, len, 0);
    if (n == 0 && len > 0) {
        nc->flags |= VN_F_SEND_AND_CLOSE; // the peer closed its side
        if (sock_state *st = state_of(nc))
            st->peer_closed = true;
        return 0;
    }
    return map_io_result(n);
}

int sock_udp_recv(vn_connection *nc, void *buf, size_t len, socket_address *sa, size_t *sa_len)
{
    socklen_t sl = (socklen_t)*sa_len;
    ssize_t n = recvfrom(nc->sock, buf, len, 0, reinterpret_cast<sockaddr *>(sa), &sl);
    // Without a datagram there is no sender: report an address length of 0.
    *sa_len = n < 0 ? 0 : (size_t)sl;
    return map_io_result(n);
}

int sock_create_conn(vn_connection *)
{
    return 1;
}

void sock_destroy_conn(vn_connection *nc)
{
    // A UDP peer shares its listener's socket, which stays open.
    if (nc->sock != -1 && !is_udp_peer(nc))
        close(nc->sock);
    nc->sock = -1;
    free_state(nc);
}

void sock_sock_set(vn_connection *nc, int sock)
{
    vn_set_non_blocking_mode(sock);
    vn_set_close_on_exec(sock);
    nc->sock = sock;
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p %d", (void *)nc, sock));
}

void sock_get_conn_addr(vn_connection *nc, int remote, socket_address *sa)
{
    if ((nc->flags & VN_F_UDP) && remote) {
        memcpy(sa, &nc->sa, sizeof(*sa)); // the datagram socket is not connected
        return;
    }
    memset(sa, 0, sizeof(*sa));
    socklen_t len = sizeof(*sa);
    if (nc->sock == -1)
        return;
    if (remote)
        getpeername(nc->sock, reinterpret_cast<sockaddr *>(sa), &len);
    else
        getsockname(nc->sock, reinterpret_cast<sockaddr *>(sa), &len);
}

constexpr vn_iface_vtable socket_ops = {
    .init = sock_init,
    .free = sock_free,
    .add_conn = sock_add_conn,
    .remove_conn = sock_remove_conn,
    .poll = sock_poll,
    .listen_tcp = sock_listen_tcp,
    .listen_udp = sock_listen_udp,
    .connect_tcp = sock_connect_tcp,
    .connect_udp = sock_connect_udp,
    .tcp_send = sock_tcp_send,
    .udp_send = sock_udp_send,
    .tcp_recv = sock_tcp_recv,
    .udp_recv = sock_udp_recv,
    .create_conn = sock_create_conn,
    .destroy_conn = sock_destroy_conn,
    .sock_set = sock_sock_set,
    .get_conn_addr = sock_get_conn_addr,
};

} // namespace

bool vn_iface_takes_high_fds(const vn_iface *iface)
{
    return iface != nullptr && iface->vtable->poll != sock_poll;
}

bool vn_iface_sends_vectors(const vn_iface *iface)
{
    if (iface == nullptr)
        return false;
    const vn_iface_vtable *vt = iface->vtable;
    return vt == &vn_socket_iface_vtable || vt == &vn_default_iface_vtable
#if defined(__linux__)
           || vt == &vn_epoll_iface_vtable
#endif
        ;
}

int vn_sock_sendv(vn_connection *nc, const iovec *iov, int cnt)
{
    return sock_tcp_sendv(nc, iov, cnt);
}

extern constinit const vn_iface_vtable vn_socket_iface_vtable = socket_ops;
extern constinit const vn_iface_vtable vn_default_iface_vtable = socket_ops;
