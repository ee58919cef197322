// Connection lifecycle: creation, sending, closing, and the callbacks through which a
// network interface reports accepts, readability, writability and connect completion.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "mgr.hpp"
#include "net.hpp"
#include "shared_buf.hpp"

// Most bytes read per receive step and handed to the TCP send operation per write step,
// unless the manager was given other steps (vn_mgr_init_opts).
inline constexpr size_t VN_TCP_IO_SIZE = 1460;
static_assert(VN_TCP_IO_SIZE == 1460);

// Allocates and fills a connection with its defaults; not put in the list.
vn_connection *vn_create_connection_base(vn_mgr *mgr, vn_event_handler handler,
                                         vn_add_sock_opts opts);
// The same, then asks the interface's create_conn operation.
vn_connection *vn_create_connection(vn_mgr *mgr, vn_event_handler handler, vn_add_sock_opts opts);

// Takes the connection out of the list, closes its socket, dispatches VN_EV_CLOSE, frees it.
void vn_close_conn(vn_connection *nc);
// Frees a connection (buffers, protocol data); with destroy_if, the interface first
// releases the socket. No events.
void vn_destroy_conn(vn_connection *nc, int destroy_if);

// Queue bytes for sending; the next writable event sends them. When the bytes cannot be
// queued for lack of memory, the connection closes at once (VN_F_CLOSE_IMMEDIATELY) without
// sending anything more, so that the peer never gets half a message.
void vn_send(vn_connection *nc, const void *data, int len);
// vn_send for any number of bytes (vn_send counts in int), with the same failure rule.
void vn_send_bytes(vn_connection *nc, const void *data, size_t len);
// Write-through sending, for offering the same bytes to many connections without a copy in
// each send buffer: while nothing is queued on the connection, the bytes go to the
// interface's TCP send operation in this call, and only what the socket does not take is
// queued (as vn_send_bytes queues it), to leave at the next poll as usual. With bytes
// already queued, and on a connection that cannot send now (UDP, a listener, still
// connecting or resolving, closing, without a socket), it is vn_send_bytes, so the order of
// the bytes always stays that of the calls. Bytes written in this call dispatch no
// VN_EV_SEND (the caller is in the middle of its own work); the traffic dump still gets
// them. A failed send closes the connection at the next poll, as a failed write step does.
// The trade-off: the system call is made now, once per call, instead of once per poll for
// everything queued, so it pays for large pieces (a loop turn's frames) rather than for
// many small ones.
void vn_send_now(vn_connection *nc, const void *data, size_t len);
// Queues buf->data[off, off + len) by reference instead of copying it: the connection holds a
// reference to the block until those bytes are sent (or it closes), so many connections can
// queue one block for the price of a small entry each. The bytes keep their place among
// everything else queued: bytes sent with vn_send before this call leave before them, bytes
// sent after it leave after them, and VN_F_SEND_AND_CLOSE waits for them too. They do not
// appear in send_mbuf (vn_send_queued counts them); a range past the end of the block is cut
// to it. The socket and epoll interfaces write the send buffer and the pieces with one
// writev() per step, other interfaces piece by piece through their send operation. Pieces
// too short to pay for an entry, and anything queued on a UDP connection (which sends its
// send buffer as one datagram), are copied into send_mbuf as vn_send copies. When no memory
// can be had for the entry, the connection closes at once, as vn_send does. The bytes are
// sent as they are: a WebSocket client masks each frame with a key of its own, so only frames
// of a server can be shared.
void vn_send_shared(vn_connection *nc, vn_shared_buf *buf, size_t off, size_t len);
// vn_send_shared with vn_send_now's write-through: while nothing is queued on the connection,
// the bytes go to the socket in this call, and only what it does not take is queued, by
// reference. The way to offer one block to many connections.
void vn_send_shared_now(vn_connection *nc, vn_shared_buf *buf, size_t off, size_t len);
// Bytes queued for sending: send_mbuf's and those of the pieces of shared buffers.
size_t vn_send_queued(const vn_connection *nc);
int vn_printf(vn_connection *nc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int vn_vprintf(vn_connection *nc, const char *fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
// Queue on `to` everything in from's receive buffer and empty that buffer.
void vn_forward(vn_connection *from, vn_connection *to);

// Callbacks for network interfaces.
// Per-poll housekeeping: pending closes, the timer, VN_EV_POLL. 0 when the connection
// was closed and freed, 1 otherwise.
int vn_if_poll(vn_connection *nc, double now);
vn_connection *vn_if_accept_new_conn(vn_connection *listener);
void vn_if_accept_tcp_cb(vn_connection *nc, const socket_address *sa, size_t sa_len);
void vn_if_can_recv_cb(vn_connection *nc);
void vn_if_can_send_cb(vn_connection *nc);
void vn_if_connect_cb(vn_connection *nc, int err);
