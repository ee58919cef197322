// Shared buffers: one block of bytes that many connections queue by reference. A message
// fanned out to many recipients (a chat's public frame, a broadcast) costs one copy of its
// bytes and a small entry in the queue of each recipient whose socket did not take it at
// once, instead of a copy in every send buffer.
//
// A block is counted: its creator holds the first reference and every piece queued on a
// connection holds one more, so the creator may drop its own as soon as it has offered the
// block to everybody. The counts are not atomic: a block belongs to the thread of the manager
// whose connections queue it.
#pragma once

#include <cstddef>

struct vn_mgr;

struct vn_shared_buf {
    char *data; // the bytes, `len` of them, in the same allocation as the record
    size_t len;
    // Book-keeping of the library; code outside it leaves these alone.
    size_t refs;   // the creator's reference and one for each queued piece
    size_t queued; // pieces queued on connections that refer to the block
    vn_mgr *mgr;   // whose send budget counts the block while pieces refer to it
};

// A block of `len` bytes with one reference, holding a copy of `data` (uninitialised when data
// is null, for the caller to fill); null when memory cannot be obtained.
vn_shared_buf *vn_shared_buf_new(const void *data, size_t len);
// Takes one more reference; returns b.
vn_shared_buf *vn_shared_buf_ref(vn_shared_buf *b);
// Drops one reference; the block is freed with the last one. A null b does nothing.
void vn_shared_buf_unref(vn_shared_buf *b);
