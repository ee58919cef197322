// The resolver's shared UDP sockets: opening and connecting them, an id of its own on one for
// every lookup, replies handed to their lookups by id, and sockets retired after a number of
// lookups or an age (see resolve_sockets.hpp for why).
#include "dns/resolve_sockets.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/conn.hpp"
#include "core/dump.hpp"
#include "core/net.hpp"
#include "dns/internal.hpp"
#include "util/log.hpp"

// The shared sockets of one manager: those that take new lookups, per name server, and the
// count of all that are open (retired ones included). It goes with the last of them.
struct vn_dns_pool {
    struct server_sockets {
        socket_address server;
        vn_connection *active[kSocketsPerServer];
        unsigned next; // the slot the next lookup goes to
    };
    std::vector<server_sockets> servers;
    unsigned open = 0; // sockets open
};

namespace
{

// A socket sees at most kLookupsPerSocket ids over its life and never gives one out twice (a
// late reply to an ended lookup must not reach a later one), so a table of twice as many slots
// never fills.
constexpr size_t kIdSlots = 2 * kLookupsPerSocket;
// Datagrams read per readiness of a socket, besides the one the core read: replies to many
// lookups wait together, and one poll takes them all, within a bound.
constexpr int kMaxDatagramsPerReadiness = 64;
constexpr size_t kDatagramBuf = 4096;
constexpr size_t kHeaderSize = 12;

struct id_slot {
    vn_connection *lookup; // null when free or when its lookup is over
    uint16_t id;
    bool used; // the id was given out
};

// The user_data of a shared socket.
struct dns_socket {
    socket_address server;
    double opened;
    unsigned lookups; // bound over its life
    unsigned bound;   // bound now
    bool retired;     // takes no new lookups
    id_slot slots[kIdSlots];
};

void dns_socket_eh(vn_connection *s, int ev, void *ev_data);

dns_socket *state_of(vn_connection *s)
{
    return s->handler == dns_socket_eh ? static_cast<dns_socket *>(s->user_data) : nullptr;
}

bool same_server(const socket_address &a, const socket_address &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Open addressing from the id's home slot; the probe ends at the first slot never used.
bool id_given(const dns_socket *st, uint16_t id)
{
    for (size_t i = 0, at = id % kIdSlots; i < kIdSlots && st->slots[at].used;
         i++, at = (at + 1) % kIdSlots)
        if (st->slots[at].id == id)
            return true;
    return false;
}

id_slot *live_slot(dns_socket *st, uint16_t id)
{
    for (size_t i = 0, at = id % kIdSlots; i < kIdSlots && st->slots[at].used;
         i++, at = (at + 1) % kIdSlots)
        if (st->slots[at].id == id)
            return st->slots[at].lookup != nullptr ? &st->slots[at] : nullptr;
    return nullptr;
}

bool give_id(dns_socket *st, uint16_t id, vn_connection *lookup)
{
    for (size_t i = 0, at = id % kIdSlots; i < kIdSlots; i++, at = (at + 1) % kIdSlots) {
        if (!st->slots[at].used) {
            st->slots[at] = id_slot{lookup, id, true};
            return true;
        }
    }
    return false;
}

vn_dns_pool::server_sockets *group_of(vn_dns_pool *pool, const socket_address &server)
{
    for (auto &g : pool->servers)
        if (same_server(g.server, server))
            return &g;
    return nullptr;
}

// The socket takes no new lookups any more; with none left it closes.
void retire(vn_connection *s, dns_socket *st)
{
    if (!st->retired) {
        st->retired = true;
        vn_dns_pool *pool = s->mgr->dns_pool;
        if (vn_dns_pool::server_sockets *g = pool != nullptr ? group_of(pool, st->server) : nullptr)
            for (auto &a : g->active)
                if (a == s)
                    a = nullptr;
    }
    if (st->bound == 0)
        s->flags |= VN_F_CLOSE_IMMEDIATELY;
}

// A socket connected to the server: the kernel then gives it only the server's datagrams,
// and picks its local port at random. A network interface of the application's own may have
// no socket behind the descriptor (ENOTSOCK): then the reply checks alone decide.
vn_connection *open_socket(vn_mgr *mgr, const socket_address &server)
{
    char ip[INET_ADDRSTRLEN], address[48];
    if (inet_ntop(AF_INET, &server.sin_addr, ip, sizeof(ip)) == nullptr)
        return nullptr;
    snprintf(address, sizeof(address), "udp://%s:%u", ip, ntohs(server.sin_port));
    auto *st = static_cast<dns_socket *>(calloc(1, sizeof(dns_socket)));
    if (st == nullptr)
        return nullptr;
    st->server = server;
    st->opened = vn_time();
    vn_connection *s = vn_connect(mgr, address, dns_socket_eh);
    if (s == nullptr) {
        free(st);
        return nullptr;
    }
    s->user_data = st;
    mgr->dns_pool->open++;
    if ((s->flags & VN_F_UDP) && s->sock >= 0 &&
        connect(s->sock, reinterpret_cast<const sockaddr *>(&s->sa), sizeof(s->sa)) != 0 &&
        errno != ENOTSOCK) {
        st->retired = true;
        s->flags |= VN_F_CLOSE_IMMEDIATELY;
        return nullptr;
    }
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p shared DNS socket %d for %s", (void *)s, s->sock, address));
    return s;
}

// One datagram that arrived on the socket: to the lookup whose id it carries.
void take(dns_socket *st, const char *buf, size_t len)
{
    uint16_t id;
    if (len < kHeaderSize)
        return;
    memcpy(&id, buf, 2);
    id_slot *slot = live_slot(st, id);
    if (slot == nullptr) {
        VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%zu bytes for no lookup", len));
        return;
    }
    vn_connection *lookup = slot->lookup;
    dns_lookup_datagram(lookup, static_cast<vn_resolve_request *>(lookup->user_data), buf, len);
}

// The datagrams waiting behind the one the core read.
void drain(vn_connection *s, dns_socket *st)
{
    size_t step = s->recv_step != 0 ? s->recv_step : s->mgr->recv_step;
    size_t room = step < kDatagramBuf ? step : kDatagramBuf; // as long as the core's reads
    for (int i = 0; i < kMaxDatagramsPerReadiness; i++) {
        if (s->flags & VN_F_CLOSE_IMMEDIATELY)
            return;
        char buf[kDatagramBuf];
        socket_address from;
        memset(&from, 0, sizeof(from));
        size_t from_len = sizeof(from);
        int n = s->iface->vtable->udp_recv(s, buf, room, &from, &from_len);
        if (n < 0) {
            s->flags |= VN_F_CLOSE_IMMEDIATELY; // as the core does after a failed read
            return;
        }
        if (n == 0 && from_len == 0)
            return; // nothing more waits
        if (from_len == sizeof(from) && !same_server(from, st->server))
            continue;
        s->last_io_time = static_cast<int64_t>(vn_time());
        if (s->mgr->hexdump_file != nullptr)
            vn_hexdump_connection(s, s->mgr->hexdump_file, buf, n, VN_EV_RECV);
        take(st, buf, static_cast<size_t>(n));
    }
}

// The socket closed: by an error of its own, or with the manager. Its lookups end with it, as
// they would with a socket of their own.
void on_close(vn_connection *s, dns_socket *st)
{
    retire(s, st);
    for (auto &slot : st->slots) {
        if (slot.lookup != nullptr) {
            vn_connection *lookup = slot.lookup;
            slot.lookup = nullptr;
            auto *req = static_cast<vn_resolve_request *>(lookup->user_data);
            if (req != nullptr) {
                req->udp = nullptr;
                dns_lookup_lost_socket(lookup);
            }
        }
    }
    s->user_data = nullptr;
    free(st);
    vn_dns_pool *pool = s->mgr->dns_pool;
    if (pool != nullptr && --pool->open == 0) {
        delete pool;
        s->mgr->dns_pool = nullptr;
    }
}

void dns_socket_eh(vn_connection *s, int ev, void *ev_data)
{
    dns_socket *st = state_of(s);
    if (st == nullptr)
        return;
    switch (ev) {
    case VN_EV_RECV: {
        int n = *static_cast<int *>(ev_data);
        const mbuf &io = s->recv_mbuf;
        if (n > 0 && static_cast<size_t>(n) <= io.len)
            take(st, io.buf + io.len - static_cast<size_t>(n), static_cast<size_t>(n));
        drain(s, st);
        break;
    }
    case VN_EV_POLL:
        if (!st->retired && vn_time() - st->opened >= kSocketMaxAgeSecs)
            retire(s, st);
        break;
    case VN_EV_CLOSE:
        on_close(s, st);
        break;
    default:
        break;
    }
}

} // namespace

bool dns_socket_bind(vn_connection *lookup, vn_resolve_request *req)
{
    vn_mgr *mgr = lookup->mgr;
    if (mgr->dns_pool == nullptr && (mgr->dns_pool = new (std::nothrow) vn_dns_pool) == nullptr)
        return false;
    vn_dns_pool *pool = mgr->dns_pool;
    vn_dns_pool::server_sockets *g = group_of(pool, lookup->sa);
    if (g == nullptr) {
        pool->servers.push_back(vn_dns_pool::server_sockets{lookup->sa, {}, 0});
        g = &pool->servers.back();
    }
    unsigned at = g->next++ % kSocketsPerServer;
    vn_connection *s = g->active[at];
    if (s != nullptr && vn_time() - state_of(s)->opened >= kSocketMaxAgeSecs) {
        retire(s, state_of(s));
        s = nullptr;
    }
    if (s == nullptr) {
        if ((s = open_socket(mgr, g->server)) == nullptr) {
            if (pool->open == 0) { // no socket's close would ever free it
                delete pool;
                mgr->dns_pool = nullptr;
            }
            return false;
        }
        g->active[at] = s;
    }
    dns_socket *st = state_of(s);
    uint16_t id;
    do {
        id = dns_random_id(); // at most kLookupsPerSocket of the 65536 are taken
    } while (id_given(st, id));
    if (!give_id(st, id, lookup))
        return false;
    st->lookups++;
    st->bound++;
    req->query_id = id;
    req->udp = s;
    if (st->lookups >= kLookupsPerSocket)
        retire(s, st);
    return true;
}

void dns_socket_release(vn_resolve_request *req)
{
    vn_connection *s = req->udp;
    req->udp = nullptr;
    dns_socket *st = s != nullptr ? state_of(s) : nullptr;
    if (st == nullptr)
        return;
    if (id_slot *slot = live_slot(st, req->query_id)) {
        slot->lookup = nullptr;
        st->bound--;
    }
    if (st->retired && st->bound == 0)
        s->flags |= VN_F_CLOSE_IMMEDIATELY;
}

int dns_socket_send(vn_resolve_request *req, const void *query, size_t len)
{
    vn_connection *s = req->udp;
    if (s == nullptr || (s->flags & VN_F_CLOSE_IMMEDIATELY))
        return -1;
    int n = s->iface->vtable->udp_send(s, query, len);
    VN_LOG(KT_LOG_VERBOSE_DEBUG, ("%p -> %d bytes", (void *)s, n));
    if (n > 0) {
        s->last_io_time = static_cast<int64_t>(vn_time());
        if (s->mgr->hexdump_file != nullptr)
            vn_hexdump_connection(s, s->mgr->hexdump_file, query, n, VN_EV_SEND);
    }
    return n;
}
