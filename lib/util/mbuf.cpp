// Growable byte buffer.
#include "util/mbuf.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/internal.hpp"

util_realloc_fn util_realloc = realloc;

void util_assert_fail(const char *expr, const char *file, int line)
{
    fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, expr);
    fflush(stderr);
    abort();
}

namespace
{

// Capacity for a grown buffer: half again the need, but no more than
// VN_MBUF_MAX_HEADROOM bytes beyond it.
size_t grown_capacity(size_t need)
{
    if (need > 4 * VN_MBUF_MAX_HEADROOM) // half of need exceeds the headroom anyway
        return need > SIZE_MAX - VN_MBUF_MAX_HEADROOM ? need : need + VN_MBUF_MAX_HEADROOM;
    size_t cap = static_cast<size_t>(static_cast<double>(need) * 1.5);
    if (cap - need > VN_MBUF_MAX_HEADROOM)
        cap = need + VN_MBUF_MAX_HEADROOM;
    return cap;
}

} // namespace

void mbuf_init(mbuf *a, size_t initial_size)
{
    a->len = a->size = 0;
    a->buf = nullptr;
    mbuf_resize(a, initial_size);
}

void mbuf_free(mbuf *a)
{
    if (a->buf != nullptr) {
        free(a->buf);
        mbuf_init(a, 0);
    }
}

void mbuf_resize(mbuf *a, size_t new_size)
{
    if (!(new_size > a->size || (new_size < a->size && new_size >= a->len)))
        return;
    if (new_size == 0) {
        free(a->buf);
        a->buf = nullptr;
        a->size = 0;
        return;
    }
    char *p = static_cast<char *>(util_realloc(a->buf, new_size));
    if (p != nullptr) {
        a->buf = p;
        a->size = new_size;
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

    if (a->len + len <= a->size) {
        if (len > 0) {
            memmove(a->buf + off + len, a->buf + off, a->len - off);
            if (data != nullptr)
                memcpy(a->buf + off, data, len);
        }
        a->len += len;
        return len;
    }

    size_t need = a->len + len;
    size_t cap = grown_capacity(need);
    char *p = static_cast<char *>(util_realloc(a->buf, cap));
    if (p == nullptr && cap != need) {
        cap = need;
        p = static_cast<char *>(util_realloc(a->buf, cap));
    }
    if (p == nullptr)
        return 0;
    a->buf = p;
    if (off != a->len)
        memmove(a->buf + off + len, a->buf + off, a->len - off);
    if (data != nullptr)
        memcpy(a->buf + off, data, len);
    a->len += len;
    a->size = cap;
    return len;
}

size_t mbuf_append(mbuf *a, const void *data, size_t len)
{
    return mbuf_insert(a, a->len, data, len);
}

size_t mbuf_append_and_free(mbuf *a, void *data, size_t len)
{
    if (a->len == 0) {
        free(a->buf);
        a->buf = static_cast<char *>(data);
        a->len = a->size = len;
        return len;
    }
    size_t ret = mbuf_insert(a, a->len, data, len);
    free(data);
    return ret;
}

void mbuf_remove(mbuf *a, size_t n)
{
    if (n > 0 && n <= a->len) {
        memmove(a->buf, a->buf + n, a->len - n);
        a->len -= n;
    }
}

void mbuf_clear(mbuf *a)
{
    a->len = 0;
}

void mbuf_move(mbuf *from, mbuf *to)
{
    *to = *from;
    *from = mbuf{};
}
