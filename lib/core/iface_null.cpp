// The null interface: refuses all network activity but still runs connection housekeeping
// (timers, VN_EV_POLL, pending closes). Its polls never wait.
#include <unistd.h>

#include "core/conn.hpp"
#include "core/iface.hpp"

namespace
{

void null_init(vn_iface *)
{
}

void null_free(vn_iface *)
{
}

// A connection that arrives with a socket is closed at the next poll; the socket it was
// given is closed here rather than left open with nobody owning it.
void null_add_conn(vn_connection *nc)
{
    if (nc->sock != -1)
        close(nc->sock);
    nc->sock = -1;
    nc->flags |= VN_F_CLOSE_IMMEDIATELY;
}

void null_remove_conn(vn_connection *)
{
}

int64_t null_poll(vn_iface *iface, int)
{
    double now = vn_time();
    for (vn_connection *nc = iface->mgr->active_connections, *next; nc != nullptr; nc = next) {
        next = nc->next;
        vn_if_poll(nc, now);
    }
    return (int64_t)now;
}

int null_listen(vn_connection *, socket_address *)
{
    return -1;
}

void null_connect_tcp(vn_connection *nc, const socket_address *)
{
    nc->flags |= VN_F_CLOSE_IMMEDIATELY;
}

void null_connect_udp(vn_connection *nc)
{
    nc->flags |= VN_F_CLOSE_IMMEDIATELY;
}

int null_send(vn_connection *, const void *, size_t)
{
    return -1;
}

int null_tcp_recv(vn_connection *, void *, size_t)
{
    return -1;
}

int null_udp_recv(vn_connection *, void *, size_t, socket_address *, size_t *)
{
    return -1;
}

int null_create_conn(vn_connection *)
{
    return 1;
}

void null_destroy_conn(vn_connection *)
{
}

// Keeps the socket so that null_add_conn can close it.
void null_sock_set(vn_connection *nc, int sock)
{
    nc->sock = sock;
}

void null_get_conn_addr(vn_connection *, int, socket_address *)
{
}

} // namespace

extern constinit const vn_iface_vtable vn_null_iface_vtable = {
    .init = null_init,
    .free = null_free,
    .add_conn = null_add_conn,
    .remove_conn = null_remove_conn,
    .poll = null_poll,
    .listen_tcp = null_listen,
    .listen_udp = null_listen,
    .connect_tcp = null_connect_tcp,
    .connect_udp = null_connect_udp,
    .tcp_send = null_send,
    .udp_send = null_send,
    .tcp_recv = null_tcp_recv,
    .udp_recv = null_udp_recv,
    .create_conn = null_create_conn,
    .destroy_conn = null_destroy_conn,
    .sock_set = null_sock_set,
    .get_conn_addr = null_get_conn_addr,
};
