// Growable byte buffer: a plain record over one malloc'd block.
#pragma once

#include <cstddef>

// The most spare capacity a growing insert adds beyond what it needs.
inline constexpr size_t VN_MBUF_MAX_HEADROOM = 8192;

struct mbuf {
    char *buf;   // heap block, or null when nothing is allocated
    size_t len;  // bytes in use, at the front of the block
    size_t size; // bytes allocated
};

// Makes the buffer empty and allocates initial_size bytes (none for 0).
void mbuf_init(mbuf *a, size_t initial_size);
// Releases the storage and makes the buffer empty.
void mbuf_free(mbuf *a);
// Changes the allocation, never below len. Resizing to 0 releases the storage.
void mbuf_resize(mbuf *a, size_t new_size);
// Shrinks the allocation to len.
void mbuf_trim(mbuf *a);
// Inserts len bytes at offset off (data may be null: the bytes are reserved, not written).
// Returns len on success, 0 on failure (the buffer is then unchanged).
size_t mbuf_insert(mbuf *a, size_t off, const void *data, size_t len);
// mbuf_insert at the end.
size_t mbuf_append(mbuf *a, const void *data, size_t len);
// Appends a malloc'd block of at least len bytes and takes ownership of it.
size_t mbuf_append_and_free(mbuf *a, void *data, size_t len);
// Drops n bytes from the front; nothing happens for 0 or more than len.
void mbuf_remove(mbuf *a, size_t n);
// Sets len to 0, keeping the storage.
void mbuf_clear(mbuf *a);
// Moves the record from one buffer to another; what `to` held is not freed.
void mbuf_move(mbuf *from, mbuf *to);
