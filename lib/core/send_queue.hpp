// The pieces of shared buffers queued on a connection, between the bytes of its send buffer.
// Not part of the public interface.
//
// What a connection sends is its send buffer with the pieces inserted where they were queued:
// each piece records how many send-buffer bytes go out between it and the piece before it
// (`gap`), so bytes appended to the send buffer before a piece leave before it and bytes
// appended after it leave after it. Sending from the front lowers only the first piece's gap,
// and bytes appended to the send buffer belong behind the last piece.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "core/mgr.hpp"

struct vn_shared_buf;

struct send_piece {
    vn_shared_buf *buf; // holds one reference
    size_t off, len;    // the bytes still to send: buf->data[off, off + len)
    size_t gap;         // send-buffer bytes that go out before this piece, after the one before
};

struct vn_send_queue {
    send_piece *items; // a ring of `cap` entries, `count` of them in use from `head`
    uint32_t head, count, cap;
    size_t gaps;        // the sum of the gaps: send-buffer bytes ahead of the last piece
    size_t piece_bytes; // the bytes of all pieces still to send
};

// Queues buf->data[off, off + len) behind everything queued so far. False when memory cannot
// be obtained (nothing is queued then).
bool send_queue_push(vn_connection *nc, vn_shared_buf *buf, size_t off, size_t len);

// Up to `max_iov` segments of the next `limit` bytes to send, send-buffer bytes and pieces in
// their order; returns the number of segments and the bytes they hold in *total.
int send_queue_gather(vn_connection *nc, iovec *iov, int max_iov, size_t limit, size_t *total);

// Takes n sent bytes off the front: from the send buffer and the pieces, in their order.
void send_queue_consume(vn_connection *nc, size_t n);

// Drops every piece (a connection that closes or is dropped) and the queue.
void send_queue_free(vn_connection *nc);

// An empty queue kept for the pieces of the next turns is given back once the connection has
// had no traffic since `secs` (the rule of the send buffer).
void send_queue_trim_idle(vn_connection *nc, int64_t secs);

// Memory that queues of pieces take, beyond the shared buffers they refer to.
size_t send_queue_overhead(const vn_send_queue *q);

inline bool has_pieces(const vn_connection *nc)
{
    return nc->send_pieces != nullptr && nc->send_pieces->count > 0;
}

// Bytes queued on the connection: its send buffer's and its pieces'.
inline size_t queued_bytes(const vn_connection *nc)
{
    return nc->send_mbuf.len + (nc->send_pieces != nullptr ? nc->send_pieces->piece_bytes : 0);
}
