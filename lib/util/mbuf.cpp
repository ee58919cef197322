// Growable byte buffer.
//
// The record's block may hold more than the content: `head` bytes in front of buf that
// removals gave up, and spare bytes behind buf + size that growth took in advance. Both are
// used or given back lazily, each at a cost that the bytes consumed or added since pay for.
#include "util/mbuf.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/assert.hpp"
#include "util/internal.hpp"

namespace
{

// What a growing insert reports as the new size: half again the need, but no more than
// VN_MBUF_MAX_HEADROOM bytes beyond it.
size_t grown_size(size_t need)
{
    if (need > 4 * VN_MBUF_MAX_HEADROOM) // half of need exceeds the headroom anyway
        return need > SIZE_MAX - VN_MBUF_MAX_HEADROOM ? need : need + VN_MBUF_MAX_HEADROOM;
    size_t cap = static_cast<size_t>(static_cast<double>(need) * 1.5);
    if (cap - need > VN_MBUF_MAX_HEADROOM)
        cap = need + VN_MBUF_MAX_HEADROOM;
    return cap;
}

// The block a growing buffer takes: half again the need, whatever the reported size. The
// headroom cap keeps `size` close to the content, but a block that grew by only 8192 bytes
// at a time would be copied over and over while a large buffer fills.
size_t grown_block(size_t need, size_t want)
{
    size_t block = need + need / 2;
    return block < need || block < want ? want : block;
}

// Bytes of the whole block.
size_t block_size(const mbuf *a)
{
    size_t used = a->head + a->size;
    return a->capacity > used ? a->capacity : used;
}

char *block_start(const mbuf *a)
{
    return a->buf - a->head;
}

// Moves the content to the front of its block; the end of `size` stays where it was.
void compact(mbuf *a)
{
    if (a->head == 0)
        return;
    char *start = block_start(a);
    memmove(start, a->buf, a->len);
    a->buf = start;
    a->size += a->head;
    a->head = 0;
}

// Puts buf back at the front of the block of an empty buffer.
void rewind(mbuf *a)
{
    if (a->head == 0)
        return;
    a->buf = block_start(a);
    a->size += a->head;
    a->head = 0;
}

// A fresh block of `bytes` for the content (the old block is released on success).
bool move_to_new_block(mbuf *a, size_t bytes)
{
    char *p = static_cast<char *>(util_realloc(nullptr, bytes));
    if (p == nullptr)
        return false;
    if (a->len > 0)
        memcpy(p, a->buf, a->len);
    free(block_start(a));
    a->buf = p;
    a->head = 0;
    return true;
}

// Reallocates the block to `bytes`: in place when nothing lies in front of buf, otherwise a
// new block that takes only the content along. On failure nothing changes.
bool reallocate(mbuf *a, size_t bytes)
{
    if (a->head > 0 && a->buf != nullptr)
        return move_to_new_block(a, bytes);
    char *p = static_cast<char *>(util_realloc(a->buf, bytes));
    if (p == nullptr)
        return false;
    a->buf = p;
    return true;
}

// Makes `need` bytes usable from buf and reports `want` (at least need) of them as size.
// With the old block too small, the new one is grown_block(need, want) bytes, or exactly
// need when that much cannot be had (size is then need). Returns false when no memory could
// be had; the buffer is then unchanged.
bool grow(mbuf *a, size_t need, size_t want)
{
    size_t block = block_size(a);
    if (a->buf != nullptr && a->head + want <= block) {
        a->size = want;
        return true;
    }
    size_t target = grown_block(need, want);
    if (a->buf != nullptr && target <= block) {
        // Only the consumed bytes in front are in the way. The block holds half again the
        // content, so the content moved here is paid for by what was consumed before it.
        compact(a);
        a->size = want;
        return true;
    }
    size_t bytes = target;
    if (!reallocate(a, bytes)) {
        if (bytes == need)
            return false;
        bytes = want = need;
        if (!reallocate(a, bytes))
            return false;
    }
    a->capacity = bytes;
    a->size = want;
    return true;
}

// Gives back the spare bytes behind buf + size once they outnumber the bytes before them
// (plus the headroom), keeping half again the size, so that a buffer that shrinks and
// refills does not reallocate on every step. The consumed bytes in front stay: removals move
// the content down once they are as many as the content.
void shed_spare(mbuf *a)
{
    size_t block = block_size(a);
    size_t tail = block - a->head - a->size;
    if (tail <= a->size + VN_MBUF_MAX_HEADROOM)
        return;
    size_t keep = a->head + grown_block(a->size, a->size);
    if (keep >= block)
        return;
    char *p = static_cast<char *>(util_realloc(block_start(a), keep));
    if (p != nullptr) {
        a->buf = p + a->head;
        a->capacity = keep;
    }
}

} // namespace

void mbuf_init(mbuf *a, size_t initial_size)
{
    *a = mbuf{};
    mbuf_resize(a, initial_size);
}

void mbuf_free(mbuf *a)
{
    if (a->buf != nullptr) {
        free(block_start(a));
        mbuf_init(a, 0);
    }
}

void mbuf_resize(mbuf *a, size_t new_size)
{
    if (!(new_size > a->size || (new_size < a->size && new_size >= a->len)))
        return;
    if (new_size == 0) {
        free(a->buf != nullptr ? block_start(a) : nullptr);
        *a = mbuf{};
        return;
    }
    if (new_size < a->size) {
        a->size = new_size;
        shed_spare(a);
        return;
    }
    if (a->buf != nullptr && a->head + new_size <= block_size(a)) {
        a->size = new_size;
        return;
    }
    if (reallocate(a, new_size)) {
        a->size = a->capacity = new_size;
    }
}

void mbuf_trim(mbuf *a)
{
    mbuf_resize(a, a->len);
}

size_t mbuf_insert(mbuf *a, size_t off, const void *data, size_t len)
{
    VN_ASSERT(a != NULL);
    VN_ASSERT(a->len <= a->size);
    VN_ASSERT(off <= a->len);

    // The inserted range must not wrap around the address space, nor len + n overflow.
    if (len > UINTPTR_MAX - reinterpret_cast<uintptr_t>(a->buf) || len > SIZE_MAX - a->len)
        return 0;
    size_t need = a->len + len;
    if (need > a->size && !grow(a, need, grown_size(need)))
        return 0;
    if (len > 0) {
        if (off != a->len)
            memmove(a->buf + off + len, a->buf + off, a->len - off);
        if (data != nullptr)
            memcpy(a->buf + off, data, len);
    }
    a->len += len;
    return len;
}

size_t mbuf_append(mbuf *a, const void *data, size_t len)
{
    return mbuf_insert(a, a->len, data, len);
}

size_t mbuf_append_and_free(mbuf *a, void *data, size_t len)
{
    if (a->len == 0) {
        free(a->buf != nullptr ? block_start(a) : nullptr);
        *a = mbuf{};
        a->buf = static_cast<char *>(data);
        a->len = a->size = a->capacity = len;
        return len;
    }
    size_t ret = mbuf_insert(a, a->len, data, len);
    free(data);
    return ret;
}

size_t mbuf_reserve(mbuf *a, size_t len)
{
    VN_ASSERT(a->len <= a->size);
    if (a->size - a->len >= len)
        return len;
    if (len > UINTPTR_MAX - reinterpret_cast<uintptr_t>(a->buf) || len > SIZE_MAX - a->len)
        return 0;
    size_t need = a->len + len;
    return grow(a, need, grown_size(need)) ? len : 0;
}

void mbuf_remove(mbuf *a, size_t n)
{
    if (n == 0 || n > a->len)
        return;
    size_t rest = a->len - n;
    a->len = rest;
    if (rest == 0) {
        rewind(a);
    } else if (rest <= a->head + n) {
        // The rest is no longer than what has been consumed since the content last moved:
        // moving it now costs no more than one byte per byte consumed.
        char *start = block_start(a);
        memmove(start, a->buf + n, rest);
        a->buf = start;
        a->size += a->head;
        a->head = 0;
    } else {
        a->buf += n;
        a->head += n;
        a->size -= n;
    }
}

size_t mbuf_footprint(const mbuf *a)
{
    return a->buf == nullptr ? 0 : block_size(a);
}

void mbuf_clear(mbuf *a)
{
    a->len = 0;
    rewind(a);
}

void mbuf_move(mbuf *from, mbuf *to)
{
    *to = *from;
    *from = mbuf{};
}
