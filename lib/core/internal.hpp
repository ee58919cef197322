// Helpers shared by the event core's source files; not part of the public interface.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/mgr.hpp"

// Stores a constant error text for the caller of a creation function; error_string may be
// null.
inline void set_error(const char **error_string, const char *text)
{
    if (error_string != nullptr)
        *error_string = text;
}

// The dotted IPv4 address of sa in buf (INET_ADDRSTRLEN bytes hold it), empty when it cannot
// be formatted; returns buf, for log lines.
const char *dotted(const socket_address &sa, char *buf, size_t len);

// 1 when errno holds a real error: anything but EINPROGRESS, EAGAIN/EWOULDBLOCK and EINTR.
int vn_is_error();

// Receive steps (connection lifecycle).
size_t recv_avail_size(vn_connection *nc, size_t wanted);
int vn_do_recv(vn_connection *nc);
int vn_recv_tcp(vn_connection *nc, char *dst, size_t room);
int vn_recv_udp(vn_connection *nc, char *dst, size_t room);

// Socket interface steps.
int vn_open_listening_socket(socket_address *sa, int type, int proto);
int vn_accept_conn(vn_connection *listener);

// Whether the interface sends on the connection's own descriptor the way the socket interface
// does (the socket and epoll interfaces), so that vn_sock_sendv may write to it.
bool vn_iface_sends_vectors(const vn_iface *iface);
// One writev() of the segments on a TCP connection's socket, with the result mapped as the
// send operation maps it (0 when the socket takes nothing now, negative on a real error).
int vn_sock_sendv(vn_connection *nc, const iovec *iov, int cnt);

// The send budget (vn_mgr_init_opts::send_budget), once per poll: `buffered` is what the send
// buffers of all connections hold. Past the budget, the connections furthest behind are
// dropped until the rest fits; true when any was.
bool vn_mgr_enforce_send_budget(vn_mgr *mgr, size_t buffered);

// Starts the connect of a connection whose address is complete, and lists it.
vn_connection *vn_do_connect(vn_connection *nc, int proto, socket_address *sa);
// Parses "a.b.c.d[/bits]" into a host-order network and mask; characters parsed, 0 on failure.
int parse_net(const char *spec, uint32_t *net, uint32_t *mask);

// Whole seconds of the clock, as kept in last_io_time. Every queued piece and every step sets
// it, so it is read often: time() gives the whole seconds alone, without the microseconds
// of vn_time() that would only be dropped.
inline int64_t vn_now_secs()
{
    return static_cast<int64_t>(time(nullptr));
}
