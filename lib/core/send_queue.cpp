// The queue of shared pieces of a connection: a ring of entries kept beside the send buffer,
// and the manager's count of what queued output holds (see vn_mgr::send_shared).
#include "core/send_queue.hpp"

#include <cstdlib>
#include <cstring>

#include "core/mgr.hpp"
#include "core/shared_buf.hpp"
#include "util/assert.hpp"
#include "util/mbuf.hpp"

namespace
{

constexpr uint32_t kFirstCap = 4;
// A queue that empties stays with its connection for the pieces of the next turns (a busy
// recipient of a fan-out needs one nearly every turn), unless it grew past this.
constexpr uint32_t kKeptCap = 16;

send_piece &at(vn_send_queue *q, uint32_t i)
{
    return q->items[(q->head + i) % q->cap];
}

// The manager counts a block once, however many pieces refer to it.
void count_block(vn_connection *nc, vn_shared_buf *b)
{
    if (b->queued++ == 0) {
        b->mgr = nc->mgr;
        if (b->mgr != nullptr)
            b->mgr->send_shared += b->len;
    }
}

void uncount_block(vn_shared_buf *b)
{
    VN_ASSERT(b->queued > 0);
    if (--b->queued == 0 && b->mgr != nullptr) {
        b->mgr->send_shared -= b->len;
        b->mgr = nullptr;
    }
}

void count_overhead(vn_connection *nc, size_t before, size_t after)
{
    if (nc->mgr != nullptr)
        nc->mgr->send_overhead += after - before;
}

// The send buffer may have been shortened behind the queue's back (cleared, cut): the gaps
// then shrink with it, so that every piece still leaves in order after what is left.
void fit_gaps(vn_connection *nc, vn_send_queue *q)
{
    if (q->gaps <= nc->send_mbuf.len)
        return;
    size_t left = nc->send_mbuf.len;
    q->gaps = 0;
    for (uint32_t i = 0; i < q->count; i++) {
        send_piece &p = at(q, i);
        if (p.gap > left)
            p.gap = left;
        left -= p.gap;
        q->gaps += p.gap;
    }
}

bool grow(vn_connection *nc, vn_send_queue *q)
{
    uint32_t cap = q->cap == 0 ? kFirstCap : q->cap * 2;
    if (cap <= q->cap)
        return false;
    auto *items = static_cast<send_piece *>(malloc(sizeof(send_piece) * cap));
    if (items == nullptr)
        return false;
    for (uint32_t i = 0; i < q->count; i++)
        items[i] = at(q, i);
    size_t before = send_queue_overhead(q);
    free(q->items);
    q->items = items;
    q->head = 0;
    q->cap = cap;
    count_overhead(nc, before, send_queue_overhead(q));
    return true;
}

void release(vn_connection *nc)
{
    vn_send_queue *q = nc->send_pieces;
    if (q == nullptr)
        return;
    if (nc->mgr != nullptr)
        nc->mgr->send_overhead -= send_queue_overhead(q);
    free(q->items);
    free(q);
    nc->send_pieces = nullptr;
}

} // namespace

size_t send_queue_overhead(const vn_send_queue *q)
{
    return q == nullptr ? 0 : sizeof(vn_send_queue) + size_t{q->cap} * sizeof(send_piece);
}

bool send_queue_push(vn_connection *nc, vn_shared_buf *buf, size_t off, size_t len)
{
    vn_send_queue *q = nc->send_pieces;
    if (q == nullptr) {
        q = static_cast<vn_send_queue *>(calloc(1, sizeof(vn_send_queue)));
        if (q == nullptr)
            return false;
        nc->send_pieces = q;
        count_overhead(nc, 0, send_queue_overhead(q));
    }
    fit_gaps(nc, q);
    size_t gap = nc->send_mbuf.len - q->gaps;
    // A piece that continues the last one in the same block, with nothing in between, extends it.
    if (q->count > 0 && gap == 0) {
        send_piece &last = at(q, q->count - 1);
        if (last.buf == buf && last.off + last.len == off) {
            last.len += len;
            q->piece_bytes += len;
            return true;
        }
    }
    if (q->count == q->cap && !grow(nc, q)) {
        if (q->count == 0)
            release(nc);
        return false;
    }
    at(q, q->count++) = send_piece{vn_shared_buf_ref(buf), off, len, gap};
    count_block(nc, buf);
    q->gaps += gap;
    q->piece_bytes += len;
    return true;
}

int send_queue_gather(vn_connection *nc, iovec *iov, int max_iov, size_t limit, size_t *total)
{
    vn_send_queue *q = nc->send_pieces;
    int n = 0;
    size_t taken = 0, mpos = 0;
    auto add = [&](const char *p, size_t len) {
        if (len > limit - taken)
            len = limit - taken;
        if (len == 0 || n == max_iov)
            return;
        iov[n].iov_base = const_cast<char *>(p);
        iov[n].iov_len = len;
        n++;
        taken += len;
    };
    if (q != nullptr) {
        fit_gaps(nc, q);
        for (uint32_t i = 0; i < q->count && taken < limit && n < max_iov; i++) {
            const send_piece &p = at(q, i);
            add(nc->send_mbuf.buf + mpos, p.gap);
            mpos += p.gap;
            add(p.buf->data + p.off, p.len);
        }
    }
    if (taken < limit && n < max_iov)
        add(nc->send_mbuf.buf + mpos, nc->send_mbuf.len - mpos);
    *total = taken;
    return n;
}

void send_queue_consume(vn_connection *nc, size_t n)
{
    vn_send_queue *q = nc->send_pieces;
    size_t from_buffer = 0;
    while (q != nullptr && q->count > 0 && n > 0) {
        send_piece &p = at(q, 0);
        size_t take = n < p.gap ? n : p.gap;
        p.gap -= take;
        q->gaps -= take;
        from_buffer += take;
        n -= take;
        take = n < p.len ? n : p.len;
        p.off += take;
        p.len -= take;
        q->piece_bytes -= take;
        n -= take;
        if (p.len > 0)
            break;
        uncount_block(p.buf);
        vn_shared_buf_unref(p.buf);
        q->head = (q->head + 1) % q->cap;
        q->count--;
    }
    from_buffer += n; // the rest came from behind the last piece
    mbuf_remove(&nc->send_mbuf, from_buffer);
    if (q != nullptr && q->count == 0) {
        q->head = 0;
        if (q->cap > kKeptCap)
            release(nc);
    }
}

void send_queue_trim_idle(vn_connection *nc, int64_t secs)
{
    if (nc->send_pieces != nullptr && nc->send_pieces->count == 0 && nc->last_io_time < secs)
        release(nc);
}

void send_queue_free(vn_connection *nc)
{
    vn_send_queue *q = nc->send_pieces;
    if (q == nullptr)
        return;
    for (uint32_t i = 0; i < q->count; i++) {
        send_piece &p = at(q, i);
        uncount_block(p.buf);
        vn_shared_buf_unref(p.buf);
    }
    q->count = 0;
    release(nc);
}
