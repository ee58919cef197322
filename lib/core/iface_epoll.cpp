// The epoll interface: the socket interface's operations with the wait done by epoll instead of
// select(), so descriptors are not limited to FD_SETSIZE and a wait costs the number of ready
// sockets rather than the highest descriptor.
//
// Level-triggered, on purpose. The core bounds the work one readiness gets (at most a number of
// read and write steps per poll, no reads while the receive buffer is at its limit, one accept
// per listener per poll), so a socket may still hold bytes or connections after its turn. With
// level triggering epoll reports it again at the next poll, exactly as select() does, and both
// interfaces deliver the same events for the same traffic. Edge triggering would report it only
// when something new arrives, so the core would have to drain every socket to EAGAIN, and those
// bounds, which keep one busy peer from starving the others, would go.
//
// What each descriptor is watched for is worked out at every poll with the same rules as the
// select() interface, and written to the kernel only when it changed: an idle connection costs
// no system call per poll. Bytes queued on a connection whose send buffer was empty are written
// at the next poll without asking the kernel first (see may_write_first).
#if defined(__linux__)

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/broadcast.hpp"
#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/internal.hpp"
#include "core/sock_state.hpp"
#include "core/socketpair.hpp"
#include "util/log.hpp"

namespace
{

constexpr uint8_t kWantRead = 1;
constexpr uint8_t kWantWrite = 2;

// A growable array of plain values; false when memory cannot be obtained.
template <class T> struct plain_array {
    T *items = nullptr;
    size_t len = 0, cap = 0;

    bool reserve(size_t n)
    {
        if (n <= cap)
            return true;
        size_t want = cap == 0 ? 64 : cap;
        while (want < n)
            want *= 2;
        void *p = realloc(items, want * sizeof(T));
        if (p == nullptr)
            return false;
        items = static_cast<T *>(p);
        memset(items + cap, 0, (want - cap) * sizeof(T)); // new entries start zeroed
        cap = want;
        return true;
    }
    bool push(T v)
    {
        if (!reserve(len + 1))
            return false;
        items[len++] = v;
        return true;
    }
    void release()
    {
        free(items);
        *this = plain_array{};
    }
};

// Per descriptor number: what the kernel has been told, what this poll wants, and which poll
// last looked at it.
struct fd_entry {
    uint8_t registered;    // kWant* bits given to epoll, 0 when the descriptor is not in the set
    uint8_t wanted;        // kWant* bits of this poll (valid when mark is this poll's)
    uint8_t ready;         // VN_FD_* bits reported by this poll's wait
    uint8_t write_first;   // this poll writes without asking the kernel (see plan_wait)
    uint8_t write_tried;   // a write without asking was made since the send buffer was empty
    uint32_t mark;         // the poll that last computed `wanted`
    vn_connection *writer; // the connection written to without asking in this poll, or null
};

struct poller {
    int epfd = -1;
    uint32_t generation = 0;
    plain_array<fd_entry> fds;       // indexed by descriptor number
    plain_array<int> touched;        // descriptors looked at by this poll
    plain_array<int> in_set;         // descriptors registered with epoll
    plain_array<int> first_writers;  // descriptors this poll writes to without asking
    plain_array<epoll_event> events; // room for every registered descriptor
};

poller *poller_of(const vn_iface *iface)
{
    return static_cast<poller *>(iface->data);
}

uint32_t epoll_bits(uint8_t want)
{
    uint32_t ev = 0;
    if (want & kWantRead)
        ev |= EPOLLIN;
    if (want & kWantWrite)
        ev |= EPOLLOUT | EPOLLPRI; // select()'s write and exception sets go together
    return ev;
}

// Readiness as select() reports it on Linux: hang-ups and errors make a watched socket
// readable, errors make it writable, urgent data is the exceptional condition. Directions
// that were not asked for are left out (epoll reports errors and hang-ups regardless).
int fd_flags_of(uint32_t ev, uint8_t want)
{
    int flags = 0;
    if ((want & kWantRead) && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        flags |= VN_FD_READABLE;
    if ((want & kWantWrite) && (ev & (EPOLLOUT | EPOLLERR)))
        flags |= VN_FD_WRITABLE;
    if ((want & kWantWrite) && (ev & EPOLLPRI))
        flags |= VN_FD_EXCEPTION;
    return flags;
}

// Tells the kernel what `fd` is watched for now. A descriptor the kernel dropped on its own
// (closed elsewhere, its number reused) or one it already has is handled either way round.
void update_kernel(poller *p, int fd, uint8_t want)
{
    fd_entry &e = p->fds.items[fd];
    if (want == e.registered)
        return;
    epoll_event ev{};
    ev.data.fd = fd;
    ev.events = epoll_bits(want);
    int rc;
    if (want == 0) {
        rc = epoll_ctl(p->epfd, EPOLL_CTL_DEL, fd, &ev);
    } else if (e.registered == 0) {
        rc = epoll_ctl(p->epfd, EPOLL_CTL_ADD, fd, &ev);
        if (rc != 0 && errno == EEXIST)
            rc = epoll_ctl(p->epfd, EPOLL_CTL_MOD, fd, &ev);
    } else {
        rc = epoll_ctl(p->epfd, EPOLL_CTL_MOD, fd, &ev);
        if (rc != 0 && errno == ENOENT)
            rc = epoll_ctl(p->epfd, EPOLL_CTL_ADD, fd, &ev);
    }
    if (rc != 0 && want != 0) {
        VN_LOG(KT_LOG_ERROR, ("epoll cannot watch %d: %d", fd, errno));
        want = 0; // not watched, like a descriptor select() cannot take
    }
    e.registered = want;
}

// The entry of `fd` for this poll, its wishes reset when this poll first looks at it; null
// when memory cannot be obtained. Several connections may share one descriptor (a UDP
// listener and its peers), and their wishes add up.
fd_entry *entry_for(poller *p, int fd)
{
    if (fd < 0 || !p->fds.reserve((size_t)fd + 1))
        return nullptr;
    fd_entry &e = p->fds.items[fd];
    if (e.mark != p->generation) {
        if (!p->touched.push(fd))
            return nullptr;
        e.mark = p->generation;
        e.wanted = 0;
        e.write_first = 0;
    }
    return &e;
}

// A TCP connection whose send buffer was empty after its last turn, and has bytes queued
// since (a message fanned out to every user, a reply to what it sent), is written to at once,
// as if the kernel had said it takes more, which it nearly always does: watching for that
// would cost two epoll_ctl() calls per connection and message, more than the send() itself.
// A socket that does not take it all is watched the usual way from the next poll on, until
// its buffer is empty again. Nothing shows it: a write that the socket refuses dispatches no
// event, and one that it takes is what select() would have reported writable in this poll.
bool may_write_first(const vn_connection *nc, const fd_entry &e)
{
    return !(nc->flags & (VN_F_UDP | VN_F_LISTENING | VN_F_CONNECTING)) &&
           !(e.registered & kWantWrite) && !e.write_tried;
}

struct wait_plan {
    double wake = 0;        // earliest timer or end of an accept pause, 0 when none
    bool close_due = false; // or bytes are written without asking: do not wait
};

void note_wake(wait_plan *w, double at)
{
    if (at > 0 && (w->wake == 0 || at < w->wake))
        w->wake = at;
}

// Phase 1: what to wait for, with the select() interface's rules; the kernel learns the
// changes, and descriptors nobody wants any more leave the set.
wait_plan plan_wait(vn_mgr *mgr, poller *p, double now)
{
    wait_plan w;
    p->generation++;
    if (p->generation == 0) // after wrapping around, no stale mark may look current
        p->generation = 1;
    p->touched.len = 0;
    p->first_writers.len = 0;
    if (fd_entry *e = entry_for(p, mgr->ctl[1]))
        e->wanted |= kWantRead;
    size_t buffered = 0;
    for (vn_connection *nc = mgr->active_connections; nc != nullptr; nc = nc->next) {
        buffered += nc->send_mbuf.len;
        if (close_is_due(nc))
            w.close_due = true;
        if (nc->sock != -1) {
            sock_interest in = interest_of(nc, now);
            note_wake(&w, in.resume_at);
            fd_entry *e = entry_for(p, nc->sock);
            if (e == nullptr)
                continue;
            if (in.read)
                e->wanted |= kWantRead;
            if (!in.write) {
                e->write_tried = 0;
            } else if (may_write_first(nc, *e) && p->first_writers.push(nc->sock)) {
                e->write_first = 1;
                e->write_tried = 1;
                e->writer = nc;
                w.close_due = true;
            } else {
                e->wanted |= kWantWrite;
            }
        }
        note_wake(&w, nc->ev_timer_time > 0 ? nc->ev_timer_time : 0);
    }
    // Dropped connections close in this poll: the wait must not delay it.
    if (vn_mgr_enforce_send_budget(mgr, buffered))
        w.close_due = true;

    for (size_t i = 0; i < p->in_set.len; i++) {
        int fd = p->in_set.items[i];
        if ((size_t)fd < p->fds.cap && p->fds.items[fd].mark != p->generation)
            update_kernel(p, fd, 0);
    }
    p->in_set.len = 0;
    for (size_t i = 0; i < p->touched.len; i++) {
        int fd = p->touched.items[i];
        update_kernel(p, fd, p->fds.items[fd].wanted);
        if (p->fds.items[fd].registered != 0 && !p->in_set.push(fd))
            update_kernel(p, fd, 0); // cannot be tracked, so it must not stay watched
    }
    return w;
}

// Phase 2: wait; every ready descriptor's flags are kept for the walk, and the connections
// written to without asking count as writable. A failed or interrupted wait reports nothing
// ready.
int wait_ready(vn_mgr *mgr, poller *p, int timeout_ms)
{
    size_t room = p->in_set.len > 0 ? p->in_set.len : 1;
    if (!p->events.reserve(room))
        room = p->events.cap > 0 ? p->events.cap : 0;
    if (room == 0)
        return (int)p->first_writers.len;
    int n = epoll_wait(p->epfd, p->events.items, (int)room, timeout_ms);
    if (n < 0) {
        if (errno != EINTR)
            VN_LOG(KT_LOG_ERROR, ("%p epoll_wait() failed: %d", (void *)mgr, errno));
        return 0;
    }
    for (int i = 0; i < n; i++) {
        int fd = p->events.items[i].data.fd;
        fd_entry &e = p->fds.items[fd];
        e.ready = (uint8_t)fd_flags_of(p->events.items[i].events, e.registered);
    }
    p->events.len = (size_t)n;
    for (size_t i = 0; i < p->first_writers.len; i++) {
        fd_entry &e = p->fds.items[p->first_writers.items[i]];
        if (e.write_first)
            e.ready |= VN_FD_WRITABLE;
    }
    return n + (int)p->first_writers.len;
}

int ready_flags(const poller *p, const vn_connection *nc, int num_ready)
{
    if (nc->sock < 0 || num_ready == 0 || (size_t)nc->sock >= p->fds.cap)
        return 0;
    int flags = p->fds.items[nc->sock].ready;
    if (is_udp_peer(nc))
        flags &= ~VN_FD_READABLE; // the listener reads the peers' datagrams
    return flags;
}

// Phase 3: the control message first, then every connection in list order.
void handle_connections(vn_mgr *mgr, poller *p, int num_ready, double now)
{
    if (num_ready > 0 && mgr->ctl[1] != -1 && (size_t)mgr->ctl[1] < p->fds.cap &&
        (p->fds.items[mgr->ctl[1]].ready & VN_FD_READABLE)) {
        vn_mgr_handle_ctl_sock(mgr);
    }
    for (vn_connection *nc = mgr->active_connections, *next; nc != nullptr; nc = next) {
        next = nc->next;
        vn_mgr_handle_conn(nc, ready_flags(p, nc, num_ready), now);
    }
    for (size_t i = 0; i < p->events.len; i++)
        p->fds.items[p->events.items[i].data.fd].ready = 0;
    // A connection that the write emptied may be written to without asking again: under a
    // steady fan-out its buffer fills anew after its turn, and is never seen empty before the
    // wait. One closed in this poll has left its entry (ep_destroy_conn).
    for (size_t i = 0; i < p->first_writers.len; i++) {
        fd_entry &e = p->fds.items[p->first_writers.items[i]];
        e.ready = 0;
        if (e.writer != nullptr && queued_bytes(e.writer) == 0)
            e.write_tried = 0;
        e.writer = nullptr;
    }
    p->events.len = 0;
    p->first_writers.len = 0;
}

// The operations.

void ep_init(vn_iface *iface)
{
    vn_mgr *mgr = iface->mgr;
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p using epoll", (void *)mgr));
    auto *p = new (std::nothrow) poller{};
    if (p != nullptr) {
        p->epfd = epoll_create1(EPOLL_CLOEXEC);
        if (p->epfd < 0)
            VN_LOG(KT_LOG_ERROR, ("%p cannot create an epoll instance: %d", (void *)mgr, errno));
    }
    iface->data = p;
    if (mgr->ctl[0] == -1 && mgr->ctl[1] == -1)
        vn_socketpair(mgr->ctl, VN_SOCK_DGRAM);
}

void ep_free(vn_iface *iface)
{
    poller *p = poller_of(iface);
    if (p == nullptr)
        return;
    if (p->epfd >= 0)
        close(p->epfd);
    p->fds.release();
    p->touched.release();
    p->in_set.release();
    p->first_writers.release();
    p->events.release();
    delete p;
    iface->data = nullptr;
}

void ep_add_conn(vn_connection *)
{
}

void ep_remove_conn(vn_connection *)
{
}

// Without an epoll instance nothing can be waited for; connections still get their
// housekeeping, and the wait is a plain sleep so the loop does not spin.
int64_t ep_poll(vn_iface *iface, int timeout_ms)
{
    vn_mgr *mgr = iface->mgr;
    poller *p = poller_of(iface);
    if (p == nullptr || p->epfd < 0) {
        double now = vn_time();
        for (vn_connection *nc = mgr->active_connections, *next; nc != nullptr; nc = next) {
            next = nc->next;
            vn_mgr_handle_conn(nc, 0, now);
        }
        return (int64_t)now;
    }
    wait_plan w = plan_wait(mgr, p, vn_time());
    int num_ready = wait_ready(mgr, p, vn_poll_timeout(w.wake, w.close_due, timeout_ms));
    double now = vn_time();
    handle_connections(mgr, p, num_ready, now);
    return (int64_t)now;
}

// Sockets are opened, read, written and addressed exactly as by the select() interface.

int ep_listen_tcp(vn_connection *nc, socket_address *sa)
{
    return vn_socket_iface_vtable.listen_tcp(nc, sa);
}

int ep_listen_udp(vn_connection *nc, socket_address *sa)
{
    return vn_socket_iface_vtable.listen_udp(nc, sa);
}

void ep_connect_tcp(vn_connection *nc, const socket_address *sa)
{
    vn_socket_iface_vtable.connect_tcp(nc, sa);
}

void ep_connect_udp(vn_connection *nc)
{
    vn_socket_iface_vtable.connect_udp(nc);
}

int ep_tcp_send(vn_connection *nc, const void *buf, size_t len)
{
    return vn_socket_iface_vtable.tcp_send(nc, buf, len);
}

int ep_udp_send(vn_connection *nc, const void *buf, size_t len)
{
    return vn_socket_iface_vtable.udp_send(nc, buf, len);
}

int ep_tcp_recv(vn_connection *nc, void *buf, size_t len)
{
    return vn_socket_iface_vtable.tcp_recv(nc, buf, len);
}

int ep_udp_recv(vn_connection *nc, void *buf, size_t len, socket_address *sa, size_t *sa_len)
{
    return vn_socket_iface_vtable.udp_recv(nc, buf, len, sa, sa_len);
}

int ep_create_conn(vn_connection *nc)
{
    return vn_socket_iface_vtable.create_conn(nc);
}

// The descriptor leaves the epoll set before it is closed: a child process that still holds a
// copy would otherwise keep it registered, reporting events for a number that may be reused.
void ep_destroy_conn(vn_connection *nc)
{
    poller *p = nc->iface != nullptr ? poller_of(nc->iface) : nullptr;
    if (p != nullptr && p->epfd >= 0 && nc->sock >= 0 && !is_udp_peer(nc) &&
        (size_t)nc->sock < p->fds.cap) {
        update_kernel(p, nc->sock, 0);
        fd_entry &e = p->fds.items[nc->sock];
        e.ready = 0;
        e.writer = nullptr;
        e.write_tried = 0;
    }
    vn_socket_iface_vtable.destroy_conn(nc);
}

void ep_sock_set(vn_connection *nc, int sock)
{
    vn_socket_iface_vtable.sock_set(nc, sock);
}

void ep_get_conn_addr(vn_connection *nc, int remote, socket_address *sa)
{
    vn_socket_iface_vtable.get_conn_addr(nc, remote, sa);
}

} // namespace

extern constinit const vn_iface_vtable vn_epoll_iface_vtable = {
    .init = ep_init,
    .free = ep_free,
    .add_conn = ep_add_conn,
    .remove_conn = ep_remove_conn,
    .poll = ep_poll,
    .listen_tcp = ep_listen_tcp,
    .listen_udp = ep_listen_udp,
    .connect_tcp = ep_connect_tcp,
    .connect_udp = ep_connect_udp,
    .tcp_send = ep_tcp_send,
    .udp_send = ep_udp_send,
    .tcp_recv = ep_tcp_recv,
    .udp_recv = ep_udp_recv,
    .create_conn = ep_create_conn,
    .destroy_conn = ep_destroy_conn,
    .sock_set = ep_sock_set,
    .get_conn_addr = ep_get_conn_addr,
};

#endif
