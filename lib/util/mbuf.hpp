// Growable byte buffer: a plain record over one malloc'd block.
//
// Consuming from the front and growing cost amortised constant time per byte: mbuf_remove
// usually just moves `buf` forward inside the block, and a growing buffer takes a block
// larger than `size` reports, so that the next growth steps need no reallocation. Readers
// see only the three fields: the content is buf[0, len), and size - len bytes after it are
// free to fill.
#pragma once

#include <cstddef>

// The most spare capacity a growing insert adds beyond what it needs.
inline constexpr size_t VN_MBUF_MAX_HEADROOM = 8192;

struct mbuf {
    char *buf;   // first byte of the content, inside a heap block; null when nothing is allocated
    size_t len;  // bytes in use, from buf
    size_t size; // bytes available from buf (the first len of them in use)
    // Book-keeping of the functions below; code outside them leaves these alone. A
    // zero-filled record is a valid empty buffer.
    size_t head;     // bytes of the block in front of buf, given up by mbuf_remove
    size_t capacity; // bytes of the whole block, at least head + size (0 counts as exactly that)
};

// Makes the buffer empty and allocates initial_size bytes (none for 0).
void mbuf_init(mbuf *a, size_t initial_size);
// Releases the storage and makes the buffer empty.
void mbuf_free(mbuf *a);
// Changes size, never below len. Resizing to 0 releases the storage; other shrinks give the
// memory back once most of the block would be spare.
void mbuf_resize(mbuf *a, size_t new_size);
// Shrinks size to len.
void mbuf_trim(mbuf *a);
// Inserts len bytes at offset off (data may be null: the bytes are reserved, not written).
// Returns len on success, 0 on failure (the buffer is then unchanged).
size_t mbuf_insert(mbuf *a, size_t off, const void *data, size_t len);
// mbuf_insert at the end.
size_t mbuf_append(mbuf *a, const void *data, size_t len);
// Appends a malloc'd block of at least len bytes and takes ownership of it.
size_t mbuf_append_and_free(mbuf *a, void *data, size_t len);
// Makes room for len more bytes after the content (size - len >= len afterwards), growing as
// an insert of len bytes would. Returns len, or 0 when no memory can be had (nothing changed).
size_t mbuf_reserve(mbuf *a, size_t len);
// Drops n bytes from the front; nothing happens for 0 or more than len. After a removal buf
// may point inside its block: release the storage with mbuf_free, never with free(buf).
void mbuf_remove(mbuf *a, size_t n);
// Sets len to 0, keeping the storage.
void mbuf_clear(mbuf *a);
// Bytes of the heap block the buffer holds (content, spare room and what removals gave up),
// 0 when nothing is allocated: what the buffer costs in memory.
size_t mbuf_footprint(const mbuf *a);
// Moves the record from one buffer to another; what `to` held is not freed.
void mbuf_move(mbuf *from, mbuf *to);
